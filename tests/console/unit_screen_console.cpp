// The screen console's algorithms, run in-process: into the screen model (as on a terminal) and
// into a redirected standard output (byte for byte).
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "console.h"
#include "internal.h"
#include "screen.h"

namespace {

using tw::number_ending;

std::string row_text(int row) {
  std::string s;
  for (int c = 1; c <= 80; ++c) s += char(tw::screen::get_cell(row, c).character);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

int cursor_column() {
  int r, c;
  tw::screen::get_cursor(r, c);
  return c;
}
int cursor_row() {
  int r, c;
  tw::screen::get_cursor(r, c);
  return r;
}

// A console on a (model) terminal, cleared, with the reader's layout: rows 1-2 fixed, window 3-25.
void start_screen(const std::string& keys = "") {
  tw::start_in_process_console(tw::console_kind::screen, {}, keys, nullptr);
  tw::clear_window();
}

TEST(ScreenConsole, ClearBeforeAndAfterTextWindow) {
  start_screen();
  for (int r = 1; r <= 25; ++r) tw::screen::put_cell(r, 1, {'x', 7});
  tw::clear_window();
  for (int r = 1; r <= 25; ++r) EXPECT_EQ(row_text(r), "") << r;
  EXPECT_EQ(cursor_row(), 1);
  tw::write_line("banner");
  tw::write_line("stars");
  tw::set_text_window(3, 25);
  EXPECT_EQ(cursor_row(), 3);
  tw::write_line("in the window");
  tw::clear_window();
  EXPECT_EQ(row_text(1), "banner");
  EXPECT_EQ(row_text(2), "stars");
  EXPECT_EQ(row_text(3), "");
  EXPECT_EQ(cursor_row(), 3);
  EXPECT_EQ(cursor_column(), 1);
}

TEST(ScreenConsole, LineEndOnRow25ScrollsOnlyTheWindow) {
  start_screen();
  tw::write_line("banner");
  tw::set_text_window(3, 25);
  for (int i = 3; i <= 25; ++i) tw::write_text("line " + std::to_string(i) + (i < 25 ? "\r" : ""));
  EXPECT_EQ(row_text(25), "line 25");
  tw::set_colour(7, 1);
  tw::write_line("");
  EXPECT_EQ(row_text(1), "banner");
  EXPECT_EQ(row_text(3), "line 4");
  EXPECT_EQ(row_text(24), "line 25");
  EXPECT_EQ(row_text(25), "");
  EXPECT_EQ(tw::screen::get_cell(25, 40).attribute, 0x17);  // blanked in the current colours
  EXPECT_EQ(cursor_row(), 25);
}

TEST(ScreenConsole, RefusedArgumentsAreErrorFiveAndChangeNothing) {
  start_screen();
  tw::set_text_window(3, 25);
  EXPECT_THROW(tw::move_cursor(2, std::nullopt, std::nullopt), tw::console_failure);
  EXPECT_EQ(cursor_row(), 3);
  tw::move_cursor(25, 1, std::nullopt);
  EXPECT_EQ(cursor_row(), 25);
  try {
    tw::set_colour(32, std::nullopt);
    FAIL();
  } catch (const tw::console_failure& f) {
    EXPECT_EQ(f.code, 5);
  }
  EXPECT_THROW(tw::set_colour(std::nullopt, 16), tw::console_failure);
  EXPECT_THROW(tw::set_text_window(5, 4), tw::console_failure);
  EXPECT_THROW(tw::set_text_window(0, 4), tw::console_failure);
  EXPECT_THROW(tw::move_cursor(std::nullopt, 81, std::nullopt), tw::console_failure);
  EXPECT_THROW(tw::move_cursor(std::nullopt, std::nullopt, 2), tw::console_failure);
  EXPECT_THROW(tw::play_tone(20, 2), tw::console_failure);
  EXPECT_THROW(tw::play_tone(1000, -1), tw::console_failure);
  EXPECT_THROW(tw::play_tone(1000, 65536), tw::console_failure);
  EXPECT_NO_THROW(tw::play_tone(1000, 65535.4f));
  EXPECT_NO_THROW(tw::play_tone(0, 2));
}

TEST(ScreenConsole, FitRuleAndWrap) {
  struct {
    int start_column;
    int length;
    bool line;
    int end_row, end_column;  // relative row from the start row
  } cases[] = {
      {1, 79, true, 1, 1},   // 79 characters then a line end: next row
      {1, 80, true, 1, 1},   // exactly 80: still just the next row
      {70, 23, false, 1, 24},  // does not fit: a line end first
      {58, 23, false, 0, 81},  // fits exactly, ending in column 80
      {1, 100, false, 1, 21},  // wraps after column 80
  };
  for (const auto& t : cases) {
    start_screen();
    tw::move_cursor(5, t.start_column, std::nullopt);
    std::string s(size_t(t.length), 'a');
    if (t.line)
      tw::write_line(s);
    else
      tw::write_text(s);
    int r, c;
    tw::screen::get_cursor(r, c);
    EXPECT_EQ(r, 5 + t.end_row) << t.start_column << "/" << t.length;
    // get_cursor shows column 81 as 80; the item's end is checked through the cells.
    EXPECT_EQ(c, std::min(t.end_column, 80)) << t.start_column << "/" << t.length;
  }
  start_screen();
  tw::move_cursor(5, 70, std::nullopt);
  tw::write_text(std::string(23, 'b'));
  EXPECT_EQ(row_text(5), "");
  EXPECT_EQ(row_text(6), std::string(23, 'b'));
}

TEST(ScreenConsole, NumbersZonesAndTabs) {
  start_screen();
  tw::write_number(5, number_ending::zone);
  EXPECT_EQ(cursor_column(), 15);
  tw::write_number(200, number_ending::line);
  tw::write_number(-7, number_ending::none);
  EXPECT_EQ(row_text(1), " 5             200");
  EXPECT_EQ(row_text(2), "-7");
  EXPECT_EQ(cursor_column(), 4);
  // Zone from column 57 or beyond: a line end.
  tw::move_cursor(10, 54, std::nullopt);
  tw::write_number(1, number_ending::zone);  // leaves the cursor at 57
  EXPECT_EQ(cursor_row(), 11);
  EXPECT_EQ(cursor_column(), 1);
  tw::move_cursor(12, 53, std::nullopt);
  tw::write_number(1, number_ending::zone);  // leaves the cursor at 56
  EXPECT_EQ(cursor_column(), 57);

  for (auto [from, to] : {std::pair{1, 9}, {8, 9}, {9, 17}}) {
    tw::move_cursor(14, from, std::nullopt);
    tw::write_text("\t");
    EXPECT_EQ(cursor_column(), to) << from;
  }
}

TEST(ScreenConsole, ControlBytes) {
  start_screen();
  tw::set_text_window(3, 10);
  tw::write_text("ab\x1b[1m");
  EXPECT_EQ(tw::screen::get_cell(3, 3).character, 27);  // ESC is a symbol
  EXPECT_EQ(row_text(3), "ab\x1b[1m");
  tw::write_text("\x0b");  // 11: top of the window
  EXPECT_EQ(cursor_row(), 3);
  tw::write_text("\x1f\x1f");  // 31: down, no scrolling
  EXPECT_EQ(cursor_row(), 5);
  tw::write_text("\x1e\x1e\x1e\x1e");  // 30: up, not above the top
  EXPECT_EQ(cursor_row(), 3);
  tw::write_text("\x1d");  // 29 from column 1 on the top row: stays
  EXPECT_EQ(cursor_column(), 1);
  tw::move_cursor(4, 1, std::nullopt);
  tw::write_text("\x1d");  // 29 from column 1: column 80 of the row above
  EXPECT_EQ(cursor_row(), 3);
  EXPECT_EQ(cursor_column(), 80);
  tw::write_text("\x1c");  // 28 from column 80: column 1 of the next row
  EXPECT_EQ(cursor_row(), 4);
  EXPECT_EQ(cursor_column(), 1);
  tw::write_text("\x0c");  // 12: blank the window
  EXPECT_EQ(row_text(3), "");
  tw::write_text("x\ry\nz");
  EXPECT_EQ(row_text(3), "x");
  EXPECT_EQ(row_text(4), "y");
  EXPECT_EQ(row_text(5), "z");
}

TEST(ScreenConsole, KeysFromStandardInput) {
  start_screen("ab");
  tw::pause_for_key(2);  // leaves the keys alone
  EXPECT_EQ(tw::read_key(), 'a');
  EXPECT_EQ(tw::read_key(), 'b');
  EXPECT_THROW(tw::read_key(), tw::program_ended);  // the end of input ends the program
}

TEST(ScreenConsole, CommandTail) {
  struct {
    std::vector<std::string> args;
    std::string screen, stream;
  } cases[] = {
      {{"", "arcm1", ""}, "ARCM1 ", "arcm1 "},  // the typed tail "  arcm1 "
      {{"\t1", "hi"}, "\t1 HI", "1 hi"},
      {{"a\rb"}, "A", "a"},
      {{}, "", ""},
  };
  for (const auto& t : cases) {
    tw::start_in_process_console(tw::console_kind::screen, t.args, "", nullptr);
    EXPECT_EQ(tw::command_tail(), t.screen);
    tw::start_in_process_console(tw::console_kind::stream, t.args, "", nullptr);
    EXPECT_EQ(tw::command_tail(), t.stream);
  }
}

TEST(RedirectedScreenOutput, ByteForByte) {
  std::string out;
  tw::start_in_process_console(tw::console_kind::screen, {}, "", &out);
  tw::clear_window();
  tw::write_text(std::string(20, ' '));
  tw::write_line("Title");
  tw::set_text_window(3, 25);  // does nothing here
  tw::write_text("a\tb\x07\x0b\x1c|");
  tw::write_line("x\ny\rz");
  tw::write_number(5, number_ending::zone);
  tw::write_number(200, number_ending::line);
  tw::move_cursor(10, 1, std::nullopt);  // the screen only: the count goes on
  tw::write_text(std::string(79, 'c'));
  tw::write_text("dd");  // does not fit: CR LF first
  tw::write_text(std::string(100, 'e'));  // wraps: CR LF before the 81st
  tw::write_text("");
  tw::write_text(std::string(60, 'f'));  // fills the row exactly
  tw::write_text("g");                   // no room left: CR LF first
  EXPECT_EQ(out, std::string(20, ' ') + "Title\r\n" + "a\tb\x07\x0b\x1c|x\r\ny\r\nz\r\n" +
                     " 5             200 \r\n" + std::string(79, 'c') + "\r\ndd" + "\r\n" +
                     std::string(80, 'e') + "\r\n" + std::string(20, 'e') + std::string(60, 'f') +
                     "\r\ng");
}

// The redirected output's rule taken byte by byte: the fit rule for each item, then every byte on
// its own. The console puts runs of characters out in pieces; the bytes must be the same.
struct byte_by_byte_output {
  std::string out;
  int column = 1;
  void line_end() {
    out += "\r\n";
    column = 1;
  }
  void item(std::string_view t) {
    if (t.empty()) return;
    if (int(t.size()) > 81 - column && column != 1) line_end();
    for (unsigned char b : t) {
      if (b == 10 || b == 13) {
        line_end();
      } else if (b == 9) {
        if (column > 80) line_end();
        out += '\t';
        column = ((column - 1) / 8 + 1) * 8 + 1;
      } else if (b == 7 || b == 11 || b == 12 || (b >= 28 && b <= 31)) {
        out += char(b);
      } else {
        if (column > 80) line_end();
        out += char(b);
        ++column;
      }
    }
  }
};

TEST(RedirectedScreenOutput, LongRunsAndBytesBelow32AsByteByByte) {
  using namespace std::string_literals;
  const std::string texts[] = {
      std::string(200, 'a'),  // three rows' pieces
      "\x01\x02"s + std::string(70, 'b') + "\x1b[31m" + std::string(20, 'c'),  // characters below 32
      "\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x00\x03\x04\x05\x06\x08"s + "jjjjjjjj",
      std::string(30, '\xb1') + "\xe3\xff\x80\x9f" + std::string(60, '\xdb'),  // high bytes
      std::string(30, 'd') + "\t" + std::string(50, 'e') + "\r" + std::string(85, 'f') +
          "\x1c\x1d\x1e\x1f\x07\x0b\x0c" + "g",
      std::string(79, 'h') + "\t" + "i",  // a tab in column 80
      std::string(80, 'k') + "\t" + "l",  // a tab after a full row
      "1234567",                           // shorter than eight bytes
      "\tt", "\r", "\x1c\x1c",                  // control bytes first
      std::string(41, 'm') + "\n" + std::string(7, 'n') + "\x1f" + std::string(9, 'o'),
      std::string(10, 'p') + "\x1e" + std::string(75, 'q'),  // a control byte takes no column
      std::string(3, 'r') + "\x1c" + std::string(4, 'r') + "\x1d" + std::string(90, 's'),
      "",
  };
  std::string out;
  tw::start_in_process_console(tw::console_kind::screen, {}, "", &out);
  byte_by_byte_output expected;
  for (int round = 0; round < 2; ++round) {
    for (const std::string& t : texts) {
      if (round == 0) {
        tw::write_text(t);
        expected.item(t);
      } else {
        tw::write_line(t);
        expected.item(t);
        expected.line_end();
      }
      EXPECT_EQ(out, expected.out) << "after " << (round ? "write_line" : "write_text") << " of "
                                   << t.size() << " bytes";
    }
  }
}

// Many texts of every kind, from a fixed seed: runs of letters, long runs of one byte, bytes
// below 40 (controls among characters) and any byte at all, by write_text and write_line.
TEST(RedirectedScreenOutput, SeededTextsAsByteByByte) {
  std::mt19937 rng(437);
  std::string out;
  tw::start_in_process_console(tw::console_kind::screen, {}, "", &out);
  byte_by_byte_output expected;
  for (int call = 0; call < 20000; ++call) {
    const size_t length = rng() % 200;
    const unsigned kind = rng() % 4;
    std::string t;
    for (size_t i = 0; i < length; ++i) {
      unsigned b = rng() % 256;
      if (kind == 0) b = 'a' + b % 26;
      if (kind == 1) b = rng() % 10 ? 'a' : b;
      if (kind == 2) b %= 40;
      t += char(b);
    }
    const bool line = rng() % 2;
    if (line)
      tw::write_line(t);
    else
      tw::write_text(t);
    expected.item(t);
    if (line) expected.line_end();
    ASSERT_EQ(out, expected.out) << "call " << call;
    out.clear();
    expected.out.clear();
  }
}

// The end notes as both platforms write them to standard error: the program's name before each
// line that lacks it, the device's line end after each.
TEST(EndNotes, EachLineGetsTheNameOnceAndTheLineEnd) {
  struct row {
    std::string notes, line_end, expected;
  };
  const row rows[] = {
      {"", "\n", ""},
      {"cannot open X\n", "\n", "twreader: cannot open X\n"},
      {"one\ntwo\n", "\r\n", "twreader: one\r\ntwreader: two\r\n"},
      {"twreader: named already\nno end", "\n", "twreader: named already\ntwreader: no end\n"},
      {"twreaderless\n", "\n", "twreader: twreaderless\n"},
  };
  for (const row& r : rows)
    EXPECT_EQ(tw::detail::notes_for_standard_error(r.notes, "twreader", r.line_end), r.expected)
        << r.notes;
}

}  // namespace
