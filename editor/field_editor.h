// The field editor: a one-line edit field on the 25 x 80 screen.
//
// The caller hands it a string, a screen position and two attributes; the user edits the string
// in place on the screen with the PC editing keys until a key the field does not consume ends the
// edit. While the edit runs the field's screen cells are the edit buffer; the caller's string is
// filled from them when the edit ends.
#pragma once

#include <cstdint>
#include <string>

#include "screen.h"

namespace tw {

// What lives from one call to the next for the whole run (the two resume modes rely on it).
// Columns and the cursor position are 0-based screen positions.
struct field_state {
  int first_column = 0;
  int last_column = 0;
  int width = 0;                 // 0 until a fresh start with a non-empty text
  uint8_t edit_attribute = 7;    // as taken at the last fresh start
  bool upper_case = false;       // as taken at the last fresh start
  bool insert = false;           // false: overtype
  int cursor_row = 0;            // the field's row, and the cursor at the last exit
  int cursor_column = 0;
  screen::cursor_shape saved_shape = screen::thin_cursor;  // restored at every exit
};

// Entry modes passed in exit_code; any other value is a fresh start.
constexpr int16_t resume = 1;
constexpr int16_t resume_at_column = 2;

// Runs one edit. Arguments as the caller's variables:
//  text         in/out: the string to edit, its length the field's width; on return the
//               characters that stand in the field's cells (length unchanged)
//  text_length  out: characters up to and including the last one that is not a blank
//  exit_code    in: entry mode (low byte: 1 resume, 2 resume at column, else fresh start);
//               out: the character code of the key that ended the edit, or its scan code negated
//  numeric_only low byte 1: only - + . E e 0-9 are accepted (read at every key)
//  upper_case   low byte 1: a-z are shown and stored as A-Z (taken at a fresh start)
//  normal_attr  low byte: the field's attribute once the edit has ended
//  edit_attr    low byte: the field's attribute while the edit runs
//  row, column  1-based place of the field's first cell (taken at a fresh start); in the
//               resume-at-column mode, column is where the cursor is put
void edit_field(std::string& text, int16_t& text_length, int16_t& exit_code,
                const int16_t& numeric_only, const int16_t& upper_case,
                const int16_t& normal_attr, const int16_t& edit_attr, const int16_t& row,
                const int16_t& column);

// The same with a field state of the caller's own (the one above uses the program's).
void edit_field(field_state& state, std::string& text, int16_t& text_length,
                int16_t& exit_code, const int16_t& numeric_only, const int16_t& upper_case,
                const int16_t& normal_attr, const int16_t& edit_attr, const int16_t& row,
                const int16_t& column);

}  // namespace tw
