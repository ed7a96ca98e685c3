// The stream console on a terminal: condriver in a pty, the screen read back by libvterm.
#include "e2e_driver.h"

namespace {

using e2e::pty_run;
using e2e::at_column;
using e2e::script;

// Rows 1-25 labelled L1 ... L25, with no line end after the last so nothing scrolls.
std::string fill_rows() {
  std::string s;
  // The first 24 rows end in CR LF, which takes the cursor down to row 25. A "line" there as well
  // would push L1 off the top.
  for (int r = 1; r <= 24; ++r) s += "line L" + std::to_string(r) + "\n";
  return s + "text L25\n";
}

// One table entry: a driver script and the whole screen it must leave, including where the cursor
// ends up. Rows and columns count from 1.
struct stream_case {
  const char* name;
  std::string script;
  std::map<int, std::string> rows;  // rows not named: "L<row>" when filled, else blank
  bool filled;
  int cursor_row, cursor_column;
};

TEST(StreamOnPty, DisplayShowsTheBytes) {
  // The cursor columns follow from the characters shown. The unobeyed sequences print as ten
  // symbols, leaving column 11, and 85 characters fill row 1 and put five on row 2, leaving column
  // 6. On filled rows an X written over "L2" gives "X2", which shows where the cursor had gone.
  const stream_case cases[] = {
      {"ESC [10H ESC [K blanks row 10", fill_rows() + "text \\e[10H\\e[K\n", {{10, ""}}, true,
       10, 1},
      {"ESC [0H is row 1; ESC [A stops at row 1", fill_rows() + "text \\e[0H\\e[AX\n",
       {{1, "X1"}}, true, 1, 2},
      {"ESC [A moves one row up", fill_rows() + "text \\e[3H\\e[AX\n", {{2, "X2"}}, true, 2, 2},
      {"ESC [K keeps what is left of the cursor", fill_rows() + "text \\e[7HL\\e[K\n",
       {{7, "L"}}, true, 7, 2},
      {"other sequences are shown, not obeyed", "text \\e[31mZ\\e[2J\n", {{1, "←[31mZ←[2J"}},
       false, 1, 11},
      {"control bytes other than CR, LF and BEL are symbols", "text \\x01\\x08\\x09\\x0C\\xB0\n",
       {{1, "☺◘○♀░"}}, false, 1, 6},
      {"CR LF, CR and the bell", "line abc\ntext xy\\rz\\x07\n", {{1, "abc"}, {2, "zy"}}, false,
       2, 2},
      {"85 characters wrap at column 80", "text " + std::string(85, 'x') + "\n",
       {{1, std::string(80, 'x')}, {2, "xxxxx"}}, false, 2, 6},
      {"a line feed on row 25 scrolls the whole screen",
       fill_rows() + "line \nline L26\n",
       [] {
         std::map<int, std::string> m;
         // Two line feeds happen on row 25: the empty "line" ends L25, and "line L26" ends itself.
         // The screen therefore moves up by two, so row 1 shows L3 and row 23 shows L25.
         for (int r = 1; r <= 23; ++r) m[r] = "L" + std::to_string(r + 2);
         m[24] = "L26";
         m[25] = "";
         return m;
       }(),
       true, 25, 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    pty_run run("stream", c.script);
    // Moves on to the next case, where an ASSERT would leave the test and skip the remaining ones.
    if (!run.finish()) continue;
    // Every row is compared, not just those the case names, so a stray write elsewhere on the
    // screen fails too.
    for (int r = 1; r <= 25; ++r) {
      auto it = c.rows.find(r);
      std::string expected = it != c.rows.end() ? it->second
                             : c.filled         ? "L" + std::to_string(r)
                                                : "";
      EXPECT_EQ(run.session.row_text(r), expected) << "row " << r;
    }
    EXPECT_EQ(run.session.cursor_row(), c.cursor_row);
    EXPECT_EQ(run.session.cursor_column(), c.cursor_column);
  }
}

TEST(StreamOnPty, BellRingsWithoutMovingTheCursor) {
  pty_run run("stream", script({"text ab", "beep", "text c"}));
  ASSERT_TRUE(run.finish());
  // A bell leaves no mark in any cell, so it is looked for in the raw output.
  EXPECT_NE(run.session.output().find('\x07'), std::string::npos);
  EXPECT_EQ(run.session.row_text(1), "abc");
}

// With standard output redirected the bell is still the terminal's: it sounds there, and the
// output gets only the texts.
TEST(StreamOnPty, BellRingsOnTheTerminalWithOutputRedirected) {
  e2e::scratch files;
  std::string log = files.path("log"), out = files.path("out");
  auto o = e2e::driver_options("stream", script({"line ab", "beep", "line c"}), log);
  o.env["OUT"] = out;
  // With sh -c the first argument after the command becomes $0, here the driver, and its own
  // arguments follow as "$@". The exec keeps it in the shell's process, so the exit status checked
  // below is the driver's.
  o.args.insert(o.args.begin(), {"-c", "exec \"$0\" \"$@\" >\"$OUT\"", CONDRIVER});
  twtest::pty_session s("/bin/sh", o);
  ASSERT_TRUE(s.wait_exit());
  EXPECT_EQ(s.exit_status(), 0);
  // The exact match also proves that no BEL byte went into the file.
  EXPECT_EQ(e2e::read_file(out), "ab\r\nc\r\n");
  EXPECT_NE(s.output().find('\x07'), std::string::npos) << "no bell on the terminal";
}

TEST(StreamOnPty, WriteAtPutsCellsAndLeavesTheCursor) {
  const std::string t64 = [] {
    std::string s;
    for (int i = 0; i < 64; ++i) s += char('A' + i % 26);
    return s;
  }();
  pty_run run("stream",
              script({"text hello", "at 24 8 31 " + t64, "at 10 75 78 ABCDEFGHIJ",
                      "at 25 78 112 1234567", "at 0 1 7 %%", "at 26 1 7 %%",
                      "at -30 -30 7 %%", "at 99999 99999 7 %%", "at 5 5 7 ",
                      "mark after", "text !"}));
  ASSERT_TRUE(run.finish());
  EXPECT_EQ(run.session.exit_status(), 0);
  // The mark is reached only if the calls with positions off the screen and the one with empty
  // text have returned.
  ASSERT_EQ(run.logged("mark"), std::vector<std::string>{"mark after"});
  EXPECT_EQ(run.session.row_text(24), at_column(8, t64));
  // The first, a middle and the last cell of the 64 characters, which fill columns 8 to 71.
  // Attribute 31 is 0x1F, white on PC blue. PC colours and terminal colours swap the red and blue
  // bits, so PC blue 1 is read back as 4.
  for (int col : {8, 40, 71}) {
    auto c = run.session.cell(24, col);
    EXPECT_EQ(c.foreground, 15) << col;
    EXPECT_EQ(c.background, 4) << col;  // PC blue
  }
  EXPECT_EQ(run.session.cell(24, 72).background, -1);
  // Past column 80 the text goes on at column 1 of the next row.
  EXPECT_EQ(run.session.row_text(10), at_column(75, "ABCDEF"));
  EXPECT_EQ(run.session.row_text(11).substr(0, 4), "GHIJ");
  EXPECT_EQ(run.session.cell(11, 1).foreground, 11);  // 78: yellow on red
  EXPECT_EQ(run.session.cell(11, 1).background, 1);
  // Row 25 ends the cells: nothing of "4567" appears anywhere, nor the texts placed outside.
  EXPECT_EQ(run.session.row_text(25), at_column(78, "123"));
  const std::string screen = run.session.screen_text();
  EXPECT_EQ(screen.find("4567"), std::string::npos) << screen;
  // No other text in the script has a percent sign, so a single one on the screen would come from
  // a call that should draw nothing.
  EXPECT_EQ(screen.find("%"), std::string::npos) << screen;
  // The cursor stayed after "hello", where the last text went on.
  EXPECT_EQ(run.session.row_text(1).substr(0, 6), "hello!");
}

TEST(StreamOnPty, EveryCodeShowsItsSymbolInWriteAt) {
  std::string text;
  // The codes are written as escapes because a raw line feed among them would end the script line.
  for (int c = 0; c < 256; ++c) text += e2e::hex_escape(c);
  pty_run run("stream", "at 2 1 7 " + text + "\n");
  ASSERT_TRUE(run.finish());
  for (int code = 0; code < 256; ++code) {
    // The text starts at row 2, column 1 and wraps every 80 codes: code 133 is at row 3, column
    // 54, and code 255 at row 5, column 16.
    auto cell = run.session.cell(2 + code / 80, 1 + code % 80);
    if (code == 0 || code == 32 || code == 255)
      EXPECT_TRUE(e2e::blank_symbol(cell.symbol)) << "code " << code << ": " << cell.symbol;
    else
      EXPECT_EQ(cell.symbol, e2e::cp437_symbols[code]) << "code " << code;
  }
}

TEST(StreamOnPty, ColourShowsOnlyAtTheNextClear) {
  // "await seen" holds the driver between the colour change and the clear until run.go, so the
  // screen can be examined before the clear changes it.
  pty_run run("stream", script({"text abc", "colour 15 1", "mark coloured", "await seen", "clear",
                                "mark cleared"}));
  ASSERT_TRUE(e2e::wait_logged(run.log, "mark coloured"));
  // The mark comes through the log and the text through the pty, so the log can be ahead of the
  // screen.
  run.session.wait_settled(50);
  EXPECT_EQ(run.session.row_text(1), "abc");
  EXPECT_EQ(run.session.cell(1, 1).background, -1);
  EXPECT_EQ(run.session.cell(1, 10).background, -1);
  run.go("seen");
  ASSERT_TRUE(run.finish());
  EXPECT_EQ(run.session.row_text(1), "");
  // Two opposite corners and the middle stand for the whole screen, none of them holding text any
  // more.
  for (auto [r, c] : {std::pair{1, 1}, {13, 40}, {25, 80}})
    EXPECT_EQ(run.session.cell(r, c).background, 4) << r << "," << c;
  EXPECT_EQ(run.session.cursor_row(), 1);
  EXPECT_EQ(run.session.cursor_column(), 1);
}

TEST(StreamOnPty, PauseDropsKeys) {
  pty_run run("stream", script({"mark ready", "typed 3", "pause 1", "mark typed-ahead",
                                "pause 3", "mark pressed", "keystroke"}));
  ASSERT_TRUE(e2e::wait_logged(run.log, "mark ready"));
  run.session.send("abc");  // typed before the pause: dropped, and the pause runs its time
  ASSERT_TRUE(e2e::wait_logged(run.log, "mark typed-ahead"));
  // The key must arrive while the pause is waiting. Sent earlier, it would count as typed ahead
  // and not shorten the pause.
  ASSERT_TRUE(run.session.wait_blocked_in_poll());  // in the second pause
  run.session.send("x");  // ends the second pause and is dropped
  ASSERT_TRUE(e2e::wait_logged(run.log, "mark pressed"));
  // Sent only after the second pause is over, so this key is the one the keystroke step must get.
  run.session.send("y");
  ASSERT_TRUE(run.finish());
  auto pauses = e2e::log_lines(run.log);
  std::vector<int64_t> us;
  for (auto& l : pauses)
    if (l.rfind("pause", 0) == 0) us.push_back(std::stoll(l.substr(l.find("us=") + 3)));
  ASSERT_EQ(us.size(), 2u);
  // One second counts 18 tick changes. The first may come right after the start, so the pause can
  // last little more than 17 ticks; the bound leaves a tenth of a tick spare.
  EXPECT_GE(us[0], int64_t(16.9 * e2e::tick_ms * 1000)) << "keys typed before do not shorten it";
  // Shorter than the whole pause (53 or 54 ticks).
  EXPECT_LT(us[1], int64_t(50 * e2e::tick_ms * 1000)) << "a key pressed during the pause ends it";
  auto keys = run.logged("keystroke");
  ASSERT_EQ(keys.size(), 1u);
  // 121 is 'y'. A key left over from the pauses would show up here as 97 for 'a' or 120 for 'x'.
  EXPECT_EQ(keys[0].substr(0, 14), "keystroke 121 ");
}

TEST(StreamOnPty, PauseOfTwoSecondsCounts36TickChanges) {
  pty_run run("stream", script({"pause 2"}));
  ASSERT_TRUE(run.finish());
  auto us = e2e::field_of(run.log, "pause", "us");
  // 36 changes span between 35 and 36 ticks, depending on where in a tick the pause starts. The
  // upper bound has more slack, for a late wake-up.
  EXPECT_GE(us, int64_t(34.9 * e2e::tick_ms * 1000));
  EXPECT_LT(us, int64_t(36.7 * e2e::tick_ms * 1000));
}

}  // namespace
