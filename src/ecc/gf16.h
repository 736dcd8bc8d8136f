// Arithmetic in GF(2^16) over x^16 + x^12 + x^3 + x + 1 for wide erasure codes: products of
// words, and multiply-add of whole regions by a constant (SIMD nibble tables, a plain twin).
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t kGf16Poly = 0x1100B;

// Regions are cut into chunks of 64 bytes holding 32 field words: word w of a chunk has its low
// byte at offset w and its high byte at offset 32 + w, so the vector kernels need no unpacking.
inline constexpr size_t kGf16Chunk = 64;

uint16_t gf16_mul(uint16_t a, uint16_t b);
// 1 / a for a nonzero a (0 for 0).
uint16_t gf16_inv(uint16_t a);
// Word w (0 <= w < n / 2) of a region in the chunked layout, and its store.
uint16_t gf16_region_word(const uint8_t *region, size_t w);
void gf16_set_region_word(uint8_t *region, size_t w, uint16_t v);

enum class Gf16Kernel { Plain, Ssse3, Avx2, Gfni, Gfni512 };
// The fastest kernel this CPU runs.
Gf16Kernel gf16_best_kernel();
bool gf16_kernel_supported(Gf16Kernel k);

// dst ^= c * src over n bytes (n a multiple of kGf16Chunk), by the fastest kernel.
void gf16_mul_add_region(uint16_t c, const uint8_t *src, uint8_t *dst, size_t n);
// The same by a chosen kernel (it must be supported); Plain multiplies word by word through
// log tables: the twin the vector kernels are tested against.
void gf16_mul_add_region_with(Gf16Kernel k, uint16_t c, const uint8_t *src, uint8_t *dst, size_t n);

// dst ^= the sum over s < count of c[s] * src[s], n bytes each: the sources' products summed
// in registers before dst is touched (Gfni512; the other kernels one multiply-add a source).
void gf16_dot_region_with(Gf16Kernel k, const uint16_t *c, const uint8_t *const *src, size_t count,
                          uint8_t *dst, size_t n);
// The same for `rows` outputs at once (c[r * count + s] for output r): each source is read once
// for all of them (Gfni512, up to kGf16DotRows rows a pass).
inline constexpr size_t kGf16DotRows = 4;
void gf16_dot_rows_with(Gf16Kernel k, size_t rows, const uint16_t *c, const uint8_t *const *src,
                        size_t count, uint8_t *const *dst, size_t n);
