// The shared BCH state under many threads: field tables and per-code contexts built once however
// the first calls race, and every decoder (codewords, blobs, candidates, list decoding,
// syndromes) giving the serial results from any thread in any order of codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "ecc/candidates.h"
#include "ecc/context.h"
#include "ecc/decoder.h"
#include "ecc/ecc_test_util.h"
#include "ecc/list_decode.h"

namespace {
// Calls the BCH code from eight threads at once and holds what they get against calls made on one
// thread. One test collects the field and context pointers every thread receives and checks that
// they are the objects the main thread gets. The other wraps decoder and encoder calls in closures
// that return their results as bytes, runs those from the threads in shuffled orders, and
// afterwards runs them serially for the expected bytes. A thread writes only its own row of the
// result tables, so no lock is needed, and the rows are read after on_threads has joined.
constexpr int kThreads = 8;

// Runs fn(thread index) on kThreads threads started together.
void on_threads(const std::function<void(int)> &fn) {
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) threads.emplace_back(fn, i);
  // The join has to come before the return: the callers' lambdas hold their locals by reference,
  // and destroying a std::thread that is still joinable ends the program.
  for (auto &th : threads) th.join();
}

// One call of a decoder; its return value and every output byte, for comparing runs.
using Task = std::function<Bytes()>;

// Appends v as eight bytes, lowest first, so 258 becomes 02 01 and six zeros, and -1 becomes eight
// ff bytes. The fixed width keeps neighbouring numbers from running together when results are
// compared.
void put_int(Bytes &b, int64_t v) {
  for (int i = 0; i < 8; i++) b.push_back(uint8_t(uint64_t(v) >> (8 * i)));
}

// The inputs made for one code. Tasks keep pointers to a Word and to its buffers, so it must stay
// in place while they are in use.
struct Word {
  const BchCode *code;
  uint64_t len;
  Bytes data, clean, damaged, beyond;  // codeword, t errors, t + 1 errors
};

Word make_word(int m, int t, uint64_t len, std::mt19937 &rng) {
  Word w{code_mt(m, t), len, random_bytes(len, rng), {}, {}, {}};
  w.clean = encode(w.data, w.code);
  uint64_t N = N_of(len, w.code);
  // Both copies start from the clean codeword, so beyond gets its own t + 1 flips rather than one
  // more on top of those in damaged.
  w.damaged = w.beyond = w.clean;
  for (uint64_t p : random_positions(t, N, rng)) flip(w.damaged, p);
  for (uint64_t p : random_positions(t + 1, N, rng)) flip(w.beyond, p);
  return w;
}

// Makes ten tasks per word: two for each of its three codewords, then candidates, list decoding,
// encoding and the blob. blobs[i] must have been encoded with the code of words[i]. The tasks
// point into both vectors, so neither may grow or go away before the last task has run.
std::vector<Task> make_tasks(std::vector<Word> &words, std::vector<Bytes> &blobs) {
  std::vector<Task> tasks;
  for (size_t i = 0; i < words.size(); i++) {
    const Word *w = &words[i];
    const BchCode *c = w->code;
    for (const Bytes *word : {&w->clean, &w->damaged, &w->beyond}) {
      tasks.push_back([w, c, word] {
        // The output starts as zeros and is returned whatever the decoder reports, so what a
        // failed decode leaves behind is compared too. All buffers are local to the call, which
        // lets several threads run the same task.
        Bytes out(w->len);
        int corrected = -1;
        Bytes r;
        put_int(r,
                bch_decode_codeword(word->data(), word->size(), w->len, c, out.data(), &corrected));
        put_int(r, corrected);
        r.insert(r.end(), out.begin(), out.end());
        return r;
      });
      tasks.push_back([w, c, word] {
        std::vector<uint32_t> S(2 * c->t);
        Bytes r;
        put_int(r, bch_compute_syndromes(word->data(), word->size(), w->len, c, S.data()));
        for (uint32_t s : S) put_int(r, s);
        return r;
      });
    }
    tasks.push_back([w, c] {
      Bytes out(w->len * BCH_CANDIDATES_MAX);
      Bytes r;
      put_int(r, bch_codeword_candidates(w->beyond.data(), w->beyond.size(), w->len, c, out.data(),
                                         BCH_CANDIDATES_MAX));
      r.insert(r.end(), out.begin(), out.end());
      return r;
    });
    tasks.push_back([w, c] {
      Bytes out(w->len * 4);
      ListDecodeStatus st{};
      Bytes r;
      put_int(r, bch_list_decode_single(w->beyond.data(), w->beyond.size(), w->len, c, out.data(),
                                        4, nullptr, 0, &st, -1.0));
      put_int(r, st.attempts);
      put_int(r, st.verified);
      r.insert(r.end(), out.begin(), out.end());
      return r;
    });
    tasks.push_back([w, c] {
      Bytes out(bch_codeword_size(w->len, c));
      Bytes r;
      put_int(r, bch_encode_codeword(w->data.data(), w->len, c, out.data()));
      r.insert(r.end(), out.begin(), out.end());
      return r;
    });
    const Bytes *blob = &blobs[i];
    tasks.push_back([w, c, blob] {
      // Must equal the data size the blob was encoded from, which the test sets to 3 * len.
      uint64_t size = 3 * w->len;
      Bytes out(size);
      int total = -1;
      Bytes r;
      put_int(r, bch_decode_blob(blob->data(), blob->size(), size, c, out.data(), &total));
      put_int(r, total);
      r.insert(r.end(), out.begin(), out.end());
      return r;
    });
  }
  return tasks;
}
}  // namespace

