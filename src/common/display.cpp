// Quoting, masking and JSON escaping of names, byte by byte over UTF-8 sequences.
#include "common/display.h"

#include <cstdint>
#include <cstdio>

namespace {

bool continuation(unsigned char c) { return (c & 0xc0) == 0x80; }

// The code point of a well-formed sequence of `n` bytes.
uint32_t code_point(std::string_view s, size_t n) {
  // The cast keeps bytes from 0x80 up from turning negative where char is signed. `n` must be a
  // nonzero result of utf8_sequence_length, as anything but 1 to 3 is read as four bytes. For
  // example, e2 82 ac gives 0x2000 | 0x80 | 0x2c = U+20AC.
  auto b = [&](size_t i) { return uint32_t(static_cast<unsigned char>(s[i])); };
  if (n == 1) return b(0);
  if (n == 2) return (b(0) & 0x1f) << 6 | (b(1) & 0x3f);
  if (n == 3) return (b(0) & 0x0f) << 12 | (b(1) & 0x3f) << 6 | (b(2) & 0x3f);
  return (b(0) & 0x07) << 18 | (b(1) & 0x3f) << 12 | (b(2) & 0x3f) << 6 | (b(3) & 0x3f);
}

bool control_point(uint32_t cp) { return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f); }

void octal(std::string *out, unsigned char c) {
  // Exactly enough for a backslash, three digits and the terminator; the largest byte, 255, prints
  // as \377.
  char buf[5];
  std::snprintf(buf, sizeof buf, "\\%03o", c);
  out->append(buf);
}

}  // namespace

size_t utf8_sequence_length(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) return 1;
  // 0xc0 and 0xc1 could only begin overlong forms of ASCII, and 0xf5 upwards would pass U+10FFFF,
  // so they get 0 like a stray continuation byte.
  size_t n = c >= 0xc2 && c <= 0xdf   ? 2
             : c >= 0xe0 && c <= 0xef ? 3
             : c >= 0xf0 && c <= 0xf4 ? 4
                                      : 0;
  if (n == 0 || s.size() < n) return 0;
  for (size_t i = 1; i < n; i++)
    if (!continuation(static_cast<unsigned char>(s[i]))) return 0;
  // The second byte alone settles these cases: ed a0 80 would decode to the surrogate U+D800, and
  // f4 90 80 80 to U+110000.
  unsigned char c1 = static_cast<unsigned char>(s[1]);
  // Overlong forms, surrogates and code points past U+10FFFF.
  if ((c == 0xe0 && c1 < 0xa0) || (c == 0xed && c1 > 0x9f) || (c == 0xf0 && c1 < 0x90) ||
      (c == 0xf4 && c1 > 0x8f))
    return 0;
  return n;
}

std::string quote_name(std::string_view name) {
  // Most names are printable ASCII without a backslash: nothing to do.
  size_t plain = 0;
  // Bytes from 0x80 up stop this scan whether char is signed or not: they are either negative or
  // above 0x7f.
  while (plain < name.size() && name[plain] >= 0x20 && name[plain] < 0x7f && name[plain] != '\\')
    plain++;
  if (plain == name.size()) return std::string(name);
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    size_t n = utf8_sequence_length(name.substr(i));
    // The test for 0 must come first, because code_point needs a well-formed sequence.
    if (n == 0 || control_point(code_point(name.substr(i), n))) {
      static const char kLetters[] = "abtnvfr";  // \a (7) ... \r (13)
      if (c >= 7 && c <= 13) {
        out.push_back('\\');
        out.push_back(kLetters[c - 7]);
        i++;
      } else {
        // A C1 control is escaped byte by byte, so U+0085 (c2 85) becomes \302\205. A malformed
        // sequence gives up one byte only, and decoding resumes at the next.
        for (size_t k = 0; k < (n ? n : 1); k++)
          octal(&out, static_cast<unsigned char>(name[i + k]));
        i += n ? n : 1;
      }
      continue;
    }
    // Doubling keeps escapes unambiguous: a name holding a backslash and the letter n comes out as
    // \\n, a real newline as \n.
    if (c == '\\') out.push_back('\\');
    out.append(name.substr(i, n));
    i += n;
  }
  return out;
}

bool mask_controls(std::string *text) {
  std::string &s = *text;
  bool any = false;
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_sequence_length(std::string_view(s).substr(i));
    unsigned char c = static_cast<unsigned char>(s[i]);
    // A malformed byte counts as a control only in 0x80..0x9f, the C1 range of 8-bit terminals;
    // others, such as 0xff, stay as they are.
    bool control =
        n ? control_point(code_point(std::string_view(s).substr(i), n)) : c >= 0x80 && c <= 0x9f;
    if (control) {
      // One '?' per byte keeps the name's width in bytes, which the columns count.
      for (size_t k = 0; k < (n ? n : 1); k++) s[i + k] = '?';
      any = true;
    }
    i += n ? n : 1;
  }
  return any;
}

std::string json_escape(std::string_view text, bool *lossless) {
  std::string out;
  out.reserve(text.size() + 2);
  if (lossless) *lossless = true;
  for (size_t i = 0; i < text.size();) {
    size_t n = utf8_sequence_length(text.substr(i));
    if (n == 0) {
      // One replacement is written per bad byte, so e2 82 at the end of the text yields two.
      out.append("\xef\xbf\xbd");  // U+FFFD
      if (lossless) *lossless = false;
      i++;
      continue;
    }
    uint32_t cp = code_point(text.substr(i), n);
    switch (cp) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        if (control_point(cp)) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", unsigned(cp));
          out.append(buf);
        } else {
          out.append(text.substr(i, n));
        }
    }
    i += n;
  }
  return out;
}
