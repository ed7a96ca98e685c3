// The writer's terminal sequences carried out as console cell operations: the rules of a
// terminal that matter (the deferred wrap at the last column, the scroll region, erasing in the
// current colours, sequences and characters split across writes), and the whole output of the
// real programs on a pty giving the screen that libvterm shows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cell_console.h"
#include "fixtures.h"
#include "harness.h"

namespace {

using namespace tw::windows_cells;

// A console of cells in memory.
class grid final : public cell_target {
 public:
  grid(int rows, int columns)
      : rows_(rows), columns_(columns), text_(size_t(rows), std::u16string(size_t(columns), u' ')),
        attributes_(size_t(rows), std::vector<uint16_t>(size_t(columns), default_attribute)) {}
  void put(int row, int column, std::u16string_view t, uint16_t attribute) override {
    for (size_t i = 0; i < t.size() && column + int(i) < columns_; ++i) set(row, column + int(i), t[i], attribute);
  }
  void blank(int row, int column, int count, uint16_t attribute) override {
    for (int i = 0; i < count && column + i < columns_; ++i) set(row, column + i, u' ', attribute);
  }
  void scroll(int top, int bottom, int count, uint16_t attribute) override {
    for (int k = 0; k < std::abs(count); ++k) {
      if (count > 0) {
        for (int r = top; r < bottom; ++r) copy_row(r + 1, r);
        blank(bottom, 0, columns_, attribute);
      } else {
        for (int r = bottom; r > top; --r) copy_row(r - 1, r);
        blank(top, 0, columns_, attribute);
      }
    }
  }
  void cursor(int row, int column, bool visible, bool) override {
    cursor_row = row + 1;
    cursor_column = column + 1;
    cursor_visible = visible;
  }
  void bell() override { ++bells; }

  // Row r (1-based) as UTF-8, trailing blanks removed, as the harness gives it.
  std::string row_text(int r) const {
    std::string s;
    for (char16_t c : text_[size_t(r - 1)]) {
      if (c < 0x80) {
        s += char(c);
      } else if (c < 0x800) {
        s += char(0xC0 | (c >> 6));
        s += char(0x80 | (c & 0x3F));
      } else {
        s += char(0xE0 | (c >> 12));
        s += char(0x80 | ((c >> 6) & 0x3F));
        s += char(0x80 | (c & 0x3F));
      }
    }
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  }
  uint16_t attribute(int r, int c) const { return attributes_[size_t(r - 1)][size_t(c - 1)]; }

  int cursor_row = 0, cursor_column = 0, bells = 0;
  bool cursor_visible = true;

