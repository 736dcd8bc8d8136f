// Process-wide program name, the out-of-memory handler and one-line diagnostics.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>

// The name every diagnostic starts with; "tavix" until a program sets its own.
const char *program_name();
void set_program_name(const char *name);

// Installs the one new-handler of the process: it prints "<name>: out of memory"
// and exits with status 2, so checked allocations never return failure.
void install_oom_handler();

// Prints "<program name>: " followed by the formatted message to standard error.
void diag(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// printf into a string, for the messages library code returns.
std::string string_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string string_vprintf(const char *fmt, va_list ap);
// Also hands every diagnostic (the formatted message, without the name) to `hook`, for a
// program whose standard error goes nowhere, such as a daemon; null stops it.
void set_diag_hook(void (*hook)(const char *message));

// Flushes standard output; if it has an error, prints "<name>: write error: <text>"
// and returns 2 unless `status` outweighs it (3), else returns `status` unchanged. Programs
// call it as their last step.
int finish_stdout(int status);

// Owning FILE* that is closed on every path.
struct FileCloser {
  void operator()(FILE *f) const {
    if (f) std::fclose(f);
  }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;
