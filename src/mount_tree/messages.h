// Where the mount's tree says what it found (a refused entry, a failed write, damage): the
// program hands it a sink (the server's log, stderr) and the tree only formats.
#pragma once

#include <cstdarg>
#include <functional>
#include <string>

using TreeMessageSink = std::function<void(const std::string &message)>;

// Formats like printf and hands the text to `sink` (nothing when it is empty).
void tree_say(const TreeMessageSink &sink, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
