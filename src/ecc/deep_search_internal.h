// Reachable for tests only: the deep search's own steps against their references.
#pragma once

#include <cstdint>

// Squares a pseudo-random polynomial modulo a pseudo-random monic one of degree L (2..32) in
// GF(2^m) by the fastest way this CPU has and product by product; true when they agree.
bool deep_square_paths_agree(int m, int L, uint32_t seed);

// The binary error locator against bch_error_locator for the syndromes of `weight` pseudo-random
// positions in GF(2^m) with strength t: true when both give the same locator (or both > t).
bool deep_locator_paths_agree(int m, int t, int weight, uint32_t seed);

// Closed-form roots of pseudo-random monic quadratics in GF(2^m) against the splitting test and
// the trace algorithm: true when both find the same two distinct roots, or both none.
bool deep_quadratic_paths_agree(int m, uint32_t seed);

// Every decoding within t + 1 of a codeword of `data_len` bytes with `errors` pseudo-random bit
// errors, found by the line of locators and by the one-flip scan: true when both give the same
// set of error patterns (`used` false when the identities lacked rank t, so the search is the scan
// itself). `errors` >= 1: a codeword as received has nothing to search.
// With `pairs`, the same for the two-flip search: every codeword within t + 2.
bool deep_family_paths_agree(uint16_t code_id, uint64_t data_len, int errors, uint32_t seed,
                             bool pairs, bool *used);
