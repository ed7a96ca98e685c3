// Both consoles with standard input and output redirected (no terminal at all): byte-exact
// transcripts of what the calls write.
#include <algorithm>

#include "e2e_driver.h"

namespace {

using e2e::redirected_run;
using e2e::script;

// Both ends are included. The counter is an int, so a last of 255 still ends the loop, which a
// char counter could not pass. Values listed in without are left out.
std::string bytes_from(int first, int last, std::initializer_list<int> without = {}) {
  std::string s;
  for (int c = first; c <= last; ++c)
    if (std::find(without.begin(), without.end(), c) == without.end()) s += char(c);
  return s;
}

// Script text for arbitrary bytes: as \xNN, a byte such as 10 cannot end the script line early.
// The loop variable must be unsigned, since a negative char would widen to FFFFFFB0 for B0 and be
// cut off by hex_escape's 8-byte buffer.
std::string escaped(const std::string& bytes) {
  std::string s;
  for (unsigned char c : bytes) s += e2e::hex_escape(c);
  return s;
}

// One driver run: script holds newline-ended commands, and out is compared byte for byte, line
// ends included.
struct transcript_case {
  const char* name;
  std::string script;
  std::string out;
};

// Each case gets a fresh process and log. The checks are EXPECTs, so one bad case does not hide
// the rest, and a log line beginning with "unknown" fails a case even if its output matches.
void check_transcripts(const char* kind, const std::vector<transcript_case>& cases) {
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    redirected_run run(kind, c.script);
    EXPECT_EQ(run.result.out, c.out);
    EXPECT_EQ(run.result.err, "");
    EXPECT_EQ(run.result.status, 0);
    EXPECT_TRUE(run.logged("unknown").empty());
  }
}

// Runs of two different letters, so that a transcript shows which call's text a line break fell
// before or inside.
const std::string a(size_t n) { return std::string(n, 'a'); }
const std::string b(size_t n) { return std::string(n, 'b'); }

TEST(RedirectedScreen, Transcripts) {
  const std::string high = bytes_from(128, 255);
  const std::string quiet = "\x07\x0b\x0c\x1c\x1d\x1e\x1f";  // written, but take no column
  // Widths are chosen around column 80. After 69 characters, 23 more would reach 92, so a line end
  // comes first; after 57 they end exactly at 80, and only the next character wraps. A tab after 8
  // characters fills 16 columns, leaving room for 64. Zones are 14 wide: 52 characters and " 1 "
  // take 55 columns, so one blank reaches the zone start at 57.
  check_transcripts(
      "screen",
      {
          {"line end is CR LF", "line abc\nline \n", "abc\r\n\r\n"},
          {"bytes 10 and 13 become CR LF", "text a\\nb\\rc\n", "a\r\nb\r\nc"},
          {"79 and 80 characters", "line " + a(79) + "\nline " + b(80) + "\ntext X\n",
           a(79) + "\r\n" + b(80) + "\r\nX"},
          {"fit rule at column 70", "text " + a(69) + "\ntext " + b(23) + "\n",
           a(69) + "\r\n" + b(23)},
          {"fit rule at column 58; the next character wraps",
           "text " + a(57) + "\ntext " + b(23) + "\ntext Z\n", a(57) + b(23) + "\r\nZ"},
          {"100 characters wrap at 81", "text " + a(100) + "\n", a(80) + "\r\n" + a(20)},
          {"numbers and zones", "number 5 zone\nnumber 200 line\nnumber -7 none\n",
           " 5 " + std::string(11, ' ') + " 200 \r\n-7 "},
          {"zone from column 56 pads one blank", "text " + a(52) + "\nnumber 1 zone\ntext Q\n",
           a(52) + " 1  Q"},
          {"zone at column 57 makes a line end", "text " + a(53) + "\nnumber 1 zone\ntext Q\n",
           a(53) + " 1 \r\nQ"},
          {"a tab is byte 9 and moves to the next stop",
           "text \\tA\nline \ntext 1234567\\tB\nline \ntext 12345678\\tC\n",
           "\tA\r\n1234567\tB\r\n12345678\tC"},
          {"the fit rule counts the tab's columns",
           "text 12345678\\t\ntext " + b(64) + "\ntext Z\nline \ntext \\t\ntext " + b(73) + "\n",
           "12345678\t" + b(64) + "\r\nZ\r\n\t\r\n" + b(73)},
          {"control bytes are written and take no column",
           "text 1234567890" + escaped(quiet) + "\ntext " + a(70) + "\ntext Z\n",
           "1234567890" + quiet + a(70) + "\r\nZ"},
          {"ESC goes out as it is", "text \\e[31mX\n", "\x1b[31mX"},
          {"codes 128-255 unchanged, wrapped at 81", "text " + escaped(high) + "\n",
           high.substr(0, 80) + "\r\n" + high.substr(80)},
          {"the other printable controls unchanged",
           "text " + escaped(bytes_from(0, 27, {7, 9, 10, 11, 12, 13})) + "\n",
           bytes_from(0, 27, {7, 9, 10, 11, 12, 13})},
          {"clear, move and window act on the screen only",
           "text abc\nclear\nmove 5 1 -\nwindow 3 25\ntext d\nline e\n", "abcde\r\n"},
      });
}

