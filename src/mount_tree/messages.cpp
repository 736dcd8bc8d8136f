// Formatting of the mount tree's messages for the sink its program hands it.
#include "mount_tree/messages.h"

#include "common/program.h"

void tree_say(const TreeMessageSink &sink, const char *fmt, ...) {
  if (!sink) return;
  va_list ap;
  va_start(ap, fmt);
  std::string text = string_vprintf(fmt, ap);
  va_end(ap);
  sink(text);
}