TEST(BchThreads, FieldsAndContextsAreBuiltOnceWhateverTheRace) {
  // 23 slots let m from 7 to 22 serve directly as the index; the lower ones stay null.
  std::vector<std::vector<const GfTables *>> fields(kThreads, std::vector<const GfTables *>(23));
  std::vector<std::vector<const BchContext *>> contexts(kThreads);
  // Taken first because other tests in the same process may already have built some fields.
  uint64_t before = gf_field_build_count();
  on_threads([&](int th) {
    std::vector<int> ms;
    for (int m = 7; m <= 22; m++) ms.push_back(m);
    std::shuffle(ms.begin(), ms.end(), std::mt19937(uint32_t(th)));
    for (int m : ms) fields[th][m] = gf_field(m);
    contexts[th].resize(BCH_CODE_COUNT + 1);
    for (int k = 0; k < BCH_CODE_COUNT; k++) {
      // Steps through the ids by 7 from a start that moves with the thread, so the threads ask for
      // different codes at the same time. This reaches every id only while BCH_CODE_COUNT is not a
      // multiple of 7; an id left out would stay null and fail the check below.
      int id = 1 + (k * 7 + th * 11) % BCH_CODE_COUNT;
      contexts[th][id] = bch_context(bch_code_by_id(id));
    }
  });
  // 16 is the number of fields from m = 7 to 22. The bound is an upper one, since fields built
  // earlier are not built again.
  EXPECT_LE(gf_field_build_count(), before + 16);
  for (int th = 0; th < kThreads; th++) {
    for (int m = 7; m <= 22; m++) {
      ASSERT_NE(fields[th][m], nullptr);
      EXPECT_EQ(fields[th][m], gf_field(m)) << "m " << m;
      EXPECT_EQ(fields[th][m]->m, m);
    }
    for (int id = 1; id <= BCH_CODE_COUNT; id++) {
      const BchCode *c = bch_code_by_id(id);
      ASSERT_NE(contexts[th][id], nullptr);
      EXPECT_EQ(contexts[th][id], bch_context(c)) << "code " << id;
      EXPECT_EQ(contexts[th][id]->code, c);
      EXPECT_EQ(contexts[th][id]->field, gf_field(c->m));
      EXPECT_EQ(contexts[th][id]->enc, bch_shared_encoder(c));
    }
  }
  uint64_t built = gf_field_build_count();
  EXPECT_EQ(gf_field(22), fields[0][22]);
  EXPECT_EQ(gf_field_build_count(), built);
}

// Threads first, while the fields and contexts are still being built, then the serial
// reference: each thread runs every task in its own order, twice.
TEST(BchThreads, DecodersGiveTheSerialResultsInAnyOrder) {
  std::mt19937 rng(61);
  const int mt[][2] = {{7, 2}, {9, 4}, {12, 32}, {13, 8}, {16, 16}, {17, 16}, {19, 4}, {22, 8}};
  std::vector<Word> words;
  std::vector<Bytes> blobs;
  for (const auto &p : mt) {
    // Asks for 48 to 79 bytes, capped by what the code can hold: with m = 7 a codeword has at most
    // 127 bits.
    uint64_t len = std::min<uint64_t>(bch_data_bytes(code_mt(p[0], p[1])), 48 + rng() % 32);
    words.push_back(make_word(p[0], p[1], len, rng));
    // A blob of 3·len data bytes (several codewords), t errors over all of it.
    const Word &w = words.back();
    Bytes data = random_bytes(3 * w.len, rng);
    Bytes blob(bch_stored_size(data.size(), w.code));
    ASSERT_EQ(bch_encode_blob(data.data(), data.size(), w.code, blob.data()), blob.size());
    // Only t flips in the whole blob, so no codeword gets more than t even if they all land in
    // one.
    for (uint64_t q : random_positions(p[1], 8 * blob.size(), rng)) flip(blob, q);
    blobs.push_back(blob);
  }
  std::vector<Task> tasks = make_tasks(words, blobs);
  std::vector<std::vector<Bytes>> got(kThreads, std::vector<Bytes>(tasks.size()));
  on_threads([&](int th) {
    std::vector<size_t> order(tasks.size());
    for (size_t i = 0; i < order.size(); i++) order[i] = i;
    std::mt19937 trng(uint32_t(100 + th));
    for (int round = 0; round < 2; round++) {
      std::shuffle(order.begin(), order.end(), trng);
      for (size_t i : order) {
        Bytes r = tasks[i]();
        // A single byte cannot pass for a result, as every task returns at least the eight bytes
        // of put_int. The mark therefore fails the comparison with the serial run.
        if (round == 1 && r != got[th][i]) got[th][i] = Bytes{0xee};  // runs disagreed
        if (round == 0) got[th][i] = r;
      }
    }
  });
  for (size_t i = 0; i < tasks.size(); i++) {
    Bytes want = tasks[i]();
    for (int th = 0; th < kThreads; th++)
      ASSERT_EQ(got[th][i], want) << "task " << i << " thread " << th;
  }
  // The damaged words within t decode to their data: the serial results are the right ones.
  for (const Word &w : words) {
    Bytes out(w.len);
    ASSERT_EQ(
        bch_decode_codeword(w.damaged.data(), w.damaged.size(), w.len, w.code, out.data(), nullptr),
        0);
    EXPECT_EQ(out, w.data);
  }
}
