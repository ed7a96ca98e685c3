// Mirrors the screen model onto an ANSI/VT terminal, sending only what changed.
//
// A shadow copy holds what the terminal is known to show. Cells the program never wrote are never
// sent, so the terminal keeps what it showed before the program started. Scrolling the text window
// uses the terminal's scroll region, so a line that scrolls costs a line feed, not a repaint.
//
// A terminal with fewer than 25 rows shows a view of them that follows the cursor: the rows above
// the view are hidden, so the row being written (a prompt on row 25, the bottom of a text window
// that scrolls there) is always on the screen. Rows and the shadow are counted as on the model;
// only the cursor positions sent are moved up by the hidden rows.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "cp437.h"
#include "internal.h"

namespace tw::detail {
namespace {

struct shadow_cell {
  screen::cell c;
  bool known = false;
};

enum class cursor_style { linux_console, decscusr, none };

struct renderer_t {
  shadow_cell shadow[screen::rows][screen::columns];
  int rows = 25, columns = 80;  // the terminal's size
  int hidden = 0;               // model rows above the terminal's first row
  bool utf8 = true;
  cursor_style style = cursor_style::decscusr;
  // What the terminal's state is known to be; -1 or false where it is not known.
  int cursor_row = -1, cursor_column = -1;
  int attribute = -1;
  int region_top = 0, region_bottom = 0;  // 0: no region set by us
  int visible = -1;
  int shape = -1;  // 0 thin, 1 tall
  bool repaint = false;
  bool changed_region = false;
  std::string out;
} R;

// Two restore buffers: the signal handler reads the one the index names while the other is
// rewritten.
char restore_buffers[2][128];
size_t restore_lengths[2];
std::atomic<int> restore_index{0};

void append_number(std::string& s, int n) { s += std::to_string(n); }

// A cell's character as the terminal can show it: its symbol in UTF-8, or an ASCII stand-in.
void append_symbol(uint8_t character) {
  if (R.utf8)
    R.out += cp437::to_utf8(character);
  else
    R.out += cp437::to_ascii(character);
}

// The first and last model rows on the terminal.
int first_shown() { return R.hidden + 1; }
int last_shown() { return std::min(R.hidden + R.rows, screen::rows); }

// ESC [ a ; b final: a cursor position (H) or a scroll region (r).
void append_csi_pair(std::string& s, int a, int b, char final) {
  s += "\x1b[";
  append_number(s, a);
  s += ';';
  append_number(s, b);
  s += final;
}

// PC colours number blue 1 and red 4, ANSI the other way round.
int ansi_colour(int pc) { return (pc & ~5) | ((pc & 1) << 2) | ((pc & 4) >> 2); }

void set_attribute(uint8_t a) {
  if (R.attribute == a) return;
  R.out += "\x1b[0";
  if ((a & 0x7F) != 7) {
    const int fg = a & 15, bg = (a >> 4) & 7;
    R.out += ';';
    append_number(R.out, fg < 8 ? 30 + ansi_colour(fg) : 90 + ansi_colour(fg - 8));
    R.out += ';';
    append_number(R.out, 40 + ansi_colour(bg));
  }
  if (a & 0x80) R.out += ";5";
  R.out += 'm';
  R.attribute = a;
}

void move_to(int row, int column) {
  if (R.cursor_row == row && R.cursor_column == column) return;
  if (R.cursor_row == row && column == 1) {
    R.out += '\r';
  } else if (R.cursor_row == row && R.cursor_column > 0 && column > R.cursor_column &&
             column - R.cursor_column <= 3) {
    // A short step right: resend the cells in between when the terminal already shows them.
    bool same = true;
    for (int c = R.cursor_column; c < column && same; ++c) {
      const auto& s = R.shadow[row - 1][c - 1];
      same = s.known && s.c.attribute == R.attribute;
    }
    if (!same) {
      R.out += "\x1b[";
      append_number(R.out, column - R.cursor_column);
      R.out += 'C';
    } else {
      for (int c = R.cursor_column; c < column; ++c)
        append_symbol(R.shadow[row - 1][c - 1].c.character);
    }
  } else {
    append_csi_pair(R.out, row - R.hidden, column, 'H');
  }
  R.cursor_row = row;
  R.cursor_column = column;
}

void put_character(int row, int column, screen::cell c) {
  move_to(row, column);
  set_attribute(c.attribute);
  append_symbol(c.character);
  R.shadow[row - 1][column - 1] = {c, true};
  // After the last column the terminal waits to wrap; its cursor is not where counting says.
  if (column >= R.columns)
    R.cursor_row = R.cursor_column = -1;
  else
    ++R.cursor_column;
}

void forget_terminal_state() {
  for (auto& row : R.shadow)
    for (auto& s : row) s.known = false;
  for (auto& changed : model.row_changed) changed = true;
  R.cursor_row = R.cursor_column = -1;
  R.attribute = -1;
  R.region_top = R.region_bottom = 0;
  R.visible = -1;
  R.shape = -1;
}

void flush_out() {
  if (R.out.empty()) return;
  write_display(R.out);
  R.out.clear();
}

void send_cells() {
  const int columns = std::min(R.columns, screen::columns);
  for (int r = first_shown(); r <= last_shown(); ++r) {
    if (!model.row_changed[r - 1]) continue;
    model.row_changed[r - 1] = false;
    for (int c = 1; c <= columns; ++c) {
      if (!model.touched[r - 1][c - 1]) continue;
      const auto& s = R.shadow[r - 1][c - 1];
      const auto& m = model.cells[r - 1][c - 1];
      if (!s.known || !(s.c == m)) put_character(r, c, m);
    }
  }
}

// Moves the view so that the cursor's row is on the terminal, by as few rows as will do. The rows
// shown then all change, so the view is painted afresh on a cleared screen.
void follow_cursor() {
  int hidden = R.hidden;
  if (model.row > hidden + R.rows) hidden = model.row - R.rows;
  if (model.row <= hidden) hidden = model.row - 1;
  hidden = std::clamp(hidden, 0, std::max(0, screen::rows - R.rows));
  if (hidden == R.hidden) return;
  forget_terminal_state();
  R.hidden = hidden;
  R.out += "\x1b[r\x1b[0m\x1b[2J";  // no region, normal colours, all blank
  R.attribute = 7;
  for (auto& row : R.shadow)
    for (auto& s : row) s = {{' ', 7}, true};
}

void send_cursor() {
  const int row = std::clamp(model.row, first_shown(), last_shown());
  const int column = std::min({model.column, screen::columns, R.columns});
  move_to(row, column);
  const int visible = model.visible ? 1 : 0;
  if (R.visible != visible) {
    R.out += visible ? "\x1b[?25h" : "\x1b[?25l";
    R.visible = visible;
  }
  if (model.shape_chosen && model.visible) {
    const int tall = (model.shape.last_line - model.shape.first_line >= 4) ? 1 : 0;
    if (R.shape != tall) {
      if (R.style == cursor_style::decscusr)
        R.out += tall ? "\x1b[1 q" : "\x1b[3 q";
      else if (R.style == cursor_style::linux_console)
        R.out += tall ? "\x1b[?6c" : "\x1b[?2c";
      R.shape = tall;
    }
  }
}

}  // namespace

void reset_renderer(int terminal_rows, int terminal_columns, bool utf8, const std::string& term) {
  forget_terminal_state();
  R.rows = std::max(terminal_rows, 1);
  R.columns = std::max(terminal_columns, 1);
  R.hidden = 0;
  R.utf8 = utf8;
  R.repaint = false;
  R.changed_region = false;
  R.out.clear();
  if (term.rfind("linux", 0) == 0)
    R.style = cursor_style::linux_console;
  else if (term.rfind("screen", 0) == 0 && !getenv("TMUX"))
    R.style = cursor_style::none;  // GNU screen has no cursor shapes
  else
    R.style = cursor_style::decscusr;
  // The terminal's own state: its cursor is where the start-up query found it.
  R.cursor_row = model.row;
  R.cursor_column = model.column;
  R.visible = 1;
  update_restore_sequence();
}

void request_repaint() { R.repaint = true; }

void take_the_screen_as_it_is() {
  forget_terminal_state();
  for (auto& row : model.touched)
    for (auto& t : row) t = false;
  for (auto& changed : model.row_changed) changed = false;
  R.rows = std::max(platform.terminal_rows, 1);
  R.columns = std::max(platform.terminal_columns, 1);
  R.hidden = 0;
  R.repaint = false;
  R.cursor_row = model.row;
  R.cursor_column = model.column;
  update_restore_sequence();
}

void render() {
  if (!platform.display) return;
  if (R.repaint) {
    R.repaint = false;
    forget_terminal_state();
    R.rows = platform.terminal_rows;
    R.columns = platform.terminal_columns;
  }
  follow_cursor();
  send_cells();
  send_cursor();
  flush_out();
  update_restore_sequence();
}

void scroll_up(int top, int bottom, uint8_t attribute) {
  top = std::max(top, 1);
  bottom = std::min(bottom, screen::rows);
  if (top > bottom) return;
  // The part of the rows on the terminal moves there, when their bottom row is shown: a row that
  // leaves the top of the view is hidden, like the rows above it.
  const bool use_terminal =
      platform.display && bottom >= first_shown() && bottom <= last_shown() && !R.repaint;
  if (use_terminal) {
    // The cells written so far go out before the rows move.
    send_cells();
    const int region_top = std::max(top, first_shown()) - R.hidden, region_bottom = bottom - R.hidden;
    if (region_top == 1 && region_bottom == R.rows) {
      // The whole terminal: no region, so the lines that leave the top reach its scrollback.
      if (R.region_top != 0) {
        R.out += "\x1b[r";
        R.region_top = R.region_bottom = 0;
        R.cursor_row = R.cursor_column = -1;
      }
    } else if (R.region_top != region_top || R.region_bottom != region_bottom) {
      append_csi_pair(R.out, region_top, region_bottom, 'r');
      R.region_top = region_top;
      R.region_bottom = region_bottom;
      R.changed_region = true;
      R.cursor_row = R.cursor_column = -1;  // setting a region homes the cursor
    }
    if (R.cursor_row != bottom) move_to(bottom, 1);
    set_attribute(attribute);  // the new row is blanked in the current background
    R.out += '\n';
    R.cursor_column = -1;  // a line feed may or may not return the carriage
    R.cursor_row = bottom;
    // Every row has just been sent, so the rows that move have nothing left to send.
    for (int r = std::max(top, first_shown()); r < bottom; ++r)
      for (int c = 0; c < screen::columns; ++c) R.shadow[r - 1][c] = R.shadow[r][c];
    for (int c = 0; c < screen::columns; ++c)
      R.shadow[bottom - 1][c] = {{' ', attribute}, true};
    flush_out();
  } else {
    for (int r = top; r <= bottom; ++r) {
      for (auto& s : R.shadow[r - 1]) s.known = false;
      model.row_changed[r - 1] = true;
    }
  }
  for (int r = top; r < bottom; ++r)
    for (int c = 0; c < screen::columns; ++c) {
      model.cells[r - 1][c] = model.cells[r][c];
      model.touched[r - 1][c] = model.touched[r][c];
    }
  for (int c = 1; c <= screen::columns; ++c) put(bottom, c, {' ', attribute});
}

void clear_whole_display(uint8_t attribute) {
  blank_rows(1, screen::rows, attribute);
  if (!platform.display || R.repaint) return;
  set_attribute(attribute);
  R.out += "\x1b[2J\x1b[H";
  R.cursor_row = first_shown();
  R.cursor_column = 1;
  for (auto& row : R.shadow)
    for (auto& s : row) s = {{' ', attribute}, true};
  flush_out();
}

void sound_bell() {
  if (platform.display) {
    write_display("\a");
  } else if (platform.keyboard_fd >= 0 && !platform.in_process) {
    // Standard output goes elsewhere, but the bell is the terminal's: it rings where the keys
    // come from.
    [[maybe_unused]] const ssize_t w = ::write(platform.keyboard_fd, "\a", 1);
  }
}

void update_restore_sequence() {
  std::string s = "\x1b[0m";
  if (R.changed_region) s += "\x1b[r";
  if (platform.display) {
    // Put the cursor back where the program left it (a region reset homes it).
    append_csi_pair(s, std::clamp(model.row, first_shown(), last_shown()) - R.hidden,
                    std::min({model.column, screen::columns, R.columns}), 'H');
  }
  s += "\x1b[?25h";
  if (R.shape >= 0) {
    if (R.style == cursor_style::decscusr) s += "\x1b[0 q";
    if (R.style == cursor_style::linux_console) s += "\x1b[?0c";
  }
  const int next = 1 - restore_index.load();
  const size_t n = std::min(s.size(), sizeof restore_buffers[0]);
  std::memcpy(restore_buffers[next], s.data(), n);
  restore_lengths[next] = n;
  restore_index.store(next);
}

std::string cursor_below_the_drawing() {
  int drawn = 0;
  for (int r = screen::rows; r >= 1 && drawn == 0; --r)
    for (int c = 1; c <= screen::columns; ++c) {
      const uint8_t ch = model.cells[r - 1][c - 1].character;
      if (model.touched[r - 1][c - 1] && ch != 0 && ch != ' ' && ch != 255) {
        drawn = r;
        break;
      }
    }
  const int row = std::max(drawn + 1, model.row) - R.hidden;
  std::string s;
  if (row <= R.rows) {
    append_csi_pair(s, std::max(row, 1), 1, 'H');
  } else {
    append_csi_pair(s, R.rows, 1, 'H');
    s += "\r\n";  // below the terminal's last row: it scrolls up one
  }
  return s;
}

const char* restore_sequence(size_t& length) {
  const int i = restore_index.load();
  length = restore_lengths[i];
  return restore_buffers[i];
}

}  // namespace tw::detail