TEST(RedirectedStream, Transcripts) {
  // All 256 values, NUL included, in one text call: far more than 80 bytes, so any inserted wrap
  // would show as well as any changed byte.
  const std::string all = bytes_from(0, 255);
  check_transcripts(
      "stream",
      {
          {"line end is CR LF", "line abc\nline \n", "abc\r\n\r\n"},
          {"every byte goes out unchanged, no wrap", "text " + escaped(all) + "\n", all},
          {"escape sequences unchanged", "text \\e[10H\\e[K\\e[A\n", "\x1b[10H\x1b[K\x1b[A"},
          {"no fit rule", "text " + a(70) + "\nline " + b(23) + "\n", a(70) + b(23) + "\r\n"},
          {"cells, colours and clearing write nothing", "line a\nat 3 3 31 zz\ncolour 15 1\n"
           "clear\nline b\n", "a\r\nb\r\n"},
      });
}

TEST(RedirectedScreen, KeysComeFromStandardInputUntilItEnds) {
  struct {
    std::string input;
    std::vector<std::string> keys;
  } cases[] = {
      {"xy", {"key 120", "key 121"}},
      {"\x1b[A", {"key 27", "key 91", "key 65"}},  // bytes, not decoded keys
      {"", {}},
  };
  for (auto& c : cases) {
    // The script asks for three keys before it marks and writes, so with fewer bytes of input a
    // key wait meets the end and neither later command runs.
    redirected_run run("screen", script({"key", "key", "key", "mark never", "line never"}),
                       c.input);
    // Running out of input counts as a normal end, so the status is 0 in every case.
    EXPECT_EQ(run.result.status, 0);
    EXPECT_EQ(run.logged("key"), c.keys);
    // Three keys were there to read only in the second case; else the end of input ended it.
    bool went_on = c.keys.size() == 3;
    EXPECT_EQ(run.result.out, went_on ? "never\r\n" : "");
    EXPECT_EQ(run.logged("mark").size(), went_on ? 1u : 0u);
  }
}

TEST(RedirectedStream, PauseWithoutATerminalRunsItsTime) {
  // The unread "abc" must not cut the pause short.
  redirected_run run("stream", "pause 1\n", "abc");
  EXPECT_EQ(run.result.status, 0);
  // With a tick of about 54.9 ms, the bounds are roughly 928 and 1044 ms. A missing log field
  // reads as -1 and fails here.
  EXPECT_GE(e2e::field_of(run.log, "pause", "us"), int64_t(16.9 * e2e::tick_ms * 1000));
  EXPECT_LT(e2e::field_of(run.log, "pause", "us"), int64_t(19 * e2e::tick_ms * 1000));
}

}  // namespace
