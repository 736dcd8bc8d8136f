// SHA-256 (FIPS 180-4): the streaming context, portable block compression and
// the x86 SHA extensions, chosen at run time.
#include "integrity/sha256.h"

#include <cpuid.h>
#include <immintrin.h>

#include <cstring>

#include "integrity/sha256_internal.h"

namespace {
// Both compressors index this table by round. The SHA-extension path loads four neighbours at once
// from kRound + 4 * g, so the entries must stay contiguous and in round order.
constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must lie in 1 to 31: a count of 0 would shift by 32, which is undefined for a 32-bit value.
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// The bytes are widened before shifting because a byte of 0x80 or more shifted by 24 would
// overflow a signed int. Reading by bytes also works at any alignment.
inline uint32_t load_be32(const uint8_t *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

inline void store_be32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace

// Updates state in place and reads exactly 64 * blocks bytes; zero blocks leave it unchanged.
void sha256_compress_portable(uint32_t state[8], const uint8_t *data, size_t blocks) {
  for (; blocks > 0; blocks--, data += 64) {
    uint32_t w[64];
    for (int i = 0; i < 16; i++) w[i] = load_be32(data + 4 * i);
    // Each new word depends only on earlier ones, so the order is fixed: w[16] comes from w[0],
    // w[1], w[9] and w[14].
    for (int i = 16; i < 64; i++) {
      uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; i++) {
      uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
      uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      // The shift runs from h back to a so that each variable is copied before it is overwritten;
      // e needs the old d, and t1 and t2 were taken from the old values.
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

// CPUID leaf 7 EBX bit 29 (not every compiler's __builtin_cpu_supports knows "sha").
bool sha256_have_shani() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  // The call returns 0 when the CPU does not offer leaf 7. SSE4.1 is tested as well because the
  // compressor also uses its blend instruction.
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return (b & (1u << 29)) != 0 && __builtin_cpu_supports("sse4.1");
}

// SHA256RNDS2 does two rounds on the state split as ABEF and CDGH; the message
// schedule runs four words at a time through SHA256MSG1/MSG2. Group g (rounds
// 4g to 4g+3) completes the words of group g+1 and starts those of group g+3.
__attribute__((target("sha,sse4.1"))) void sha256_compress_shani(uint32_t state[8], const uint8_t *data,
                                                                 size_t blocks) {
  // Reverses the bytes inside each 32-bit lane but keeps the lanes in order, so the first message
  // word stays in the lowest lane.
  const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bll, 0x0405060700010203ll);
  __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(state)), 0xB1);  // CDAB
  __m128i s1 = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(state + 4)), 0x1B);  // EFGH
  __m128i s0 = _mm_alignr_epi8(tmp, s1, 8);     // ABEF
  s1 = _mm_blend_epi16(s1, tmp, 0xF0);          // CDGH
  for (; blocks > 0; blocks--, data += 64) {
    const __m128i save0 = s0, save1 = s1;
    __m128i w[4];
    for (int i = 0; i < 4; i++)
      w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(data + 16 * i)), swap);
#pragma GCC unroll 16
    for (int g = 0; g < 16; g++) {
      // w is a ring of four registers, and the references update it in place. At g = 3, next is
      // w[0], which turns from words 0–3 into words 16–19.
      __m128i &cur = w[g & 3], &next = w[(g + 1) & 3], &prev = w[(g + 3) & 3];
      __m128i msg = _mm_add_epi32(cur, _mm_loadu_si128(reinterpret_cast<const __m128i *>(kRound + 4 * g)));
      // The result is the new ABEF, while the old s0 now serves as CDGH. The second call swaps the
      // roles back and takes the upper two words of msg, moved down by 0x0E.
      s1 = _mm_sha256rnds2_epu32(s1, s0, msg);
      // Must run before prev is overwritten below, since the alignr needs its plain words. The
      // bounds produce groups 4 to 15 and no more.
      if (g >= 3 && g <= 14) next = _mm_sha256msg2_epu32(_mm_add_epi32(next, _mm_alignr_epi8(cur, prev, 4)), cur);
      s0 = _mm_sha256rnds2_epu32(s0, s1, _mm_shuffle_epi32(msg, 0x0E));
      if (g >= 1 && g <= 12) prev = _mm_sha256msg1_epu32(prev, cur);
    }
    s0 = _mm_add_epi32(s0, save0);
    s1 = _mm_add_epi32(s1, save1);
  }
  tmp = _mm_shuffle_epi32(s0, 0x1B);            // FEBA
  s1 = _mm_shuffle_epi32(s1, 0xB1);             // DCHG
  s0 = _mm_blend_epi16(tmp, s1, 0xF0);          // DCBA
  s1 = _mm_alignr_epi8(s1, tmp, 8);             // HGFE
  _mm_storeu_si128(reinterpret_cast<__m128i *>(state), s0);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(state + 4), s1);
}

