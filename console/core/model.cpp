// The 25 x 80 screen model that every console operation changes, and the screen interface that
// the field editor uses to draw into cells and read keys by itself.
#include <algorithm>
#include <iterator>

#include "internal.h"

namespace tw::detail {

// Rows and columns count from 1 in the functions here, while the arrays count from 0, hence the "-
// 1" at each access.
model_t model;

void reset_model() {
  for (auto& row : model.cells)
    for (auto& c : row) c = screen::cell{};
  for (auto& row : model.touched)
    for (auto& t : row) t = false;
  // Every row counts as changed after a reset although no cell counts as touched.
  for (auto& changed : model.row_changed) changed = true;
  for (auto& cleared : model.row_cleared) cleared = false;
  model.cursor_placed = true;
  model.row = 1;
  model.column = 1;
  model.visible = true;
  model.shape = screen::thin_cursor;
  model.shape_chosen = false;
}

// A position off the screen is ignored, neither wrapped nor clamped: column 81 writes nothing. The
// cursor stays where it was.
void put(int row, int column, screen::cell c) {
  if (row < 1 || row > screen::rows || column < 1 || column > screen::columns) return;
  model.cells[row - 1][column - 1] = c;
  model.touched[row - 1][column - 1] = true;
  model.row_changed[row - 1] = true;
}

void blank_rows(int top, int bottom, uint8_t attribute) {
  // The range is cut to the screen, so 0 to 30 blanks rows 1 to 25; a top below the bottom blanks
  // nothing.
  for (int r = std::max(top, 1); r <= std::min(bottom, screen::rows); ++r) {
    const screen::cell blank{' ', attribute};
    std::fill(std::begin(model.cells[r - 1]), std::end(model.cells[r - 1]), blank);
    std::fill(std::begin(model.touched[r - 1]), std::end(model.touched[r - 1]), true);
    model.row_changed[r - 1] = true;
    model.row_cleared[r - 1] = true;
  }
}

}  // namespace tw::detail

namespace tw::screen {

using detail::model;

cell get_cell(int row, int column) {
  if (row < 1 || row > rows || column < 1 || column > columns) return {};
  return model.cells[row - 1][column - 1];
}

void put_cell(int row, int column, cell c) { detail::put(row, column, c); }

cursor_shape get_cursor_shape() { return model.shape; }

void set_cursor_shape(cursor_shape shape) {
  model.shape = shape;
  // Set even when the shape equals the current one, so a deliberate thin cursor differs from the
  // reset default.
  model.shape_chosen = true;
}

void get_cursor(int& row, int& column) {
  row = model.row;
  // A stored column past the edge reads as 80; the model itself keeps its value.
  column = std::min(model.column, columns);
}

void set_cursor(int row, int column) {
  model.row = std::clamp(row, 1, rows);
  model.column = std::clamp(column, 1, columns);
  model.cursor_placed = true;
}

void show() { detail::render(); }

keystroke wait_keystroke() {
  using namespace detail;
  // Kept across calls: once one key has been returned, a later end of input gives no message.
  static bool any_key = false;
  render();
  for (;;) {
    if (!key_queue.empty()) {
      keystroke k = key_queue.front();
      key_queue.pop_front();
      any_key = true;
      return k;
    }
    if (has_keyboard()) {
      wait_input(std::nullopt);
      // The kind is tested first, so a stream console leaves the break request untaken here.
      if (console.kind == console_kind::screen && take_break_request()) do_break();
    } else if (!read_stdin_keys()) {
      // Nothing to show the screen on and no key ever came: the run did nothing, and says why.
      if (!any_key && !platform.mirror && !platform.in_process)
        tell_at_end("no terminal to show the screen on, and nothing on standard input");
      end_program();
    }
  }
}

}  // namespace tw::screen
