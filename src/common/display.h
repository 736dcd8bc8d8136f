// How names from an archive are shown: quoted so that a crafted name cannot forge output lines
// or send control sequences to a terminal, masked for terminals, and escaped for JSON.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The length of the well-formed UTF-8 sequence at the start of `s` (1 to 4), or 0 when it is
// none (a stray continuation byte, an overlong form, a surrogate, past U+10FFFF, cut short).
size_t utf8_sequence_length(std::string_view s);

// `name` quoted as tar's default style does: a backslash doubled; \a \b \t \n \v \f \r; every
// other control byte (below 0x20, 0x7f) and the C1 controls U+0080..U+009F as a three-digit
// octal escape ("\033"); bytes that are no well-formed UTF-8 in octal as well. Printable UTF-8
// is kept, so a name comes back unchanged unless it holds one of these.
std::string quote_name(std::string_view name);

// The control characters of `text` (bytes below 0x20, 0x7f, the C1 controls and stray bytes
// 0x80..0x9f) each replaced by '?', in place, as ls does for a terminal; true when any was.
bool mask_controls(std::string *text);

// `text` as the inside of a JSON string: '"' and '\\' escaped, \b \f \n \r \t, every other
// control (below 0x20, 0x7f, C1) as \u00XX; a byte that is no well-formed UTF-8 becomes
// U+FFFD (the output is always valid UTF-8). `*lossless` (when given) is set false then.
std::string json_escape(std::string_view text, bool *lossless = nullptr);
