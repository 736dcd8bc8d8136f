// Reachable for tests only: the two ways deep repair squares polynomials modulo a locator.
#pragma once

#include <cstdint>

// Squares a pseudo-random polynomial modulo a pseudo-random monic one of degree L (2..32) in
// GF(2^m) by the fastest way this CPU has and product by product; true when they agree.
bool repair_square_paths_agree(int m, int L, uint32_t seed);
