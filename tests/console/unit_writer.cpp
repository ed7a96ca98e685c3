// The writer byte for byte, with no terminal: console calls run in-process with the model mirrored
// on a terminal of a given size and abilities, and the bytes the writer hands to the platform are
// compared with the shortest ones that give the screen.
#include <gtest/gtest.h>

#include <string>

#include "console.h"
#include "internal.h"

namespace {

using tw::detail::terminal_caps;

struct writer_run {
  std::string bytes;
  writer_run(tw::console_kind kind, int rows, int columns, terminal_caps caps) {
    tw::start_in_process_console(kind, {}, "", nullptr);
    tw::detail::platform.terminal_rows = rows;
    tw::detail::platform.terminal_columns = columns;
    tw::detail::reset_renderer(rows, columns, true, caps);
    tw::detail::capture_display(&bytes);
  }
  // The bytes of what is done from now on.
  std::string take() { return std::exchange(bytes, std::string()); }
};

// xterm as its terminfo entry has it, on a pty that turns LF into CR LF.
terminal_caps xterm() {
  terminal_caps c;
  c.newline_returns = true;
  return c;
}

terminal_caps vt100() {
  terminal_caps c;
  c.bce = false;
  c.erase_characters = false;
  c.to_column = c.to_row = false;
  c.newline_returns = true;
  c.style = tw::detail::cursor_style::none;
  return c;
}

// The reader's layout: the banner on rows 1-2, a text window 3-25 full of lines.
void reader_page() {
  tw::move_cursor(std::nullopt, std::nullopt, 1);
  tw::set_colour(7, 0);
  tw::clear_window();
  tw::write_line("Banner");
  tw::write_line("******");
  tw::set_text_window(3, 25);
  for (int i = 3; i <= 25; ++i) tw::write_text("line " + std::to_string(i) + (i < 25 ? "\r" : ""));
}

TEST(Writer, WindowClearedAfterAFullPageIsOneEraseInDisplay) {
  writer_run w(tw::console_kind::screen, 25, 80, xterm());
  reader_page();
  w.take();
  tw::clear_window();
  EXPECT_EQ(w.take(), "\x1b[3H\x1b[J");
  tw::write_line("next");
  EXPECT_EQ(w.take(), "next\n");
}

TEST(Writer, WithoutBceAColouredClearIsSentAsBlanks) {
  writer_run w(tw::console_kind::screen, 25, 80, vt100());
  reader_page();
  w.take();
  tw::set_colour(7, 1);
  tw::clear_window();
  const std::string b = w.take();
  // Every cell of rows 3-25 as a blank in white on blue: no erase would give that background.
  EXPECT_EQ(b.find("\x1b[J"), std::string::npos);
  EXPECT_EQ(b.find("\x1b[K"), std::string::npos);
  EXPECT_EQ(std::count(b.begin(), b.end(), ' '), 23 * 80);
  // In the default colours an erase is exact, bce or not (the cursor is at row 3 already).
  tw::set_colour(7, 0);
  tw::clear_window();
  EXPECT_EQ(w.take(), "\x1b[m\x1b[J");
}

TEST(Writer, ScrollIsOneLineFeed) {
  writer_run w(tw::console_kind::screen, 25, 80, xterm());
  reader_page();
  w.take();
  tw::write_line("");
  EXPECT_EQ(w.take(), "\x1b[3;25r\x1b[25H\n");
  tw::write_line("more");
  EXPECT_EQ(w.take(), "more\n");
}

// Without a scroll region (no csr in the entry) the window's rows are sent again instead.
TEST(Writer, ScrollWithoutARegionSendsTheRows) {
  terminal_caps caps = xterm();
  caps.scroll_region = false;
  writer_run w(tw::console_kind::screen, 25, 80, caps);
  reader_page();
  w.take();
  tw::write_line("");
  const std::string b = w.take();
  EXPECT_EQ(b.find("r"), std::string::npos) << b;
  EXPECT_EQ(b.find("\x1b[3Hline 4"), 0u) << b;
  EXPECT_NE(b.find("line 25\x1b[J"), std::string::npos) << b;  // on row 24; then 24-25 erased
}

TEST(Writer, PromptErasedIsEraseCharacters) {
  writer_run w(tw::console_kind::screen, 25, 80, xterm());
  reader_page();
  tw::write_line("");
  tw::write_text("Read more (Y,n)? ");
  w.take();
  tw::move_cursor(std::nullopt, 1, std::nullopt);
  EXPECT_EQ(w.take(), "\r");
  // Blanks to the end of the row: erase in line, and the cursor where the blanks left it.
  tw::write_text(std::string(17, ' '));
  EXPECT_EQ(w.take(), "\x1b[K\x1b[18G");
  tw::move_cursor(std::nullopt, 1, std::nullopt);
  EXPECT_EQ(w.take(), "\r");
  // Blanks inside a row: erase characters, where the terminal has them (vt100 has not).
  for (bool has_ech : {true, false}) {
    SCOPED_TRACE(has_ech);
    writer_run v(tw::console_kind::screen, 25, 80, has_ech ? xterm() : vt100());
    reader_page();
    tw::write_line("");
    tw::write_text("0123456789abcdefghij");
    tw::move_cursor(std::nullopt, 1, std::nullopt);
    v.take();
    tw::write_text(std::string(10, ' '));
    EXPECT_EQ(v.take(), has_ech ? "\x1b[10X\x1b[11G" : std::string(10, ' '));
  }
}

TEST(Writer, ColourChangeIsOneWholeSgr) {
  writer_run w(tw::console_kind::screen, 25, 80, xterm());
  reader_page();
  tw::write_line("");
  w.take();
  tw::set_colour(14, 1);
  tw::write_text("Hi");
  tw::set_colour(7, 0);
  tw::write_text("!");
  // Yellow on blue (ANSI 93 on 44), then the terminal's own colours.
  EXPECT_EQ(w.take(), "\x1b[0;93;44mHi\x1b[m!");
  tw::set_colour(16 + 4, 0);
  tw::write_text("b");
  EXPECT_EQ(w.take(), "\x1b[0;31;40;5mb");  // blinking red on black
}

TEST(Writer, ViewOn80x24FollowsTheCursor) {
  writer_run w(tw::console_kind::screen, 24, 80, xterm());
  reader_page();
  // Row 25 written: the view is rows 2-25, painted afresh; rows 2-25 are terminal rows 1-24.
  const std::string b = w.take();
  const std::string repaint = "\x1b[r\x1b[m\x1b[2J";
  ASSERT_NE(b.find(repaint), std::string::npos) << b;
  EXPECT_EQ(b.substr(b.rfind(repaint)), repaint + "\x1b[H******\nline 3\nline 4\nline 5\nline 6\nline 7\n"
            "line 8\nline 9\nline 10\nline 11\nline 12\nline 13\nline 14\nline 15\nline 16\n"
            "line 17\nline 18\nline 19\nline 20\nline 21\nline 22\nline 23\nline 24\n"
            "\x1b[?25h\x1b[3 qline 25");
  tw::write_line("");
  EXPECT_EQ(w.take(), "\x1b[2;24r\x1b[24H\n");
}

TEST(Writer, RepaintAfterResizeSendsTheScreenWithErases) {
  writer_run w(tw::console_kind::screen, 25, 80, xterm());
  reader_page();
  w.take();
  tw::detail::platform.terminal_columns = 100;
  tw::detail::request_repaint();
  tw::detail::render();
  // Every row again, its blanks erased up to column 80 only: beyond it is not the program's.
  std::string want = "\x1b[H\x1b[mBanner\x1b[74X\n******\x1b[74X";
  for (int i = 3; i <= 25; ++i)
    want += "\nline " + std::to_string(i) + (i < 10 ? "\x1b[74X" : "\x1b[73X");
  EXPECT_EQ(w.take(), want + "\x1b[?25h\x1b[3 q");
}

TEST(Writer, ClearedRowsOfAWideTerminalAreErasedAcrossIt) {
  // 25 rows: one erase in display from the window's top.
  writer_run w(tw::console_kind::screen, 25, 100, xterm());
  reader_page();
  w.take();
  tw::clear_window();
  EXPECT_EQ(w.take(), "\x1b[3H\x1b[J");
  // 30 rows: the rows below 25 are not the program's, so each row is erased to its end.
  writer_run t(tw::console_kind::screen, 30, 100, xterm());
  reader_page();
  t.take();
  tw::clear_window();
  std::string want = "\x1b[3H\x1b[K";
  for (int r = 4; r <= 25; ++r) want += "\n\x1b[K";
  EXPECT_EQ(t.take(), want + "\x1b[3H");
}

TEST(Writer, LinesBeforeThePlacedCursorAreAStream) {
  writer_run w(tw::console_kind::stream, 25, 80, xterm());
  tw::detail::model.cursor_placed = false;
  tw::write_line("");
  tw::write_line("Hello \x01");
  tw::write_text("x\ry\a");
  EXPECT_EQ(w.take(), "\x1b[m\nHello ☺\nx\ry\a");
  // The PC's display wraps at column 80.
  tw::write_line("");
  w.take();
  tw::write_text(std::string(81, 'z'));
  EXPECT_EQ(w.take(), std::string(80, 'z') + "\nz");
}

TEST(Writer, TypedCharacterIsOneByte) {
  writer_run w(tw::console_kind::stream, 25, 80, xterm());
  tw::clear_window();
  tw::write_at(std::string(79, ' '), 10, 1, 0x1F);
  tw::screen::set_cursor(10, 1);
  tw::screen::show();
  w.take();
  for (char ch : std::string("abc")) {
    int row, column;
    tw::screen::get_cursor(row, column);
    tw::screen::put_cell(row, column, {uint8_t(ch), 0x1F});
    tw::screen::set_cursor(row, column + 1);
    tw::screen::show();
    EXPECT_EQ(w.take(), std::string(1, ch));
  }
}

}  // namespace
