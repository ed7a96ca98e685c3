#include "field_editor.h"

#include <algorithm>
#include <optional>

namespace tw {
namespace {

constexpr uint8_t alt_c = 46, alt_r = 19;

uint8_t low_byte(int16_t value) { return static_cast<uint8_t>(value & 0xFF); }

uint8_t apply_case(const field_state& f, uint8_t c) {
  return f.upper_case && c >= 'a' && c <= 'z' ? static_cast<uint8_t>(c & ~0x20) : c;
}

bool numeric_character(uint8_t c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'E' || c == 'e';
}

// The field's cells, by 0-based screen column on the field's row.
screen::cell cell_at(const field_state& f, int column) {
  return screen::get_cell(f.cursor_row + 1, column + 1);
}
void put_at(const field_state& f, int column, screen::cell c) {
  screen::put_cell(f.cursor_row + 1, column + 1, c);
}

void set_field_attribute(const field_state& f, uint8_t attribute) {
  for (int col = f.first_column; col <= f.last_column; ++col) {
    screen::cell c = cell_at(f, col);
    c.attribute = attribute;
    put_at(f, col, c);
  }
}

// Draws the caller's text into the field in the edit attribute.
void draw_text(const field_state& f, const std::string& text) {
  for (int i = 0; i < f.width; ++i) {
    uint8_t c = i < static_cast<int>(text.size()) ? static_cast<uint8_t>(text[i]) : ' ';
    put_at(f, f.first_column + i, {apply_case(f, c), f.edit_attribute});
  }
}

// Where the text ends: the length up to the last character that is not a blank, and the column
// just after it (or that column itself when it is the field's last).
struct text_end {
  int length;
  int column;
};
text_end find_text_end(const field_state& f) {
  int col = f.last_column;
  while (col > f.first_column && cell_at(f, col).character == ' ') --col;
  if (cell_at(f, col).character == ' ') return {0, f.first_column};
  return {col - f.first_column + 1, std::min(col + 1, f.last_column)};
}

// Moves the cells (character and attribute) between `from` and the field's last cell one place;
// the cell left behind keeps its old contents for the caller to change.
void shift_left(const field_state& f, int from) {
  for (int col = from; col < f.last_column; ++col) put_at(f, col, cell_at(f, col + 1));
}
void shift_right(const field_state& f, int from) {
  for (int col = f.last_column; col > from; --col) put_at(f, col, cell_at(f, col - 1));
}

void delete_at_cursor(const field_state& f) {
  shift_left(f, f.cursor_column);
  screen::cell last = cell_at(f, f.last_column);
  last.character = ' ';
  put_at(f, f.last_column, last);
}

// Stores a typed (or pasted) character at the cursor, in the field's case, moving the rest of the
// field right first in insert mode; the cursor stays. A numeric field refuses every character
// but a number's: nothing is stored then. Gives the character stored.
std::optional<uint8_t> store_typed(const field_state& f, uint8_t character, bool numeric_only) {
  if (numeric_only && !numeric_character(character)) return std::nullopt;
  const uint8_t c = apply_case(f, character);
  if (f.insert) shift_right(f, f.cursor_column);
  screen::cell under = cell_at(f, f.cursor_column);
  under.character = c;
  put_at(f, f.cursor_column, under);
  return c;
}

void place_cursor(const field_state& f) {
  screen::set_cursor(std::clamp(f.cursor_row + 1, 1, screen::rows),
                     std::clamp(f.cursor_column + 1, 1, screen::columns));
}

void finish(field_state& f, int code, std::string& text, int16_t& text_length,
            int16_t& exit_code, uint8_t normal_attribute) {
  exit_code = static_cast<int16_t>(code);
  text_length = static_cast<int16_t>(find_text_end(f).length);
  const int n = std::min(f.width, static_cast<int>(text.size()));
  for (int i = 0; i < n; ++i) text[i] = static_cast<char>(cell_at(f, f.first_column + i).character);
  set_field_attribute(f, normal_attribute);
  screen::set_cursor_shape(f.saved_shape);
  screen::show();
}

}  // namespace

void edit_field(field_state& f, std::string& text, int16_t& text_length, int16_t& exit_code,
                const int16_t& numeric_only, const int16_t& upper_case,
                const int16_t& normal_attr, const int16_t& edit_attr, const int16_t& row,
                const int16_t& column) {
  const uint8_t mode = low_byte(exit_code);
  f.paste_filled_last = false;
  if ((mode == resume || mode == resume_at_column) && f.width > 0) {
    if (mode == resume_at_column)
      f.cursor_column = std::clamp(column - 1, f.first_column, f.last_column);
    set_field_attribute(f, low_byte(edit_attr));
  } else {
    f.saved_shape = screen::get_cursor_shape();
    f.insert = f.saved_shape.last_line - f.saved_shape.first_line >= 4;
    f.cursor_row = row - 1;
    f.first_column = column - 1;
    f.cursor_column = f.first_column;
    f.upper_case = low_byte(upper_case) == 1;
    f.edit_attribute = low_byte(edit_attr);
    f.width = static_cast<int>(text.size());
    if (f.width == 0) return;
    f.last_column = f.first_column + f.width - 1;
    draw_text(f, text);
  }

  for (;;) {
    screen::set_cursor_shape(f.insert ? screen::tall_cursor : screen::thin_cursor);
    place_cursor(f);
    const keystroke key = screen::wait_keystroke();
    const bool on_first = f.cursor_column <= f.first_column;
    const bool on_last = f.cursor_column >= f.last_column;
    std::optional<int> code;  // set: the edit ends with it
    if (key.scan == scan::pasted) {
      // Pasted text is characters, whatever their codes: each is stored as it is typed, up to
      // the field's last cell; the paste ends no edit and the field takes no more than it holds.
      if (f.paste_filled_last) continue;
      if (!store_typed(f, key.character, low_byte(numeric_only) == 1)) continue;
      if (on_last)
        f.paste_filled_last = true;
      else
        ++f.cursor_column;
      continue;
    }
    f.paste_filled_last = false;
    if (key.character == 8) {
      if (on_first) {
        code = 8;
      } else {
        --f.cursor_column;
        delete_at_cursor(f);
      }
    } else if (key.character >= 1 && key.character <= 31) {
      code = key.character;
    } else if (key.character >= 32) {
      const std::optional<uint8_t> c = store_typed(f, key.character, low_byte(numeric_only) == 1);
      if (!c) continue;
      if (on_last)
        code = *c;
      else
        ++f.cursor_column;
    } else {
      switch (key.scan) {
        case scan::left:
          if (on_first)
            code = -scan::left;
          else
            --f.cursor_column;
          break;
        case scan::right:
          if (on_last)
            code = -scan::right;
          else
            ++f.cursor_column;
          break;
        case scan::del:
          delete_at_cursor(f);
          break;
        case scan::home:
          f.cursor_column = f.first_column;
          break;
        case scan::end:
          f.cursor_column = find_text_end(f).column;
          break;
        case alt_c:  // clear the field
          for (int col = f.first_column; col <= f.last_column; ++col)
            put_at(f, col, {' ', f.edit_attribute});
          f.cursor_column = f.first_column;
          break;
        case alt_r:  // back to the text as this call was given it
          draw_text(f, text);
          break;
        case scan::insert:
          f.insert = !f.insert;
          break;
        default:
          code = -key.scan;
      }
    }
    if (code) {
      finish(f, *code, text, text_length, exit_code, low_byte(normal_attr));
      return;
    }
  }
}

void edit_field(std::string& text, int16_t& text_length, int16_t& exit_code,
                const int16_t& numeric_only, const int16_t& upper_case,
                const int16_t& normal_attr, const int16_t& edit_attr, const int16_t& row,
                const int16_t& column) {
  static field_state program_field;
  edit_field(program_field, text, text_length, exit_code, numeric_only, upper_case, normal_attr,
             edit_attr, row, column);
}

}  // namespace tw