 private:
  void set(int row, int column, char16_t c, uint16_t attribute) {
    if (row < 0 || row >= rows_ || column < 0) return;
    text_[size_t(row)][size_t(column)] = c;
    attributes_[size_t(row)][size_t(column)] = attribute;
  }
  void copy_row(int from, int to) {
    text_[size_t(to)] = text_[size_t(from)];
    attributes_[size_t(to)] = attributes_[size_t(from)];
  }
  int rows_, columns_;
  std::vector<std::u16string> text_;
  std::vector<std::vector<uint16_t>> attributes_;
};

TEST(CellConsole, TheLastColumnWrapsOnlyWhenTheNextCharacterComes) {
  grid g(25, 80);
  interpreter i(g, 25, 80);
  i.feed("\x1b[1;1H" + std::string(80, 'a'));
  EXPECT_EQ(g.cursor_row, 1);
  EXPECT_EQ(g.cursor_column, 80);
  i.feed("\r\nb");
  EXPECT_EQ(g.row_text(1), std::string(80, 'a'));
  EXPECT_EQ(g.row_text(2), "b");
  i.feed("\x1b[3;80Hxy");
  EXPECT_EQ(g.row_text(3).back(), 'x');
  EXPECT_EQ(g.row_text(4), "y");
}

TEST(CellConsole, ALineFeedAtTheRegionsBottomScrollsOnlyTheRegion) {
  grid g(25, 80);
  interpreter i(g, 25, 80);
  i.feed("\x1b[1;1Htitle\x1b[2;1Hfirst\x1b[3;1Hsecond\x1b[2;3r\x1b[3;1H\nthird\x1b[r");
  EXPECT_EQ(g.row_text(1), "title");
  EXPECT_EQ(g.row_text(2), "second");
  EXPECT_EQ(g.row_text(3), "third");
  // Without a region, a line feed on the last row scrolls the whole window.
  i.feed("\x1b[25;1Hbottom\n");
  EXPECT_EQ(g.row_text(1), "second");
  EXPECT_EQ(g.row_text(24), "bottom");
}

TEST(CellConsole, ColoursBecomeConsoleAttributesAndErasesUseThem) {
  grid g(25, 80);
  interpreter i(g, 25, 80);
  // Red on blue (ANSI 31;44) is the console's red 4 on blue 1; 93 is bright yellow.
  i.feed("\x1b[1;1H\x1b[0;31;44mA\x1b[0;93;40mB\x1b[0;37;42m\x1b[K");
  EXPECT_EQ(g.attribute(1, 1), fg_red | bg_blue);
  EXPECT_EQ(g.attribute(1, 2), fg_red | fg_green | fg_bright);
  EXPECT_EQ(g.attribute(1, 3), fg_red | fg_green | fg_blue | bg_green);
  EXPECT_EQ(g.attribute(1, 80), fg_red | fg_green | fg_blue | bg_green);
  i.feed("\x1b[0m\x1b[2;1Habcdef\x1b[2;2H\x1b[2X\x1b[3;1Hxyz\x1b[2J");
  EXPECT_EQ(g.row_text(2), "");
  EXPECT_EQ(g.attribute(2, 1), default_attribute);
}

TEST(CellConsole, SequencesAndCharactersSplitAcrossWritesAreWhole) {
  grid g(25, 80);
  interpreter i(g, 25, 80);
  const std::string bytes = "\x1b[5;10H\x1b[0;36;41m\u2591\u2592 box \u2554\u2550\u2557\x1b[?25l";
  for (char c : bytes) i.feed(std::string(1, c));
  EXPECT_EQ(g.row_text(5), std::string(9, ' ') + "\u2591\u2592 box \u2554\u2550\u2557");
  EXPECT_FALSE(g.cursor_visible);
  EXPECT_EQ(g.cursor_row, 5);
  i.feed("\a\x1b[?25h");
  EXPECT_EQ(g.bells, 1);
  EXPECT_TRUE(g.cursor_visible);
}

// Everything the real programs sent to a pty, carried out cell by cell, gives the screen that
// libvterm made of it.
void expect_same_screen(const twtest::pty_session& s) {
  grid g(25, 80);
  interpreter i(g, 25, 80);
  // In uneven pieces, as the writes of a console program come.
  const std::string& out = s.output();
  for (size_t at = 0; at < out.size(); at += 97) i.feed(out.substr(at, 97));
  for (int r = 1; r <= 25; ++r) EXPECT_EQ(g.row_text(r), s.row_text(r)) << "row " << r;
  EXPECT_EQ(g.cursor_row, s.cursor_row());
  EXPECT_EQ(g.cursor_column, s.cursor_column());
}

TEST(CellConsole, TheReadersWholeOutputGivesTheTerminalsScreen) {
  readertest::temp_dir d;
  std::string description(readertest::openings);
  description += "conference Main\nmessage\n  number 3\ntext\n";
  for (int n = 1; n <= 60; ++n) description += "Line " + std::to_string(n) + " \u2591\u2592\u2593\n";
  description += "end text\n";
  d.write("arcm1", readertest::archive(description));
  twtest::run_options o;
  o.args = {"arcm1"};
  o.cwd = d.path();
  o.env["TIDEWIRE_SPEAKER"] = "none";
  twtest::pty_session s(TWREADER, o);
  ASSERT_TRUE(s.wait_for_text("Press a Key"));
  s.send("k");
  ASSERT_TRUE(s.wait_for_text("More Y,n, (D)ont Stop?")) << s.screen_text();
  ASSERT_TRUE(s.wait_settled());
  expect_same_screen(s);
  s.send("Y");
  ASSERT_TRUE(s.wait_for_text("Line 30")) << s.screen_text();
  ASSERT_TRUE(s.wait_settled());
  expect_same_screen(s);
}

TEST(CellConsole, TheEditorsWholeOutputGivesTheTerminalsScreen) {
  readertest::temp_dir d;
  std::string file;
  for (int n = 1; n <= 3; ++n) {
    std::string line = "record " + std::to_string(n);
    line.resize(79, ' ');
    file += line + "#";
  }
  d.write("twirtext", file);
  twtest::run_options o;
  o.cwd = d.path();
  twtest::pty_session s(TWTXTED, o);
  ASSERT_TRUE(s.wait_for_text("Editing 1 of 3"));
  s.send("\x1b[BTyped");
  ASSERT_TRUE(s.wait_for_text("Typed")) << s.screen_text();
  ASSERT_TRUE(s.wait_settled());
  expect_same_screen(s);
}

}  // namespace
