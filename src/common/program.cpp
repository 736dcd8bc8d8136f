// Program name, out-of-memory handler and diagnostics shared by every program.
#include "common/program.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/exit_status.h"
#include "common/temp_files.h"

namespace {
const char *g_program_name = "tavix";
void (*g_diag_hook)(const char *message) = nullptr;

void out_of_memory() {
  // exit() runs no destructors of the stack, so the temporary files' owners cannot remove them.
  temp_files_remove_all();
  std::fprintf(stderr, "%s: out of memory\n", g_program_name);
  // A new-handler that returned would make operator new try again, so this one has to end the
  // process.
  std::exit(exit_code(ExitStatus::kTrouble));
}
}  // namespace

const char *program_name() { return g_program_name; }

// Only the pointer is kept, so the string must outlive every later diagnostic.
void set_program_name(const char *name) { g_program_name = name; }

void install_oom_handler() { std::set_new_handler(out_of_memory); }

void diag(const char *fmt, ...) {
  std::fprintf(stderr, "%s: ", g_program_name);
  va_list ap;
  va_start(ap, fmt);
  if (g_diag_hook) {
    va_list copy;
    // Formatting uses up a va_list, and `ap` is still needed for standard error below.
    va_copy(copy, ap);
    // The hook gets at most 2047 bytes of a message; standard error gets all of it.
    char line[2048];
    std::vsnprintf(line, sizeof line, fmt, copy);
    va_end(copy);
    g_diag_hook(line);
  }
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
}

void set_diag_hook(void (*hook)(const char *message)) { g_diag_hook = hook; }

int finish_stdout(int status) {
  // ferror() may report an earlier failed write while this flush succeeds and leaves errno alone;
  // clearing it first makes that case EIO, not some stale error.
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    int e = errno ? errno : EIO;
    std::fprintf(stderr, "%s: write error: %s\n", g_program_name, std::strerror(e));
    // A status of 4 becomes 2 here, while 3 stays 3.
    return worst_code(status, exit_code(ExitStatus::kTrouble));
  }
  return status;
}

std::string string_vprintf(const char *fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  // Covers a formatting error (negative) as well as an empty message.
  if (n <= 0) return {};
  // One byte more for the terminating NUL: "abc" measures 3, is written into 4 and cut back to 3.
  std::string text(size_t(n) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), fmt, ap);
  text.resize(size_t(n));
  return text;
}

std::string string_printf(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = string_vprintf(fmt, ap);
  va_end(ap);
  return text;
}
