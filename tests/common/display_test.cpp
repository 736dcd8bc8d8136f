// Quoting, masking and JSON escaping of names: every control byte, the UTF-8 cases that decide
// what is kept, and quoting undone again for any bytes.
#include "common/display.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

namespace {

std::string octal(unsigned c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\%03o", c);
  return buf;
}

// The reverse of quote_name, written from tar's escape rules.
std::string unquote(const std::string &q) {
  std::string out;
  for (size_t i = 0; i < q.size(); i++) {
    if (q[i] != '\\') {
      out.push_back(q[i]);
      continue;
    }
    char c = q[++i];
    const std::string letters = "abtnvfr";
    if (c == '\\') {
      out.push_back('\\');
    } else if (letters.find(c) != std::string::npos) {
      out.push_back(char(7 + letters.find(c)));
    } else {
      out.push_back(char((q[i] - '0') * 64 + (q[i + 1] - '0') * 8 + (q[i + 2] - '0')));
      i += 2;
    }
  }
  return out;
}

TEST(QuoteName, EveryControlByte) {
  const char *letters[] = {"\\a", "\\b", "\\t", "\\n", "\\v", "\\f", "\\r"};
  for (unsigned c = 0; c < 0x20; c++) {
    std::string expect = c >= 7 && c <= 13 ? letters[c - 7] : octal(c);
    EXPECT_EQ(quote_name(std::string("a") + char(c) + "b"), "a" + expect + "b") << c;
  }
  EXPECT_EQ(quote_name("\x7f"), "\\177");
  EXPECT_EQ(quote_name("\033[2J"), "\\033[2J");
  EXPECT_EQ(quote_name("x\\n"), "x\\\\n");  // a backslash in the name cannot fake an escape
  for (unsigned c = 0x20; c < 0x7f; c++) {
    if (c == '\\') continue;
    EXPECT_EQ(quote_name(std::string(1, char(c))), std::string(1, char(c)));
  }
}

TEST(QuoteName, Utf8KeptUnlessControlOrMalformed) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"\xc2\x9b"
       "2J",
       "\\302\\2332J"},                              // C1 CSI as UTF-8
      {"\x9b", "\\233"},                             // a stray continuation byte
      {"\xc3", "\\303"},                             // cut short
      {"\xc0\xaf", "\\300\\257"},                    // overlong '/'
      {"\xed\xa0\x80", "\\355\\240\\200"},           // a surrogate
      {"\xf4\x90\x80\x80", "\\364\\220\\200\\200"},  // past U+10FFFF
      {"\xe2\x82", "\\342\\202"},
  };
  for (const Case &c : cases) EXPECT_EQ(quote_name(c.in), c.out) << c.out;
}

TEST(QuoteName, UndoneForAnyBytes) {
  for (unsigned c = 0; c < 256; c++) {
    std::string s = "x" + std::string(1, char(c)) + "y";
    std::string q = quote_name(s);
    EXPECT_EQ(unquote(q), s) << c;
    EXPECT_FALSE(mask_controls(&q)) << c;  // nothing a terminal acts on is left
  }
  std::mt19937 gen(7);
  for (int round = 0; round < 2000; round++) {
    std::string s(gen() % 12, '\0');
    for (char &b : s) b = char(gen());
    std::string q = quote_name(s);
    ASSERT_EQ(unquote(q), s);
    ASSERT_EQ(q.find('\n'), std::string::npos);
  }
}

TEST(MaskControls, EveryControlByteBecomesAQuestionMark) {
  for (unsigned c = 0; c < 0x20; c++) {
    std::string s = std::string("a") + char(c) + "b";
    EXPECT_TRUE(mask_controls(&s));
    EXPECT_EQ(s, "a?b") << c;
  }
  struct Case {
    std::string in, out;
    bool any;
  } cases[] = {
      {"\x7f", "?", true},
      {"\xc2\x9b[2J", "??[2J", true},  // one '?' per byte keeps the width the columns count
      {"\x9b", "?", true},
      {"caf\xc3\xa9", "caf\xc3\xa9", false},
      {"\xff name", "\xff name", false},  // not a control: left for the terminal to show
      {"plain/path", "plain/path", false},
  };
  for (Case c : cases) {
    std::string s = c.in;
    EXPECT_EQ(mask_controls(&s), c.any) << c.out;
    EXPECT_EQ(s, c.out);
  }
}

TEST(JsonEscape, EveryControlByteAndTheQuotes) {
  const char *named[] = {"\\b", "\\t", "\\n", nullptr, "\\f", "\\r"};  // 8 ... 13
  for (unsigned c = 0; c < 0x20; c++) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", c);
    std::string expect = c >= 8 && c <= 13 && named[c - 8] ? named[c - 8] : buf;
    EXPECT_EQ(json_escape(std::string(1, char(c))), expect) << c;
  }
  bool lossless = false;
  EXPECT_EQ(json_escape("a\"b\\c/\x7f\xc2\x85", &lossless), "a\\\"b\\\\c/\\u007f\\u0085");
  EXPECT_TRUE(lossless);
  EXPECT_EQ(json_escape("caf\xc3\xa9", &lossless), "caf\xc3\xa9");
  EXPECT_TRUE(lossless);
  EXPECT_EQ(json_escape("a\xff"
                        "b\xc3",
                        &lossless),
            "a\xef\xbf\xbd"
            "b\xef\xbf\xbd");
  EXPECT_FALSE(lossless);
}

}  // namespace
