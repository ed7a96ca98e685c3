// The shared screen model and keyboard, for code that draws into cells and reads PC keystrokes
// by itself (the field editor). Changes are mirrored onto the terminal before the next key wait
// and before every console operation returns.
#pragma once

#include <cstdint>

#include "keys.h"

namespace tw::screen {

constexpr int rows = 25;
constexpr int columns = 80;

struct cell {
  uint8_t character = ' ';
  uint8_t attribute = 7;
  bool operator==(const cell&) const = default;
};

// Rows and columns count from 1. Positions outside the 25 x 80 cells are ignored (put) or read
// as a blank in attribute 7 (get).
cell get_cell(int row, int column);
void put_cell(int row, int column, cell c);

// The cursor's shape as the first and last scan line of an 8-line character cell, as the PC's
// colour adapters keep it: 6..7 is the ordinary thin cursor (shown as an underline), a shape of
// five or more lines (last - first >= 4) is the tall one (shown as a block).
struct cursor_shape {
  int first_line;
  int last_line;
  bool operator==(const cursor_shape&) const = default;
};
constexpr cursor_shape thin_cursor{6, 7};
constexpr cursor_shape tall_cursor{3, 7};

cursor_shape get_cursor_shape();
void set_cursor_shape(cursor_shape shape);
void get_cursor(int& row, int& column);
void set_cursor(int row, int column);

// Puts what changed in the model onto the terminal now.
void show();

// Waits for the next keystroke (character code and scan code), showing the model first.
keystroke wait_keystroke();

}  // namespace tw::screen
