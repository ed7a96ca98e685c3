// The screen console on a terminal: condriver in a pty, the screen read back by libvterm.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <tuple>

#include "e2e_driver.h"

namespace {

using e2e::pty_run;
using e2e::at_column;
using e2e::script;

// Labels every row with its number (R1 ... R25) before the case's own calls.
std::string fill_rows() {
  std::string s;
  for (int r = 1; r <= 25; ++r) s += "move " + std::to_string(r) + " 1 -\ntext R" + std::to_string(r) + "\n";
  return s;
}

std::map<int, std::string> labelled(int from, int to, int shift = 0) {
  std::map<int, std::string> m;
  for (int r = from; r <= to; ++r) m[r] = "R" + std::to_string(r + shift);
  return m;
}

std::map<int, std::string> merged(std::map<int, std::string> a,
                                  const std::map<int, std::string>& b) {
  for (auto& [k, v] : b) a[k] = v;
  return a;
}

struct layout_case {
  const char* name;
  std::string script;
  std::map<int, std::string> rows;  // every row not named here must be blank
  int cursor_row, cursor_column;
};

void check_layout(const layout_case& c) {
  SCOPED_TRACE(c.name);
  pty_run run("screen", c.script);
  if (!run.finish()) return;
  EXPECT_EQ(run.session.exit_status(), 0);
  for (int r = 1; r <= 25; ++r) {
    auto it = c.rows.find(r);
    EXPECT_EQ(run.session.row_text(r), it == c.rows.end() ? "" : it->second) << "row " << r;
  }
  EXPECT_EQ(run.session.cursor_row(), c.cursor_row);
  EXPECT_EQ(run.session.cursor_column(), c.cursor_column);
  EXPECT_TRUE(run.logged("unknown").empty());
}

TEST(ScreenOnPty, WindowClearingAndScrolling) {
  const layout_case cases[] = {
      {"clear before any window blanks all 25 rows", fill_rows() + "clear\ntext X\n",
       {{1, "X"}}, 1, 2},
      {"clear in window 3-25 keeps rows 1 and 2", fill_rows() + "window 3 25\nclear\ntext X\n",
       {{1, "R1"}, {2, "R2"}, {3, "X"}}, 3, 2},
      {"window 3-25 puts the cursor at row 3", fill_rows() + "window 3 25\ntext X\n",
       merged(labelled(1, 25), {{3, "X3"}}), 3, 2},
      {"line end on row 25 scrolls rows 3-25 only",
       fill_rows() + "window 3 25\nmove 25 1 -\nline\ntext X\n",
       merged(merged({{1, "R1"}, {2, "R2"}}, labelled(3, 24, 1)), {{25, "X"}}), 25, 2},
      {"line end on row 25 below window 1-24 scrolls rows 1-24",
       fill_rows() + "move 25 1 -\nline\ntext X\n",
       merged(labelled(1, 23, 1), {{24, "X"}, {25, "R25"}}), 24, 2},
      {"line end on the bottom of window 3-10",
       fill_rows() + "window 3 10\nmove 10 1 -\ntext Y\nline\ntext X\n",
       merged(merged(labelled(1, 25), labelled(3, 8, 1)), {{9, "Y10"}, {10, "X"}}), 10, 2},
      {"control 12 blanks the window but not row 25 outside it", fill_rows() + "text \\x0C2\n",
       {{1, "2"}, {25, "R25"}}, 1, 2},
      {"move refused keeps the cursor; row 25 allowed",
       "window 3 25\nmove 2 5 -\ntext A\nmove 25 10 -\ntext B\n",
       {{3, "A"}, {25, at_column(10, "B")}}, 25, 11},
  };
  for (auto& c : cases) check_layout(c);
}

TEST(ScreenOnPty, FullRowsWrapAndTheFitRule) {
  const std::string a79(79, 'a'), b80(80, 'b'), c23(23, 'c'), d100(100, 'd');
  const layout_case cases[] = {
      {"79 and 80 characters each advance one row",
       "line " + a79 + "\nline " + b80 + "\ntext X\n", {{1, a79}, {2, b80}, {3, "X"}}, 3, 2},
      {"23 characters at column 70 go to the next row", "move 5 70 -\ntext " + c23 + "\n",
       {{6, c23}}, 6, 24},
      {"23 characters at column 58 end in column 80; the next character wraps",
       "move 5 58 -\ntext " + c23 + "\ntext Z\n", {{5, at_column(58, c23)}, {6, "Z"}}, 6, 2},
      {"100 characters wrap after column 80", "text " + d100 + "\n",
       {{1, d100.substr(0, 80)}, {2, d100.substr(0, 20)}}, 2, 21},
      {"an empty item never makes a line end", "move 5 80 -\ntext Q\ntext \nline \ntext W\n",
       {{5, at_column(80, "Q")}, {6, "W"}}, 6, 2},
      {"a full row shows the cursor in column 80", "text " + b80 + "\n", {{1, b80}}, 1, 80},
  };
  for (auto& c : cases) check_layout(c);
}

TEST(ScreenOnPty, NumbersZonesTabsAndControlBytes) {
  const layout_case cases[] = {
      {"5 zone, 200 line, -7 none", "number 5 zone\nnumber 200 line\nnumber -7 none\n",
       {{1, " 5" + std::string(13, ' ') + "200"}, {2, "-7"}}, 2, 4},
      {"zone leaving the cursor at 56 pads to 57", "move 4 53 -\nnumber 1 zone\ntext Q\n",
       {{4, at_column(53, " 1  Q")}}, 4, 58},
      {"zone leaving the cursor at 57 makes a line end", "move 4 54 -\nnumber 1 zone\ntext Q\n",
       {{4, at_column(54, " 1")}, {5, "Q"}}, 5, 2},
      {"zero, a negative and the smallest number",
       "number 0 none\nnumber -12 none\nnumber -2147483648 none\n",
       {{1, " 0 -12 -2147483648"}}, 1, 20},
      {"tabs at columns 1, 8 and 9",
       "text \\tA\nmove 2 8 -\ntext \\tB\nmove 3 9 -\ntext \\tC\n",
       {{1, at_column(9, "A")}, {2, at_column(9, "B")}, {3, at_column(17, "C")}}, 3, 18},
      {"CR and LF are line ends; the bell writes nothing", "text a\\rb\\nc\\x07d\n",
       {{1, "a"}, {2, "b"}, {3, "cd"}}, 3, 3},
      {"11 goes to the window's top row", "move 5 10 -\ntext A\\x0BB\n",
       {{1, "B"}, {5, at_column(10, "A")}}, 1, 2},
      {"28 from column 80 goes to the next row", "move 5 80 -\ntext \\x1C\ntext X\n",
       {{6, "X"}}, 6, 2},
      {"the fit rule counts control bytes", "move 5 80 -\ntext \\x1CX\n", {{6, " X"}}, 6, 3},
      {"29 from column 1 goes to column 80 above", "move 5 1 -\ntext \\x1DX\n",
       {{4, at_column(80, "X")}}, 4, 80},
      {"30 stops at the window's top; 31 at its bottom without scrolling",
       "window 3 24\ntext \\x1EX\nmove 24 5 -\ntext \\x1FZ\n",
       {{3, "X"}, {24, at_column(5, "Z")}}, 24, 6},
      {"ESC is shown as a symbol and what follows as text", "text A\\e[31mB\\e[2J\n",
       {{1, "A←[31mB←[2J"}}, 1, 12},
  };
  for (auto& c : cases) check_layout(c);
}

TEST(ScreenOnPty, RefusedArgumentsAreErrorFive) {
  // Line numbers of the calls that must fail; every other call succeeds.
  const std::string s = script({
      "colour 32 -",        // 1
      "colour - 16",        // 2
      "colour 31 15",       // 3 allowed
      "colour 7 0",         // 4
      "move 26 1 -",        // 5
      "move - 81 -",        // 6
      "move - 0 -",         // 7
      "move - - 2",         // 8
      "window 0 5",         // 9
      "window 5 4",         // 10
      "window 3 26",        // 11
      "window 3 25",        // 12 allowed
      "move 2 1 -",         // 13
      "move 25 1 -",        // 14 allowed
      "move 3 80 1",        // 15 allowed
      "tone 20 1",          // 16
      "tone 36 1",          // 17
      "tone 32768 1",       // 18
      "tone 100 -1",        // 19
      "tone 100 65535.6",   // 20
      "tone 37 0",          // 21 allowed
      "tone 0 0",           // 22 allowed
      "text X",             // 23: at row 3, column 80 where line 15 put the cursor
  });
  pty_run run("screen", s);
  ASSERT_TRUE(run.finish());
  std::vector<std::string> expected;
  for (int line : {1, 2, 5, 6, 7, 8, 9, 10, 11, 13, 16, 17, 18, 19, 20})
    expected.push_back("failure 5 at " + std::to_string(line));
  EXPECT_EQ(run.logged("failure"), expected);
  EXPECT_EQ(run.session.row_text(3), at_column(80, "X"));
  // A refused colour changed nothing: X is in the normal colours.
  EXPECT_EQ(run.session.cell(3, 80).foreground, -1);
  EXPECT_EQ(run.session.cell(3, 80).background, -1);
}

TEST(ScreenOnPty, EveryCodeShowsItsSymbol) {
  // The bytes that have no control meaning in screen output, 64 to a row from row 1.
  std::vector<int> codes;
  for (int c = 0; c < 256; ++c)
    if (c != 7 && c != 9 && c != 10 && c != 11 && c != 12 && c != 13 && !(c >= 28 && c <= 31))
      codes.push_back(c);
  std::string s;
  for (size_t i = 0; i < codes.size(); i += 64) {
    s += "move " + std::to_string(i / 64 + 1) + " 1 -\ntext ";
    for (size_t j = i; j < std::min(codes.size(), i + 64); ++j) s += e2e::hex_escape(codes[j]);
    s += "\n";
  }
  pty_run run("screen", s);
  ASSERT_TRUE(run.finish());
  for (size_t i = 0; i < codes.size(); ++i) {
    int code = codes[i];
    auto cell = run.session.cell(int(i / 64) + 1, int(i % 64) + 1);
    if (code == 0 || code == 32 || code == 255)
      EXPECT_TRUE(e2e::blank_symbol(cell.symbol)) << "code " << code << ": " << cell.symbol;
    else
      EXPECT_EQ(cell.symbol, e2e::cp437_symbols[code]) << "code " << code;
  }
}

TEST(ScreenOnPty, ClearingAndScrollingUseTheCurrentColours) {
  pty_run run("screen", script({"colour 15 1", "clear", "colour 0 4", "move 24 1 -", "line"}));
  ASSERT_TRUE(run.finish());
  for (auto [r, c, bg] : {std::tuple{1, 1, 4}, {12, 40, 4}, {23, 80, 4}, {25, 80, 4},
                          {24, 1, 1}, {24, 80, 1}}) {
    EXPECT_EQ(run.session.cell(r, c).background, bg) << "row " << r << " column " << c;
  }
}

TEST(ScreenOnPty, ColoursOfText) {
  pty_run run("screen", script({"colour 1 -", "text A", "colour 4 -", "text B", "colour 14 1",
                                "text C", "colour 31 2", "text D", "colour 7 0", "text E",
                                "colour 17 7", "text F", "colour 15 9", "text G"}));
  ASSERT_TRUE(run.finish());
  struct {
    int column;
    const char* symbol;
    int fg, bg;
    bool blink;
  } expected[] = {
      {1, "A", 4, -1, false},  // PC blue is ANSI blue
      {2, "B", 1, -1, false},  // PC red is ANSI red
      {3, "C", 11, 4, false},  // yellow on blue
      {4, "D", 15, 2, true},   // 31: white, blinking, on green
      {5, "E", -1, -1, false}, // attribute 7: the terminal's own colours
      {6, "F", 4, 7, true},    // 17: blue, blinking, on light grey
      {7, "G", 15, 4, false},  // background 9 is 1: bit 3 is not part of the attribute
  };
  for (auto& e : expected) {
    auto c = run.session.cell(1, e.column);
    EXPECT_EQ(c.symbol, e.symbol);
    EXPECT_EQ(c.foreground, e.fg) << e.symbol;
    // A black background under a colour other than 7 may come as SGR 40 or as the default.
    if (e.bg != -1 || std::string(e.symbol) == "E") {
      EXPECT_EQ(c.background, e.bg) << e.symbol;
    }
    EXPECT_EQ(c.blink, e.blink) << e.symbol;
    EXPECT_FALSE(c.bold) << e.symbol << ": bright colours are not made with bold";
  }
}

TEST(ScreenOnPty, CursorVisibilityAndShape) {
  pty_run run("screen", script({"text ab", "mark hidden", "await seen-hidden", "move - - 1",
                                "mark shown", "key"}));
  ASSERT_TRUE(e2e::wait_logged(run.log, "mark hidden"));
  run.session.wait_settled(50);
  EXPECT_FALSE(run.session.cursor_visible()) << "hidden from the start";
  run.go("seen-hidden");
  ASSERT_TRUE(e2e::wait_logged(run.log, "mark shown"));
  run.session.wait_settled(50);
  EXPECT_TRUE(run.session.cursor_visible());
  EXPECT_EQ(run.session.cursor_shape(), twtest::cursor_look::underline);
  EXPECT_EQ(run.session.cursor_row(), 1);
  EXPECT_EQ(run.session.cursor_column(), 3);
  run.session.send("k");
  ASSERT_TRUE(run.finish());
}

TEST(ScreenOnPty, KeysBecomeCharacterCodes) {
  struct {
    std::string bytes;
    std::vector<int> codes;
  } keys[] = {
      {"\x1b[A", {0}},     {"\x1bOB", {0}},   {"\x1b[1;5C", {0}}, {"\x1b[3~", {0}},
      {"\x1bOP", {0}},     {"\x1b[15~", {0}}, {"\x1b[24~", {0}},  {"\x1b[H", {0}},
      {"\x1b" "c", {0}},   {"\x1b", {27}},    {"\x7f", {8}},      {"\x08", {8}},
      {"\r", {13}},        {"\t", {9}},       {"\x01", {1}},      {"\xC3\xA9", {130}},
      {"\xE2\x96\x91", {176}},  // light shade
      {"\x1b[99;99X" "q", {113}},  // an unknown sequence is consumed whole
      {"az", {97, 122}},
  };
  std::string s;
  std::vector<std::string> expected;
  for (auto& k : keys)
    for (int c : k.codes) {
      s += "key\n";
      expected.push_back("key " + std::to_string(c));
    }
  s += "mark split\nkey\nkey\n";
  expected.push_back("key 0");
  expected.push_back("key 120");
  pty_run run("screen", s);
  ASSERT_TRUE(e2e::wait_logged(run.log, "start"));
  // Each key once the one before has been read (a lone Esc is decided after its wait), so that
  // no two arrive together however late the program gets the processor.
  size_t read = 0;
  for (auto& k : keys) {
    run.session.send(k.bytes);
    read += k.codes.size();
    ASSERT_TRUE(e2e::wait_logged_count(run.log, "key ", read)) << k.bytes;
  }
  // An arrow key split across two writes is still one key: the rest comes once the program has
  // read the first part and waits for more.
  ASSERT_TRUE(e2e::wait_logged(run.log, "mark split"));
  run.session.send("\x1b[");
  for (int i = 0; i < 5000 && run.session.pending_input() != 0; ++i) run.session.pause_ms(1);
  ASSERT_TRUE(run.session.wait_blocked_in_poll());
  run.session.send("A");
  ASSERT_TRUE(e2e::wait_logged_count(run.log, "key ", read + 1));
  run.session.send("x");
  ASSERT_TRUE(run.finish());
  EXPECT_EQ(run.logged("key"), expected);
}

TEST(ScreenOnPty, KeyDuringAPauseEndsItAndIsReadNext) {
  pty_run run("screen", script({"mark ready", "pause 2", "key", "key"}));
  ASSERT_TRUE(e2e::wait_logged(run.log, "mark ready"));
  ASSERT_TRUE(run.session.wait_blocked_in_poll());  // in the pause
  run.session.send("x");
  ASSERT_TRUE(e2e::wait_logged(run.log, "key"));
  run.session.send("y");
  ASSERT_TRUE(run.finish());
  // Shorter than the whole pause (35 or 36 ticks).
  EXPECT_LT(e2e::field_of(run.log, "pause", "us"), int64_t(33 * e2e::tick_ms * 1000));
  EXPECT_EQ(run.logged("key"), (std::vector<std::string>{"key 120", "key 121"}));
}

// Also a lone Esc, which is still being decided when the pause begins.
TEST(ScreenOnPty, KeysTypedBeforeAPauseDoNotEndIt) {
  for (auto [typed, key] : {std::pair{"a", "key 97"}, {"\x1b", "key 27"}}) {
    SCOPED_TRACE(key);
    pty_run run("screen", script({"mark ready", "typed 1", "pause 1", "key"}));
    ASSERT_TRUE(e2e::wait_logged(run.log, "mark ready"));
    run.session.send(typed);  // the pause begins once it waits unread
    ASSERT_TRUE(run.finish());
    EXPECT_GE(e2e::field_of(run.log, "pause", "us"), int64_t(17.5 * e2e::tick_ms * 1000));
    EXPECT_EQ(run.logged("key"), std::vector<std::string>{key});
  }
}

TEST(ScreenOnPty, PauseOfThreeSecondsLasts55Ticks) {
  pty_run run("screen", script({"pause 3"}));
  ASSERT_TRUE(run.finish());
  auto us = e2e::field_of(run.log, "pause", "us");
  EXPECT_GE(us, int64_t(54.5 * e2e::tick_ms * 1000));
  EXPECT_LT(us, int64_t(57 * e2e::tick_ms * 1000));
}

TEST(ScreenOnPty, CtrlBreakDuringAKeyWait) {
  struct {
    const char* name;
    std::string script;
    bool by_signal;
    std::string row1;
  } cases[] = {
      {"Ctrl-C typed", script({"text Hi", "mark ready", "key", "text after"}), false, "Hi*Break*"},
      {"SIGINT sent", script({"text Hi", "mark ready", "key", "text after"}), true, "Hi*Break*"},
      {"Ctrl-C during a pause takes effect at the next key wait",
       script({"mark ready", "pause 5", "mark after", "text more", "key", "text after"}), false,
       "more*Break*"},
      {"Ctrl-C while a tone waits for the one before",
       script({"tone 440 40", "mark ready", "tone 440 40", "text after"}), false, "*Break*"},
      {"Ctrl-C during a pause takes effect at the next wait for a tone",
       script({"mark ready", "pause 5", "tone 440 65535", "text more", "tone 440 1",
               "text after"}),
       false, "more*Break*"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    pty_run run("screen", c.script);
    ASSERT_TRUE(e2e::wait_logged(run.log, "mark ready"));
    run.session.pause_ms(150);
    if (c.by_signal)
      run.session.signal(SIGINT);
    else
      run.session.send("\x03");
    if (!run.finish()) continue;
    EXPECT_EQ(run.session.exit_status(), 0);
    EXPECT_EQ(run.session.row_text(1), c.row1);
    EXPECT_EQ(run.session.row_text(2), "Fatal error! Returning to DOS..");
    EXPECT_EQ(run.session.cursor_row(), 3);
    EXPECT_EQ(run.session.screen_text().find("after"), std::string::npos);
    EXPECT_TRUE(twtest::same_settings(run.session.termios_before(), run.session.termios_now()));
    EXPECT_LT(e2e::field_of(run.log, "pause", "us"), 2'000'000);  // -1 when there was none
  }
}

TEST(CommandTail, ArgumentsJoinedByBlanks) {
  struct {
    const char* kind;
    std::vector<std::string> args;
    std::string tail;
  } cases[] = {
      {"screen", {" ", "arcm1 "}, "ARCM1 "},   // typed tail "  arcm1 "
      {"screen", {"", "\tab"}, "\\x09AB"},      // blanks skipped, a tab is not
      {"screen", {}, ""},
      {"screen", {std::string(200, 'q')}, std::string(200, 'Q')},
      {"stream", {"", "\t1", "hi"}, "1 hi"},     // typed tail " \t1 hi"
      {"stream", {"Mixed", "Case "}, "Mixed Case "},
  };
  for (auto& c : cases) {
    pty_run run(c.kind, "tail\n", c.args);
    ASSERT_TRUE(run.finish());
    EXPECT_EQ(run.logged("tail"), std::vector<std::string>{"tail [" + c.tail + "]"})
        << c.kind << " with " << c.args.size() << " arguments";
  }
}

}  // namespace

namespace {

// What the terminal showed before stays, and output begins at the cursor the terminal had.
TEST(ScreenOnPty, StartsAtTheTerminalsCursorWithoutClearing) {
  for (const char* kind : {"screen", "stream"}) {
    SCOPED_TRACE(kind);
    e2e::scratch files;
    auto o = e2e::driver_options(kind, "text X\n",
                                 files.path("log"));
    o.args.insert(o.args.begin(), {"-c", "printf 'one\\ntwo\\nabc'; exec \"$0\" \"$@\"", CONDRIVER});
    twtest::pty_session s("/bin/sh", o);
    ASSERT_TRUE(s.wait_exit());
    EXPECT_EQ(s.row_text(1), "one");
    EXPECT_EQ(s.row_text(2), "two");
    EXPECT_EQ(s.row_text(3), "abcX");
  }
}

// Keys and the screen work whatever the terminal type says, known to terminfo or not.
TEST(ScreenOnPty, WorksUnderOtherTerminalTypes) {
  for (const char* term : {"linux", "screen", "tmux-256color", "vt100", "rxvt", "no-such-term"}) {
    SCOPED_TRACE(term);
    pty_run run("screen", script({"colour 14 1", "text Hello", "mark ready", "key", "key", "key"}),
                {}, {{"TERM", term}});
    ASSERT_TRUE(e2e::wait_logged(run.log, "mark ready"));
    run.session.send("\x1b[A");
    run.session.pause_ms(80);
    run.session.send("\x1bOH");  // Home as an application-mode terminal sends it
    run.session.pause_ms(80);
    run.session.send("z");
    ASSERT_TRUE(run.finish());
    EXPECT_EQ(run.logged("key"), (std::vector<std::string>{"key 0", "key 0", "key 122"}));
    EXPECT_EQ(run.session.row_text(1), "Hello");
    EXPECT_TRUE(twtest::same_settings(run.session.termios_before(), run.session.termios_now()));
  }
}

}  // namespace

namespace {

// On a terminal larger than 80 x 25 the screen is the top-left corner: scrolling the window moves
// its rows only, and the terminal's rows below 25 keep what they show.
TEST(ScreenOnPty, LargerTerminalKeepsTheRowsBelow) {
  e2e::scratch files;
  std::string log = files.path("log");
  auto o = e2e::driver_options(
      "screen", fill_rows() + "move 24 1 -\nline\nwindow 3 25\nmove 25 1 -\nline\ntext X\n", log);
  o.rows = 30;
  o.columns = 100;
  o.args.insert(o.args.begin(),
                {"-c", "printf '\\033[26;1HK26\\033[30;1HK30\\033[1;1H'; exec \"$0\" \"$@\"",
                 CONDRIVER});
  twtest::pty_session s("/bin/sh", o);
  ASSERT_TRUE(s.wait_exit());
  EXPECT_EQ(s.row_text(1), "R2");   // the first line end scrolled rows 1-24
  EXPECT_EQ(s.row_text(2), "R3");   // outside window 3-25 from then on
  EXPECT_EQ(s.row_text(3), "R5");
  EXPECT_EQ(s.row_text(23), "");    // row 24 blanked by the first scroll, moved up by the second
  EXPECT_EQ(s.row_text(24), "R25");
  EXPECT_EQ(s.row_text(25), "X");
  EXPECT_EQ(s.row_text(26), "K26");
  EXPECT_EQ(s.row_text(30), "K30");
}

// Started on a terminal too small for the screen, the program goes on, and once the terminal is
// large enough it shows every row.
TEST(ScreenOnPty, SmallTerminalThenResizeShowsTheWholeScreen) {
  e2e::scratch files;
  std::string log = files.path("log");
  auto o = e2e::driver_options(
      "screen", script({"move 25 70 -", "text BOTTOM", "move 1 1 -", "text TOP", "mark ready",
                        "key"}),
      log);
  o.rows = 20;
  o.columns = 60;
  twtest::pty_session s(CONDRIVER, o);
  ASSERT_TRUE(e2e::wait_logged(log, "mark ready"));
  s.wait_settled(100);
  s.resize(25, 80);
  EXPECT_TRUE(s.wait_for_text("BOTTOM", 3000)) << s.screen_text();
  s.wait_settled(100);
  EXPECT_EQ(s.row_text(25), std::string(69, ' ') + "BOTTOM");
  EXPECT_EQ(s.row_text(1), "TOP");
  s.send("q");
  ASSERT_TRUE(s.wait_exit());
  EXPECT_EQ(s.exit_status(), 0);
}

// With standard output redirected and the keyboard still the terminal, Ctrl-Break writes
// "*Break*" and no fatal-error text (that needs both to be the console).
TEST(ScreenOnPty, CtrlBreakWithOutputRedirected) {
  e2e::scratch files;
  std::string log = files.path("log"), out = files.path("out");
  auto o = e2e::driver_options("screen", script({"text Hi", "mark ready", "key", "text after"}),
                               log);
  o.env["OUT"] = out;
  o.args.insert(o.args.begin(), {"-c", "exec \"$0\" \"$@\" >\"$OUT\"", CONDRIVER});
  twtest::pty_session s("/bin/sh", o);
  ASSERT_TRUE(e2e::wait_logged(log, "mark ready"));
  s.pause_ms(100);
  s.send("\x03");
  ASSERT_TRUE(s.wait_exit());
  EXPECT_EQ(s.exit_status(), 0);
  EXPECT_EQ(e2e::read_file(out), "Hi*Break*");
  EXPECT_TRUE(twtest::same_settings(s.termios_before(), s.termios_now()));
}

}  // namespace

namespace {

// ESC and "[A" 150 ms apart: by default the Esc key and two characters; with ESCDELAY=300 (the
// terminal ecosystem's setting, in milliseconds) one arrow key.
TEST(ScreenOnPty, EscDelayDecidesALoneEsc) {
  struct {
    std::map<std::string, std::string> env;
    std::vector<std::string> keys;
  } cases[] = {
      {{}, {"key 27", "key 91", "key 65", "key 122"}},
      {{{"ESCDELAY", "300"}}, {"key 0", "key 122"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.env.empty() ? "default" : "ESCDELAY=300");
    pty_run run("screen", script({"mark ready", "key", "key", "key", "key"}), {}, c.env);
    ASSERT_TRUE(e2e::wait_logged(run.log, "mark ready"));
    run.session.send("\x1b");
    run.session.pause_ms(150);
    run.session.send("[A");
    run.session.pause_ms(400);
    run.session.send("zzzz");
    ASSERT_TRUE(run.finish());
    auto keys = run.logged("key");
    keys.resize(c.keys.size());
    EXPECT_EQ(keys, c.keys);
  }
}

}  // namespace

namespace {

// Where the locale's character set is not UTF-8, no UTF-8 (nor any byte above 127, which such a
// terminal would take for its own character set) reaches it; each code still takes one cell.
TEST(ScreenOnPty, NonUtf8LocaleGetsPlainBytes) {
  for (const char* kind : {"screen", "stream"}) {
    SCOPED_TRACE(kind);
    pty_run run(kind, "text \\x01\\xB0\\xC9\\x82\\xFE!\n", {}, {{"LANG", "C"}, {"LC_ALL", "C"}});
    ASSERT_TRUE(run.finish());
    const std::string& out = run.session.output();
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](char c) { return uint8_t(c) < 0x80; }));
    EXPECT_EQ(run.session.cell(1, 6).symbol, "!");
  }
}

}  // namespace

