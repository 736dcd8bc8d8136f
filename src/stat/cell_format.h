// Bounded text cells of the statistics table, written without printf: each function
// gives exactly the text its printf conversion would give, cut to fit `size` bytes.
#pragma once

#include <cstddef>
#include <cstdint>

// "%llu"
void cell_u64(char *buffer, size_t size, uint64_t value);
// "%04x" of a 16-bit value
void cell_hex4(char *buffer, size_t size, uint16_t value);
// "%.<decimals>f" followed by `suffix` (decimals 1 to 3), for a value that is not negative.
void cell_fixed(char *buffer, size_t size, double value, int decimals, const char *suffix);
// Copies `text`, cut to `size` bytes.
void cell_copy(char *buffer, size_t size, const char *text);
