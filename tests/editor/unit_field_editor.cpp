// The field editor against the screen model, with the in-process stream console giving keys.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console.h"
#include "field_editor.h"
#include "screen.h"

namespace {

using tw::field_state;
namespace screen = tw::screen;

// Keys as a terminal sends them.
const std::string up = "\x1b[A", down = "\x1b[B", right = "\x1b[C", left = "\x1b[D",
                  home = "\x1b[H", end = "\x1b[F", ins = "\x1b[2~", del = "\x1b[3~",
                  page_up = "\x1b[5~", page_down = "\x1b[6~", f1 = "\x1bOP",
                  ctrl_left = "\x1b[1;5D", alt_c = "\x1b" "c", alt_r = "\x1b" "r",
                  backspace = "\x7f", enter = "\r";

// Row and column count from 1, as the screen calls do. A ten-cell field from column 11 covers
// columns 11 to 20, which leaves a cell on each side for checking that nothing is drawn outside
// it.
constexpr int16_t field_row = 5, field_column = 11;  // a field of the test's width from here
constexpr int16_t normal_attr = 27, edit_attr = 31;

// What one edit call gave back. The length starts at a value no edit here returns, so a call that
// leaves it unset shows up in the comparison.
struct outcome {
  std::string text;
  int16_t length = -1;
  int16_t code = -999;
  int cursor_column = 0;  // 1-based screen column after the edit
};

// One edit call on a console whose keyboard holds keys (the console and screen are kept).
outcome edit(field_state& f, std::string text, int16_t mode = 0, int16_t numeric = 0,
             int16_t upper = 0, int16_t column = field_column) {
  outcome o;
  // The code goes both ways: the start mode on the way in, the ending key on the way out.
  o.code = mode;
  tw::edit_field(f, text, o.length, o.code, numeric, upper, normal_attr, edit_attr, field_row,
                 column);
  o.text = text;
  int row = 0;
  screen::get_cursor(row, o.cursor_column);
  return o;
}

// Each cell's character is narrowed to one byte, so the result compares directly with field text
// holding code page 437 bytes such as \x82.
std::string screen_row_text(int row, int from, int width) {
  std::string s;
  for (int c = from; c < from + width; ++c) s += static_cast<char>(screen::get_cell(row, c).character);
  return s;
}

// One row of the table: the field's text and the keys go in, the four wanted results come out. The
// field is as wide as its text, so blanks at the end count and both texts need the same size.
struct key_case {
  const char* name;
  std::string text;
  std::string keys;
  // On only when the low byte equals 1: 0x101 turns the filter on, 0x100 leaves it off.
  int16_t numeric_only;
  // Same low-byte rule: 0x201 is on, while 2 is off because its low byte is not 1.
  int16_t upper_case;
  std::string want_text;
  // Position of the last cell that isn't a space. A zero byte counts as text, so "ab\0" followed
  // by blanks has length 3.
  int16_t want_length;
  // Positive for a key with a character code, such as 13 for Enter, and negative for the extended
  // keys, such as -75 for left. A character typed into the last cell ends the edit by itself and
  // is the code, after any upper-casing.
  int16_t want_code;
  int want_cursor;  // 1-based position in the field
};

// Lets a failure name the case instead of dumping its fields as raw bytes.
std::ostream& operator<<(std::ostream& os, const key_case& c) { return os << c.name; }

class field_keys : public ::testing::TestWithParam<key_case> {};

TEST_P(field_keys, ends_with_the_text_the_cells_hold) {
  const key_case& c = GetParam();
  std::string out;
  tw::start_in_process_console(tw::console_kind::stream, {}, c.keys, &out);
  field_state f;
  // Stops a mistyped table row before any editing, since the cell checks below take the width from
  // the input text.
  ASSERT_EQ(c.want_text.size(), c.text.size());
  outcome o = edit(f, c.text, 0, c.numeric_only, c.upper_case);
  EXPECT_EQ(o.text, c.want_text);
  EXPECT_EQ(o.length, c.want_length);
  EXPECT_EQ(o.code, c.want_code);
  // Turns the screen column into a position in the field: column 13 is position 3.
  EXPECT_EQ(o.cursor_column - field_column + 1, c.want_cursor);
  // The returned text is what the cells show, all in the normal attribute now.
  EXPECT_EQ(screen_row_text(field_row, field_column, int(c.text.size())), c.want_text);
  for (int i = 0; i < int(c.text.size()); ++i)
    EXPECT_EQ(screen::get_cell(field_row, field_column + i).attribute, normal_attr) << i;
  // An untouched cell equals a default one, so drawing or shifting one cell too far on either side
  // fails here.
  EXPECT_EQ(screen::get_cell(field_row, field_column - 1), screen::cell{}) << "left of the field";
  EXPECT_EQ(screen::get_cell(field_row, field_column + int(c.text.size())), screen::cell{})
      << "right of the field";
  // Cases that press Ins must end with this shape too, so the mode switched on inside an edit
  // doesn't leak into the cursor afterwards.
  EXPECT_EQ(screen::get_cursor_shape(), screen::thin_cursor);
}

// Text as a terminal sends it in bracketed-paste mode.
std::string paste(const std::string& text) { return "\x1b[200~" + text + "\x1b[201~"; }

const std::string digits = "0123456789";
const std::string blank10(10, ' ');

// In numeric_filters, "a1x.e+E-9 " loses a, x and the blank, leaving seven characters and the
// cursor on 8. In numeric_keeps_editing_keys, right and del make 1345, end and backspace make 134,
// then ins, home and 9 make 9134. A paste that fills the last cell doesn't end the edit:
// paste_insert_fills_and_stops drops X and Y and ends with Enter's 13, whereas the typed digits of
// typed_across_the_end finish with '0'.
INSTANTIATE_TEST_SUITE_P(
    table, field_keys,
    ::testing::Values(
        key_case{"enter_changes_nothing", "abc       ", enter, 0, 0, "abc       ", 3, 13, 1},
        key_case{"overtype", "abc       ", "XY" + enter, 0, 0, "XYc       ", 3, 13, 3},
        key_case{"insert", "abc       ", ins + "XY" + enter, 0, 0, "XYabc     ", 5, 13, 3},
        key_case{"insert_pushes_last_out", digits, ins + "X" + enter, 0, 0, "X012345678", 10, 13,
                 2},
        key_case{"typed_into_last_cell", digits, end + "Z", 0, 0, "012345678Z", 10, 'Z', 10},
        key_case{"typed_across_the_end", "abc       ", "1234567890", 0, 0, "1234567890", 10, '0',
                 10},
        key_case{"backspace_on_first_cell", "abc       ", backspace, 0, 0, "abc       ", 3, 8, 1},
        key_case{"backspace_pulls_rest_left", "abcdef    ", right + right + backspace + enter, 0,
                 0, "acdef     ", 5, 13, 2},
        key_case{"ctrl_h_is_backspace", "abcdef    ", right + "\x08" + enter, 0, 0,
                 "bcdef     ", 5, 13, 1},
        key_case{"del_in_middle", "abcdef    ", right + del + enter, 0, 0, "acdef     ", 5, 13, 2},
        key_case{"del_on_last_cell", digits, end + del + enter, 0, 0, "012345678 ", 9, 13, 10},
        key_case{"end_on_blank_field", blank10, end + enter, 0, 0, blank10, 0, 13, 1},
        key_case{"end_after_text", "abc       ", end + enter, 0, 0, "abc       ", 3, 13, 4},
        key_case{"end_on_full_field", digits, end + enter, 0, 0, digits, 10, 13, 10},
        key_case{"home", "abc       ", right + right + home + "Z" + enter, 0, 0, "Zbc       ", 3,
                 13, 2},
        key_case{"zero_byte_is_not_blank", std::string("ab\0       ", 10), end + enter, 0, 0,
                 std::string("ab\0       ", 10), 3, 13, 4},
        key_case{"alt_c_then_enter", "abc       ", right + alt_c + enter, 0, 0, blank10, 0, 13,
                 1},
        key_case{"alt_r_after_changes", "abc       ", "XY" + ins + "Z" + del + alt_r + enter, 0,
                 0, "abc       ", 3, 13, 4},
        key_case{"alt_r_after_alt_c", "abc       ", alt_c + alt_r + enter, 0, 0, "abc       ", 3,
                 13, 1},
        key_case{"left_on_first_cell", "abc       ", left, 0, 0, "abc       ", 3, -75, 1},
        key_case{"left_moves", "abc       ", right + right + left + enter, 0, 0, "abc       ", 3,
                 13, 2},
        key_case{"right_on_last_cell", digits, end + right, 0, 0, digits, 10, -77, 10},
        key_case{"up", "abc       ", "Q" + up, 0, 0, "Qbc       ", 3, -72, 2},
        key_case{"down", "abc       ", down, 0, 0, "abc       ", 3, -80, 1},
        key_case{"page_up", "abc       ", page_up, 0, 0, "abc       ", 3, -73, 1},
        key_case{"page_down", "abc       ", page_down, 0, 0, "abc       ", 3, -81, 1},
        key_case{"f1", "abc       ", f1, 0, 0, "abc       ", 3, -59, 1},
        key_case{"ctrl_left_is_no_word_move", "abc       ", right + ctrl_left, 0, 0,
                 "abc       ", 3, -115, 2},
        key_case{"tab", "abc       ", "\t", 0, 0, "abc       ", 3, 9, 1},
        key_case{"ctrl_a", "abc       ", right + "\x01", 0, 0, "abc       ", 3, 1, 2},
        key_case{"ctrl_b", "abc       ", "\x02", 0, 0, "abc       ", 3, 2, 1},
        key_case{"cp437_typed", "abc       ", "\xc3\xa9\xe2\x96\x91" + enter, 0, 0,
                 "\x82\xb0" "c       ", 3, 13, 3},
        key_case{"byte_127_and_high_kept", "\x7f\x01\xff\xe3\x1b     ", end + enter, 0, 0,
                 "\x7f\x01\xff\xe3\x1b     ", 5, 13, 6},
        key_case{"numeric_filters", blank10, "a1x.e+E-9 " + enter, 1, 0, "1.e+E-9   ", 7, 13, 8},
        key_case{"numeric_off_takes_all", blank10, "a1x" + enter, 0, 0, "a1x       ", 3, 13, 4},
        key_case{"numeric_and_upper", blank10, "1e5q" + enter, 1, 1, "1E5       ", 3, 13, 4},
        key_case{"numeric_refuses_blank_and_high", blank10, "1 \xc3\xa9q" "2" + enter, 1, 0,
                 "12        ", 2, 13, 3},
        key_case{"numeric_keeps_editing_keys", "12345     ",
                 right + del + end + backspace + ins + home + "9" + enter, 1, 0, "9134      ", 4,
                 13, 2},
        key_case{"numeric_ending_keys", "12345     ", "x" + page_down, 1, 0, "12345     ", 5, -81,
                 1},
        key_case{"numeric_last_cell", "123456789 ", end + "x" + "7", 1, 0, "1234567897", 10, '7',
                 10},
        key_case{"upper_shown_at_once", "abc\x82z     ", enter, 0, 1, "ABC\x82Z     ", 5, 13, 1},
        key_case{"upper_typed", blank10, "q{\xc3\xa9" + enter, 0, 1, "Q{\x82       ", 3, 13, 4},
        key_case{"upper_off_keeps_case", "abc       ", "q" + enter, 0, 0, "qbc       ", 3, 13, 2},
        key_case{"upper_letters_only", "a1@[`{z~\xe1 ", enter, 0, 1, "A1@[`{Z~\xe1 ", 9, 13, 1},
        key_case{"upper_code_of_last_cell", "abcdefghi ", end + "z", 0, 1, "ABCDEFGHIZ", 10, 'Z',
                 10},
        key_case{"upper_insert_and_alt_r", "abc       ", ins + "x" + alt_r + "y" + enter, 0, 1,
                 "AYBC      ", 4, 13, 3},
        key_case{"upper_alt_c_then_enter", "abc       ", alt_c + enter, 0, 1, blank10, 0, 13, 1},
        key_case{"flag_low_byte_only", "abc       ", "x" + enter, 0x101, 0x201, "ABC       ", 3,
                 13, 1},
        key_case{"paste_numeric_and_upper", blank10, paste("1 e5q") + enter, 1, 1, "1E5       ",
                 3, 13, 4},
        key_case{"paste_insert_fills_and_stops", "abc       ", ins + paste("0123456789XY") + enter,
                 0, 0, digits, 10, 13, 10},
        key_case{"flag_other_than_1_is_off", "abc       ", "x" + enter, 0x100, 2, "xbc       ",
                 3, 13, 2}),
    [](const ::testing::TestParamInfo<key_case>& p) { return std::string(p.param.name); });

// Ctrl-A ends the first edit; the resume goes on from the cursor's place without drawing the text
// it is given, and a resume at column puts the cursor on that screen column.
TEST(field_editor, resume_keeps_the_cursor_and_draws_nothing) {
  std::string out;
  // One queue feeds three edits: XYZ and Ctrl-A, then Q and Enter, then R and Enter.
  tw::start_in_process_console(tw::console_kind::stream, {},
                               "XYZ\x01" "Q" + enter + "R" + enter, &out);
  // The same state must go to all the calls, as a resume needs the field that an earlier fresh
  // start set up.
  field_state f;
  outcome first = edit(f, "abcdef    ");
  EXPECT_EQ(first.code, 1);
  EXPECT_EQ(first.cursor_column, field_column + 3);
  // Resume: nothing is drawn from the text passed in; the cursor is where it stood.
  outcome second = edit(f, "----------", tw::resume);
  // The text comes back from the cells, not from the dashes passed in. Q lands on the fourth cell,
  // where the first edit left the cursor.
  EXPECT_EQ(second.text, "XYZQef    ");
  EXPECT_EQ(second.code, 13);
  // Resume at column: the cursor goes to that column of the screen.
  outcome third = edit(f, second.text, tw::resume_at_column, 0, 0, field_column + 2);
  EXPECT_EQ(third.text, "XYRQef    ");
}

TEST(field_editor, resume_at_column_clamps_into_the_field) {
  std::string out;
  // R has no Enter after it because typing into the last cell already ends that edit. An Enter
  // there would be taken by the fourth edit and end it before M.
  tw::start_in_process_console(tw::console_kind::stream, {},
                               enter + "L" + enter + "R" + "M" + enter, &out);
  field_state f;
  edit(f, "abcdef    ");
  outcome left_of = edit(f, "abcdef    ", tw::resume_at_column, 0, 0, 1);
  EXPECT_EQ(left_of.text, "Lbcdef    ");
  // Column 21 is one past the field's last cell, 20, and is pulled back onto it.
  outcome right_of = edit(f, left_of.text, tw::resume_at_column, 0, 0, field_column + 10);
  EXPECT_EQ(right_of.text, "Lbcdef   R");
  EXPECT_EQ(right_of.code, 'R') << "typed into the last cell";
  outcome below_one = edit(f, right_of.text, tw::resume_at_column, 0, 0, -5);
  EXPECT_EQ(below_one.text, "Mbcdef   R");
}

TEST(field_editor, resume_keeps_what_the_fresh_start_took) {
  std::string out;
  // Each up key ends one of the three calls, so the insert mode switched on in the first has to
  // survive into the second.
  tw::start_in_process_console(tw::console_kind::stream, {},
                               "q" + ins + up + "w" + up + alt_r + up, &out);
  field_state f;
  std::string text = "abc       ";
  int16_t length = 0, code = 0;
  // Called directly because the helper fixes the attributes and the row, which the resumes below
  // vary.
  tw::edit_field(f, text, length, code, 0, 1, 27, 31, field_row, field_column);
  EXPECT_EQ(code, -72);
  EXPECT_EQ(text, "QBC       ");
  // Resumes with other flags, place and attributes: upper case, insert mode and place stay those
  // of the fresh start, the cells end in this call's normal attribute.
  code = tw::resume;
  tw::edit_field(f, text, length, code, 0, 0, 7, 112, 20, 40);
  // The w is inserted at the second cell and upper-cased, although this call passes 0 for upper
  // case.
  EXPECT_EQ(text, "QWBC      ");
  text = "xyz       ";
  // Set again before each resume, since the previous call overwrote it with its ending key.
  code = tw::resume;
  tw::edit_field(f, text, length, code, 0, 0, 7, 112, 20, 40);
  EXPECT_EQ(text, "XYZ       ") << "Alt-R redraws the text passed in, upper-cased";
  EXPECT_EQ(screen_row_text(field_row, field_column, 10), "XYZ       ");
  EXPECT_EQ(screen::get_cell(field_row, field_column).attribute, 7);
  // The place passed to the resumes, row 20 and column 40, stays undrawn.
  EXPECT_EQ(screen::get_cell(20, 40), screen::cell{});
}

TEST(field_editor, resume_before_any_field_is_a_fresh_start) {
  std::string out;
  tw::start_in_process_console(tw::console_kind::stream, {}, "Z" + enter, &out);
  field_state f;
  outcome o = edit(f, "abc       ", tw::resume);
  EXPECT_EQ(o.text, "Zbc       ");
  // The second cell holds b only if the text passed in was drawn, which a true resume would not
  // do.
  EXPECT_EQ(screen::get_cell(field_row, field_column + 1).character, 'b');
}

TEST(field_editor, empty_text_returns_at_once) {
  std::string out;
  // With no keys waiting, the call has to return without reading one.
  tw::start_in_process_console(tw::console_kind::stream, {}, "", &out);
  field_state f;
  std::string text;
  // 55 is a marker: the call must leave both length and code as they were.
  int16_t length = 55, code = 0;
  EXPECT_NO_THROW(tw::edit_field(f, text, length, code, 0, 0, 27, 31, 3, 3));
  EXPECT_EQ(length, 55);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(screen::get_cell(3, 3), screen::cell{});
}

TEST(field_editor, tall_cursor_at_fresh_start_means_insert_and_is_restored) {
  std::string out;
  tw::start_in_process_console(tw::console_kind::stream, {}, "X" + enter + ins + "Y" + enter,
                               &out);
  // Set after the console starts and before the edit, because a fresh start takes its mode from
  // the shape it finds.
  screen::set_cursor_shape(screen::tall_cursor);
  field_state f;
  outcome o = edit(f, "abc       ");
  EXPECT_EQ(o.text, "Xabc      ");
  EXPECT_EQ(screen::get_cursor_shape(), screen::tall_cursor);
  // Ins switches to overtype for this call; the exit restores the shape found at the start.
  o = edit(f, o.text);
  EXPECT_EQ(o.text, "Yabc      ");
  EXPECT_EQ(screen::get_cursor_shape(), screen::tall_cursor);
}

// Insert mode at a fresh start: the cursor found spans five or more scan lines (last - first >= 4,
// signed). The edit types one character and ends; the shape found is restored.
TEST(field_editor, cursor_height_found_chooses_the_mode) {
  struct shape_case {
    screen::cursor_shape found;
    bool insert;
  };
  // The limits are tried from both sides: 4 to 7 differs by 3 and overtypes, 3 to 7 differs by 4
  // and inserts. 7 to 3 gives -4, which must stay negative, as an unsigned difference would be
  // huge and choose insert.
  const shape_case cases[] = {
      {{6, 7}, false}, {{4, 7}, false}, {{3, 7}, true}, {{0, 7}, true},
      {{12, 13}, false}, {{6, 13}, true}, {{9, 13}, true}, {{10, 13}, false},
      {{7, 3}, false},  // first below last: negative height
  };
  for (const shape_case& c : cases) {
    SCOPED_TRACE(std::to_string(c.found.first_line) + " to " + std::to_string(c.found.last_line));
    std::string out;
    tw::start_in_process_console(tw::console_kind::stream, {}, "X" + enter, &out);
    screen::set_cursor_shape(c.found);
    field_state f;
    const outcome o = edit(f, "abc       ");
    EXPECT_EQ(o.text, c.insert ? "Xabc      " : "Xbc       ");
    // The mode chosen at the start can still be read from the state after the edit has ended.
    EXPECT_EQ(f.insert, c.insert);
    EXPECT_EQ(screen::get_cursor_shape(), c.found);
  }
}

TEST(field_editor, program_field_at_row_10_width_79) {
  std::string out;
  // The text has no blanks, so end goes to the last cell, and the character typed there finishes
  // the edit without Enter.
  tw::start_in_process_console(tw::console_kind::stream, {}, end + "!", &out);
  std::string text(79, '-');
  int16_t length = 0, code = 0;
  const int16_t zero = 0, normal = 27, editing = 31, row = 10, column = 1;
  // This form takes no field state from the caller.
  tw::edit_field(text, length, code, zero, zero, normal, editing, row, column);
  EXPECT_EQ(code, '!');
  EXPECT_EQ(text, std::string(78, '-') + "!");
  EXPECT_EQ(screen::get_cell(10, 79), (screen::cell{'!', 27}));
  // From column 1 a width of 79 ends on column 79, so column 80 must stay untouched.
  EXPECT_EQ(screen::get_cell(10, 80), screen::cell{});
}

}  // namespace