namespace {

// A script of calls chosen from a fixed seed: texts of letters and any bytes (controls, ESC and
// the cursor sequences the stream console obeys among them), lines, numbers, windows, cursor
// moves, colours, clearing and cells put directly, as the console kind has them.
std::string seeded_script(unsigned seed, bool screen) {
  std::mt19937 rng(seed);
  const char* const sequences[] = {"\\e[K", "\\e[A", "\\e[0H", "\\e[12H", "\\e[25H"};
  std::string s;
  for (int call = 0; call < 60; ++call) {
    const unsigned op = rng() % 10;
    if (op < 4 || op == 9) {
      std::string t;
      for (unsigned n = rng() % 120; n > 0; --n) {
        if (!screen && rng() % 15 == 0) {
          t += sequences[rng() % 5];
          continue;
        }
        const unsigned b = rng() % 3 == 0 ? rng() % 256 : 'a' + rng() % 26;
        t += e2e::hex_escape(int(b));
      }
      s += (op == 9 ? "line " : "text ") + t + "\n";
    } else if (op == 4 && screen) {
      const unsigned top = 1 + rng() % 25, bottom = top + rng() % (26 - top);
      s += "window " + std::to_string(top) + " " + std::to_string(bottom) + "\n";
    } else if (op == 5 && screen) {
      s += "move " + std::to_string(1 + rng() % 25) + " " + std::to_string(1 + rng() % 80) +
           " -\n";
    } else if (op == 6) {
      s += "colour " + std::to_string(rng() % 32) + " " + std::to_string(rng() % 16) + "\n";
    } else if (op == 7) {
      s += "clear\n";
    } else if (screen) {
      s += "number " + std::to_string(int(rng() % 200001) - 100000) +
           (rng() % 2 ? " zone\n" : " line\n");
    } else {
      s += "at " + std::to_string(1 + rng() % 25) + " " + std::to_string(1 + rng() % 80) + " " +
           std::to_string(rng() % 256) + " XYZ" + e2e::hex_escape(int(rng() % 256)) + "\n";
    }
  }
  return s;
}

// The terminal shows what the console's screen model holds, cell by cell (symbol and colours),
// after many calls that scroll, clear and overwrite: the renderer sends every change and only
// the changes. The part of the model that fits is compared on smaller and larger terminals; on
// a terminal of fewer rows that part is a band of whole rows holding the cursor's row.
TEST(ScreenOnPty, TerminalShowsTheModelAfterSeededScripts) {
  auto ansi = [](int pc) { return (pc & ~5) | ((pc & 1) << 2) | ((pc & 4) >> 2); };
  for (const char* kind : {"screen", "stream"})
    for (auto [rows, columns] : {std::pair{25, 80}, {20, 60}, {30, 100}})
      for (unsigned seed = 1; seed <= 4; ++seed) {
        SCOPED_TRACE(std::string(kind) + " " + std::to_string(rows) + "x" +
                     std::to_string(columns) + " seed " + std::to_string(seed));
        e2e::scratch files;
        std::string s = seeded_script(seed, std::string(kind) == "screen");
        for (int r = 1; r <= 25; ++r)
          for (int c = 1; c <= 80; ++c)
            s += "cell " + std::to_string(r) + " " + std::to_string(c) + "\n";
        s += "cursor\nmark done\nawait judged\n";
        std::ofstream(files.path("script")) << s;
        auto o = e2e::driver_options(kind, "", files.path("log"));
        o.env.erase("CONDRIVER_SCRIPT");
        o.env["CONDRIVER_SCRIPT_FILE"] = files.path("script");
        o.rows = rows;
        o.columns = columns;
        twtest::pty_session session(CONDRIVER, o);
        // Judged before the end: on a small terminal the closing size note scrolls the screen.
        ASSERT_TRUE(e2e::wait_logged(files.path("log"), "mark done", 20000));
        session.wait_settled(100);
        int cursor_row = 0, cursor_column = 0;
        const auto cursor = e2e::logged(files.path("log"), "cursor ");
        ASSERT_EQ(cursor.size(), 1u);
        ASSERT_EQ(std::sscanf(cursor[0].c_str(), "cursor %d %d", &cursor_row, &cursor_column), 2);
        const int hidden = cursor_row - session.cursor_row();
        ASSERT_GE(hidden, 0);
        ASSERT_LE(hidden, std::max(0, 25 - rows));
        int wrong = 0;
        for (auto& l : e2e::log_lines(files.path("log"))) {
          int r, c, ch, a;
          if (std::sscanf(l.c_str(), "cell %d %d %d %d", &r, &c, &ch, &a) != 4) continue;
          if (r <= hidden || r > hidden + rows || c > columns) continue;
          const auto cell = session.cell(r - hidden, c);
          const bool blank = ch == 0 || ch == 32 || ch == 255;
          const bool symbol =
              blank ? e2e::blank_symbol(cell.symbol) : cell.symbol == e2e::cp437_symbols[ch];
          const int fg = a & 15, bg = (a >> 4) & 7;
          const bool normal = (a & 0x7F) == 7;
          const int want_fg = normal ? -1 : fg < 8 ? ansi(fg) : 8 + ansi(fg - 8);
          const int want_bg = normal ? -1 : ansi(bg);
          // A black background may come as the terminal's default; a blank shows no foreground.
          const bool background =
              cell.background == want_bg || (want_bg == 0 && cell.background == -1);
          const bool foreground =
              blank || (cell.foreground == want_fg && cell.blink == bool(a & 0x80));
          if (!(symbol && background && foreground) && wrong++ < 3)
            ADD_FAILURE() << "row " << r << " column " << c << ": model " << ch << "/" << a
                          << ", terminal '" << cell.symbol << "' " << cell.foreground << "/"
                          << cell.background;
        }
        EXPECT_EQ(wrong, 0);
        std::ofstream(files.path("judged")) << "";
      }
}

}  // namespace
