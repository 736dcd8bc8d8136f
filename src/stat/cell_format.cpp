// printf-free cell formatting for the statistics table. The fixed-point conversion
// rounds the exact binary value of the double half to even, as glibc's printf does in
// the default rounding mode; values out of its exact range go through snprintf.
#include "stat/cell_format.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Writes the decimal digits of `value` at `out`; returns their count.
size_t put_digits(char *out, uint64_t value) {
  char tmp[20];
  size_t n = 0;
  do {
    tmp[n++] = char('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (size_t i = 0; i < n; i++) out[i] = tmp[n - 1 - i];
  return n;
}

void copy_cut(char *buffer, size_t size, const char *text, size_t len) {
  if (size == 0) return;
  if (len > size - 1) len = size - 1;
  std::memcpy(buffer, text, len);
  buffer[len] = '\0';
}

}  // namespace

void cell_copy(char *buffer, size_t size, const char *text) {
  copy_cut(buffer, size, text, std::strlen(text));
}

void cell_u64(char *buffer, size_t size, uint64_t value) {
  char text[24];
  copy_cut(buffer, size, text, put_digits(text, value));
}

void cell_hex4(char *buffer, size_t size, uint16_t value) {
  static const char hex[] = "0123456789abcdef";
  char text[4];
  for (int i = 0; i < 4; i++) text[i] = hex[(value >> (12 - 4 * i)) & 0xF];
  copy_cut(buffer, size, text, 4);
}

void cell_fixed(char *buffer, size_t size, double value, int decimals, const char *suffix) {
  static const uint64_t scale[] = {1, 10, 100, 1000};
  char text[64];
  if (!(value >= 0.0 && value < 9007199254740992.0) || decimals < 1 || decimals > 3) {
    if (size != 0) std::snprintf(buffer, size, "%.*f%s", decimals, value, suffix);
    return;
  }
  // value = mantissa * 2^exponent exactly, mantissa below 2^53.
  int exponent = 0;
  double fraction = std::frexp(value, &exponent);
  uint64_t mantissa = uint64_t(std::ldexp(fraction, 53));
  exponent -= 53;
  // Below 2^63 for every mantissa and decimals of at most 3.
  uint64_t scaled = mantissa * scale[decimals];
  uint64_t units;  // value * 10^decimals, rounded half to even
  if (exponent >= 0) {
    units = scaled << exponent;  // the value is an integer below 2^53
  } else if (exponent < -64) {
    units = 0;  // below half a unit of the last digit
  } else {
    unsigned shift = unsigned(-exponent);
    unsigned __int128 wide = scaled;
    unsigned __int128 one = 1;
    uint64_t q = uint64_t(wide >> shift);
    unsigned __int128 rest = wide & ((one << shift) - 1);
    unsigned __int128 half = one << (shift - 1);
    if (rest > half || (rest == half && (q & 1))) q++;
    units = q;
  }
  size_t n = put_digits(text, units / scale[decimals]);
  text[n++] = '.';
  uint64_t frac = units % scale[decimals];
  for (int i = decimals - 1; i >= 0; i--) {
    text[n + size_t(i)] = char('0' + frac % 10);
    frac /= 10;
  }
  n += size_t(decimals);
  size_t suffix_len = std::strlen(suffix);
  std::memcpy(text + n, suffix, suffix_len);
  copy_cut(buffer, size, text, n + suffix_len);
}
