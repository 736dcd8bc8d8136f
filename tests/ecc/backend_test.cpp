// Back-end selection: the mode, the thresholds, and when the codec asks the back end.
#include "ecc/backend.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "ecc/decoder.h"

namespace {
using Bytes = std::vector<uint8_t>;

int g_asked = 0;
int g_available_answer = 0;
int g_blob_calls = 0;
int g_batch_calls = 0;
int g_batch_answer = -2;

int counting_available() {
  g_asked++;
  return g_available_answer;
}
uint64_t fake_encode_blob(const uint8_t *, uint64_t len, const BchCode *, uint8_t *) {
  g_blob_calls++;
  return len + 12345;
}
int fake_decode_blob(const uint8_t *, uint64_t, uint64_t, const BchCode *, uint8_t *, int *c) {
  g_blob_calls++;
  if (c) *c = 77;
  return 0;
}
int fake_batch(BchJob *jobs, int count) {
  g_batch_calls++;
  for (int i = 0; i < count; i++) {
    jobs[i].status = 5;
    jobs[i].output_size = 99;
    jobs[i].corrected_bits = 3;
  }
  return g_batch_answer;
}

// Watches the hand-off: the availability entry counts its calls; everything is reset after.
class BackendHandOff : public ::testing::Test {
 protected:
  void SetUp() override {
    g_asked = g_blob_calls = g_batch_calls = 0;
    g_available_answer = 0;
    g_batch_answer = -2;
    bch_backend_entries()->available = counting_available;
  }
  void TearDown() override {
    bch_backend_reset_entries();
    bch_backend_set_mode(BCH_BACKEND_AUTO);
  }
  // A decode that fails at once in the built-in code (no stored bytes), only to see the asking.
  int asks_for_decode(uint64_t data_size, const BchCode *code) {
    g_asked = 0;
    uint8_t byte = 0;
    EXPECT_EQ(bch_decode_blob(&byte, 0, data_size, code, &byte, nullptr), -1);
    return g_asked;
  }
};
}  // namespace

TEST(BchBackendMode, SetAndGet) {
  EXPECT_EQ(bch_backend_get_mode(), BCH_BACKEND_AUTO);
  EXPECT_EQ(bch_backend_set_mode(2), 0);
  EXPECT_EQ(bch_backend_get_mode(), 2);
  EXPECT_EQ(bch_backend_set_mode(3), -1);
  EXPECT_EQ(bch_backend_set_mode(-1), -1);
  EXPECT_EQ(bch_backend_get_mode(), 2);
  EXPECT_EQ(bch_backend_set_mode(BCH_BACKEND_AUTO), 0);
}

TEST(BchBackendMode, StubAnswers) {
  uint8_t b = 0;
  EXPECT_EQ(bch_backend_available(), 0);
  EXPECT_EQ(bch_backend_encode_blob(&b, 1, bch_code_by_id(1), &b), 0u);
  EXPECT_EQ(bch_backend_decode_blob(&b, 1, 1, bch_code_by_id(1), &b, nullptr), -2);
  EXPECT_EQ(bch_backend_encode_batch(nullptr, 0), -2);
  EXPECT_EQ(bch_backend_decode_batch(nullptr, 0), -2);
}

TEST_F(BackendHandOff, BlobThresholdsInAutoMode) {
  struct Case {
    int t;
    uint64_t limit;
  } cases[] = {{32, 4194304}, {16, 8388608}, {8, 16777216}, {1, 16777216}};
  for (const Case &c : cases) {
    const BchCode *code = bch_code_by_id(BchCodeGrid[22 - 7][bch_t_column(unsigned(c.t))]);
    EXPECT_EQ(asks_for_decode(c.limit, code), 1) << c.t;
    EXPECT_EQ(asks_for_decode(c.limit - 1, code), 0) << c.t;
    EXPECT_EQ(bch_backend_use_for_blob(c.limit - 1, unsigned(c.t)), 0);
    g_asked = 0;
    bch_backend_use_for_blob(c.limit, unsigned(c.t));
    EXPECT_EQ(g_asked, 1);
  }
}

TEST_F(BackendHandOff, ModesDecideTheAsking) {
  const BchCode *c = bch_code_by_id(2);
  bch_backend_set_mode(BCH_BACKEND_FORCE);
  EXPECT_EQ(asks_for_decode(1, c), 1);
  bch_backend_set_mode(BCH_BACKEND_OFF);
  EXPECT_EQ(asks_for_decode(uint64_t(1) << 30, c), 0);

  // The empty blob never goes to the back end.
  bch_backend_set_mode(BCH_BACKEND_FORCE);
  g_asked = 0;
  uint8_t out[2];
  Bytes empty(2, 0);
  EXPECT_EQ(bch_encode_blob(nullptr, 0, c, out), 2u);
  EXPECT_EQ(bch_decode_blob(empty.data(), 2, 0, c, out, nullptr), 0);
  EXPECT_EQ(g_asked, 0);

  // A missing mode entry reads as AUTO; a missing availability entry means the built-in code.
  bch_backend_entries()->get_mode = nullptr;
  EXPECT_EQ(asks_for_decode(1, c), 0);
  EXPECT_EQ(asks_for_decode(uint64_t(16) << 20, c), 1);
  bch_backend_entries()->available = nullptr;
  EXPECT_EQ(bch_backend_use_for_blob(uint64_t(1) << 40, 32), 0);
}

