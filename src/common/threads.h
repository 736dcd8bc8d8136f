// Starting worker threads where the system may refuse some (a task limit, a pids cgroup, an
// address-space limit): a refused thread lowers the worker count instead of ending the run.
#pragma once

#include <cstddef>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

// Starts up to `n` threads running `body`, appending them to `pool`, and stops at the first
// the system refuses; returns how many were started (possibly none).
template <class F>
size_t start_threads(std::vector<std::thread> *pool, size_t n, const F &body) {
  size_t started = 0;
  for (; started < n; started++) {
    try {
      pool->emplace_back(body);
    } catch (const std::system_error &) {
      break;
    } catch (const std::bad_alloc &) {
      break;
    }
  }
  return started;
}
