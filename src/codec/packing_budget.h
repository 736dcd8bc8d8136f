// How many packing threads, and how many bytes of work in flight, a memory budget allows, so
// that packing takes the same memory at any -j once the budget is reached.
#pragma once

#include <cstdint>

// What packing may take unless told otherwise.
inline constexpr uint64_t PACKING_MEMORY_DEFAULT = uint64_t(512) << 20;

struct PackingPlan {
  int threads = 1;         // at least one, whatever the budget
  uint64_t in_flight = 0;  // bytes that claimed but unwritten tasks may hold
};

// The plan for `jobs` threads asked for at compression level `level` (0: stored) within
// `budget` bytes: each thread keeps an lzip encoder (about ten times its dictionary) and a
// member's content, beside the tasks in flight and what the run itself holds.
PackingPlan plan_packing(int jobs, int level, uint64_t budget);