namespace {
using CompressFn = void (*)(uint32_t state[8], const uint8_t *data, size_t blocks);

// Chosen once; the static's initialisation is thread-safe.
CompressFn pick_compress() { return sha256_have_shani() ? sha256_compress_shani : sha256_compress_portable; }

inline void compress(uint32_t state[8], const uint8_t *data, size_t blocks) {
  static const CompressFn fn = pick_compress();
  fn(state, data, blocks);
}
}  // namespace

void sha256_init(Sha256Ctx *ctx) {
  static constexpr uint32_t kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::memcpy(ctx->state, kInit, sizeof kInit);
  // Counts only the bits of compressed blocks; bytes waiting in block are tracked by fill until
  // sha256_final adds them.
  ctx->bit_count = 0;
  ctx->fill = 0;
}

// Between calls fill stays in 0 to 63. With fill 60 and len 100, 4 bytes complete the buffered
// block, 64 are compressed directly and 32 are kept.
void sha256_update(Sha256Ctx *ctx, const void *data, size_t len) {
  const auto *p = static_cast<const uint8_t *>(data);
  if (ctx->fill > 0) {
    size_t take = 64 - ctx->fill;
    if (take > len) take = len;
    std::memcpy(ctx->block + ctx->fill, p, take);
    ctx->fill += static_cast<uint32_t>(take);
    p += take;
    len -= take;
    if (ctx->fill < 64) return;
    compress(ctx->state, ctx->block, 1);
    ctx->bit_count += 512;
    ctx->fill = 0;
  }
  // Whole blocks straight from the caller's buffer.
  size_t blocks = len / 64;
  if (blocks > 0) {
    compress(ctx->state, p, blocks);
    ctx->bit_count += uint64_t{512} * blocks;
    p += 64 * blocks;
    len -= 64 * blocks;
  }
  // fill is 0 at this point, so the tail starts at the front of block.
  if (len > 0) {
    std::memcpy(ctx->block, p, len);
    ctx->fill = static_cast<uint32_t>(len);
  }
}

// Padding changes the state and the bit count, so the context needs sha256_init before it can hash
// another message.
void sha256_final(Sha256Ctx *ctx, uint8_t out[32]) {
  uint32_t fill = ctx->fill;
  ctx->block[fill++] = 0x80;
  // The length takes the last 8 bytes. A 55-byte tail plus 0x80 just fits in one block; a 56-byte
  // tail reaches 57 and needs a second.
  if (fill > 56) {
    std::memset(ctx->block + fill, 0, 64 - fill);
    compress(ctx->state, ctx->block, 1);
    fill = 0;
  }
  std::memset(ctx->block + fill, 0, 56 - fill);
  // Uses ctx->fill, since the local fill already includes padding. For 100 bytes, 512 + 36 * 8 =
  // 800 bits.
  ctx->bit_count += uint64_t{ctx->fill} * 8;
  for (int i = 0; i < 8; i++) ctx->block[56 + i] = static_cast<uint8_t>(ctx->bit_count >> (56 - 8 * i));
  compress(ctx->state, ctx->block, 1);
  for (int i = 0; i < 8; i++) store_be32(out + 4 * i, ctx->state[i]);
}

void sha256(const void *data, size_t len, uint8_t out[32]) {
  Sha256Ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, data, len);
  sha256_final(&ctx, out);
}
