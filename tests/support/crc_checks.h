// Checks shared by the CRC tests: every fast method held equal to the byte-at-a-time table on
// all lengths and alignments, repeated init, and the first checksums asked from many threads.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "support/random_data.h"

template <class Crc>
struct CrcMethod {
  const char *name;
  Crc (*fn)(const void *, size_t);
  bool available;
};

// One CRC as the checks see it: the reference table, the dispatching entry, its init, every
// method to hold equal to the reference, and its value of "123456789".
template <class Crc>
struct CrcUnderTest {
  Crc (*plain)(const void *, size_t);
  Crc (*buf)(const void *, size_t);
  void (*init)();
  std::vector<CrcMethod<Crc>> methods;
  Crc check;
};

// Every method on an exactly sized copy at the given misalignment, so that a read past the end
// shows under AddressSanitizer.
template <class Crc>
void expect_all_equal(const CrcUnderTest<Crc> &crc, const uint8_t *src, size_t len, size_t offset) {
  std::vector<uint8_t> copy(offset + len);
  if (len > 0) std::memcpy(copy.data() + offset, src, len);
  const uint8_t *p = copy.data() + offset;
  Crc want = crc.plain(p, len);
  for (const CrcMethod<Crc> &m : crc.methods) {
    if (!m.available) continue;
    ASSERT_EQ(m.fn(p, len), want) << m.name << " len " << len << " offset " << offset;
  }
}

template <class Crc>
void expect_equal_on_every_short_length_and_alignment(const CrcUnderTest<Crc> &crc) {
  auto data = random_bytes(1100, 1);
  for (size_t offset = 0; offset < 16; offset++)
    for (size_t len = 0; len <= 1100; len++) expect_all_equal(crc, data.data(), len, offset);
  // A lesser processor leaves fast paths out; say so rather than pass quietly.
  for (const CrcMethod<Crc> &m : crc.methods)
    if (!m.available) std::printf("note: %s is not available on this processor\n", m.name);
}

template <class Crc>
void expect_equal_on_random_and_large_lengths(const CrcUnderTest<Crc> &crc) {
  std::mt19937 gen(7);
  auto data = random_bytes((4 << 20) + 64, 2);
  for (int i = 0; i < 200; i++) {
    size_t len = gen() % 5000;
    expect_all_equal(crc, data.data() + gen() % 64, len, gen() % 16);
  }
  for (size_t len : {size_t{65536}, size_t{1 << 20} + 13, size_t{4 << 20} + 5})
    for (size_t offset : {0, 3, 15}) expect_all_equal(crc, data.data(), len, offset);
}

// Runs of zeros and of ones put the initial register and the folding to work without help
// from random data.
template <class Crc>
void expect_equal_on_constant_bytes(const CrcUnderTest<Crc> &crc) {
  for (uint8_t fill : {uint8_t{0x00}, uint8_t{0xFF}}) {
    std::vector<uint8_t> data(70000, fill);
    for (size_t len : {1, 15, 16, 17, 63, 64, 255, 256, 511, 512, 513, 4096, 70000})
      expect_all_equal(crc, data.data(), len, 1);
  }
}

template <class Crc>
void expect_init_idempotent(const CrcUnderTest<Crc> &crc) {
  auto data = random_bytes(3000, 3);
  Crc before = crc.buf(data.data(), data.size());
  crc.init();
  crc.init();
  EXPECT_EQ(crc.buf(data.data(), data.size()), before);
  EXPECT_EQ(crc.plain(data.data(), data.size()), before);
}

// Asks for first checksums from several threads at once, before any init; 0 when all of them
// are right. Run it in a fresh process (a death-test child) so the tables really are empty.
template <class Crc>
int first_use_from_threads(const CrcUnderTest<Crc> &crc) {
  auto data = random_bytes(1 << 16, 4);
  bool ok = crc.buf("123456789", 9) == crc.check;
  std::vector<Crc> got(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < 8; t++)
    threads.emplace_back(
        [&crc, &data, &got, t] { got[t] = crc.buf(data.data() + t, data.size() - t); });
  for (auto &th : threads) th.join();
  for (size_t t = 0; t < 8; t++) ok = ok && got[t] == crc.plain(data.data() + t, data.size() - t);
  return ok ? 0 : 1;
}