TEST_F(BackendHandOff, AnswersOfTheBackEnd) {
  const BchCode *c = bch_code_by_id(2);
  bch_backend_set_mode(BCH_BACKEND_FORCE);
  g_available_answer = 1;
  bch_backend_entries()->encode_blob = fake_encode_blob;
  bch_backend_entries()->decode_blob = fake_decode_blob;
  const uint8_t abc[3] = {'a', 'b', 'c'};
  uint8_t out[5];
  EXPECT_EQ(bch_encode_blob(abc, 3, c, out), 3u + 12345u);
  int total = 0;
  EXPECT_EQ(bch_decode_blob(out, 5, 3, c, out, &total), 0);
  EXPECT_EQ(total, 77);
  EXPECT_EQ(g_blob_calls, 2);

  // The stub's refusals fall through to the built-in code.
  bch_backend_entries()->encode_blob = bch_backend_encode_blob;
  bch_backend_entries()->decode_blob = bch_backend_decode_blob;
  EXPECT_EQ(bch_encode_blob(abc, 3, c, out), 5u);
  EXPECT_EQ(out[3], 0x5f);
  uint8_t data[3];
  EXPECT_EQ(bch_decode_blob(out, 5, 3, c, data, &total), 0);
  EXPECT_EQ(0, std::memcmp(data, abc, 3));
}

TEST_F(BackendHandOff, Batches) {
  const BchCode *c4 = bch_code_by_id(BchCodeGrid[22 - 7][2]);   // t = 4
  const BchCode *c32 = bch_code_by_id(BchCodeGrid[12 - 7][5]);  // t = 32
  uint8_t out[4];
  // Jobs with no input fail at once in the built-in code; only their sizes count here.
  BchJob jobs[2] = {};
  jobs[0] = {nullptr, 2097152 - 100, 2097152 - 100, c4, out, 4, 0, 0, 0};
  jobs[1] = {nullptr, 100, 100, c32, out, 4, 0, 0, 0};
  EXPECT_EQ(bch_decode_batch(jobs, 2), 1);
  EXPECT_EQ(g_asked, 1);
  EXPECT_EQ(bch_encode_batch(jobs, 2), 1);
  EXPECT_EQ(g_asked, 2);
  jobs[1].code = c4;
  EXPECT_EQ(bch_decode_batch(jobs, 2), 1);
  EXPECT_EQ(g_asked, 2);  // 2 MiB is not large for t = 4

  // A missing batch entry: not even asked.
  bch_backend_set_mode(BCH_BACKEND_FORCE);
  bch_backend_entries()->decode_batch = nullptr;
  EXPECT_EQ(bch_decode_batch(jobs, 2), 1);
  EXPECT_EQ(g_asked, 2);

  // Answers 0 and 1 are final; others reset the jobs and run the built-in code.
  g_available_answer = 1;
  bch_backend_entries()->decode_batch = fake_batch;
  bch_backend_entries()->encode_batch = fake_batch;
  g_batch_answer = 1;
  EXPECT_EQ(bch_decode_batch(jobs, 2), 1);
  EXPECT_EQ(jobs[0].status, 5);
  g_batch_answer = 0;
  EXPECT_EQ(bch_encode_batch(jobs, 2), 0);
  g_batch_answer = -2;
  Bytes abc = {'a', 'b', 'c'}, enc_out(5);
  BchJob one = {abc.data(), 3, 0, bch_code_by_id(2), enc_out.data(), 5, 0, 0, 0};
  EXPECT_EQ(bch_encode_batch(&one, 1), 0);
  EXPECT_EQ(one.status, 0);
  EXPECT_EQ(one.output_size, 5u);
  EXPECT_EQ(one.corrected_bits, 0);
  EXPECT_EQ(enc_out, (Bytes{0x61, 0x62, 0x63, 0x5f, 0x24}));
  BchJob dec = {enc_out.data(), 5, 3, bch_code_by_id(2), abc.data(), 3, 0, 0, 0};
  EXPECT_EQ(bch_decode_batch(&dec, 1), 0);
  EXPECT_EQ(dec.corrected_bits, 0);
  EXPECT_EQ(dec.output_size, 3u);
  EXPECT_EQ(g_batch_calls, 4);
}

// With the stub back end every mode stores and decodes the same bytes.
TEST(BchBackendStub, EveryModeGivesTheSameResults) {
  std::mt19937 rng(6);
  const BchCode *c = bch_code_by_id(27);
  Bytes data(3000);
  for (auto &x : data) x = uint8_t(rng());
  Bytes first;
  for (int mode : {BCH_BACKEND_AUTO, BCH_BACKEND_FORCE, BCH_BACKEND_OFF}) {
    ASSERT_EQ(bch_backend_set_mode(mode), 0);
    Bytes stored(bch_stored_size(data.size(), c));
    ASSERT_EQ(bch_encode_blob(data.data(), data.size(), c, stored.data()), stored.size());
    if (first.empty()) first = stored;
    EXPECT_EQ(stored, first);
    stored[100] ^= 0x11;
    Bytes out(data.size());
    int total = 0;
    ASSERT_EQ(bch_decode_blob(stored.data(), stored.size(), data.size(), c, out.data(), &total), 0);
    EXPECT_EQ(out, data);
    EXPECT_EQ(total, 2);
  }
  bch_backend_set_mode(BCH_BACKEND_AUTO);
}
