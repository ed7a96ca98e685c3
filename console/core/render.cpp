// The writer: mirrors the screen model onto an ANSI/VT terminal, sending only what changed. It
// makes no system call: the bytes it makes are handed to write_display, and what it must know of
// the terminal (its size, what its terminfo entry says it can do, whether the line discipline
// turns LF into CR LF) is given to reset_renderer.
//
// A shadow copy holds what the terminal is known to show. Cells the program never wrote are never
// sent, so the terminal keeps what it showed before the program started. Scrolling the text window
// uses the terminal's scroll region, so a line that scrolls costs a line feed, not a repaint.
// Blanks are erased with the terminal's own sequences (erase in line, erase characters, erase in
// display) where that is shorter and gives exactly the blank the model holds: with the terminfo
// flag bce an erase takes the current background, without it the terminal's default one. The
// cursor moves by the shortest of CR, LF, the relative and single-coordinate forms and a full
// position.
//
// A terminal with fewer than 25 rows shows a view of them that follows the cursor: the rows above
// the view are hidden, so the row being written (a prompt on row 25, the bottom of a text window
// that scrolls there) is always on the screen. Rows and the shadow are counted as on the model;
// only the cursor positions sent are moved up by the hidden rows.
//
// Until the program places its cursor (by clearing, or by a position), a stream program's text is
// written as a stream at the terminal's cursor: its characters, CR and LF, and no absolute move.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "cp437.h"
#include "internal.h"

namespace tw::detail {
namespace {

struct shadow_cell {
  screen::cell c;
  bool known = false;
};

struct renderer_t {
  shadow_cell shadow[screen::rows][screen::columns];
  // Columns beyond 80 of a row (on a wider terminal) are known to be blank.
  bool right_clean[screen::rows];
  int rows = 25, columns = 80;  // the terminal's size
  int hidden = 0;               // model rows above the terminal's first row
  bool utf8 = true;
  terminal_caps caps;
  // What the terminal's state is known to be; -1 where it is not known. The cursor's row is in
  // model rows; a column of -1 with a known row is the state after the last column was written.
  int cursor_row = -1, cursor_column = -1;
  int attribute = -1;
  int region_top = 0, region_bottom = 0;  // terminal rows; 0: no region set by us
  int visible = -1;
  int shape = -1;  // 0 thin, 1 tall
  bool repaint = false;
  bool changed_region = false;
  bool out_of_sight = false;  // something drawn was outside the terminal at a render
  int line_column = 0;        // the column of text written as a stream; 0 when not known
  std::string out;
} R;

// Two restore buffers: the signal handler reads the one the index names while the other is
// rewritten.
char restore_buffers[2][128];
size_t restore_lengths[2];
std::atomic<int> restore_index{0};

void append_number(std::string& s, int n) { s += std::to_string(n); }

// ESC [ n final, with n left out where it is 1 (the default of every sequence used this way).
std::string csi(int n, char final) {
  std::string s = "\x1b[";
  if (n != 1) append_number(s, n);
  s += final;
  return s;
}

// A cell's character as the terminal can show it: its symbol in UTF-8, or an ASCII stand-in.
void append_symbol(std::string& s, uint8_t character) {
  if (R.utf8)
    s += cp437::to_utf8(character);
  else
    s += cp437::to_ascii(character);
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

// A full cursor position, in its shortest form.
std::string position(int terminal_row, int column) {
  if (column == 1) return terminal_row == 1 ? "\x1b[H" : "\x1b[" + std::to_string(terminal_row) + "H";
  std::string s;
  append_csi_pair(s, terminal_row, column, 'H');
  return s;
}

// The bytes the terminal receives for these: a LF is two where the line discipline adds a CR.
size_t wire_size(const std::string& s) {
  if (!R.caps.newline_returns) return s.size();
  return s.size() + size_t(std::count(s.begin(), s.end(), '\n'));
}

// PC colours number blue 1 and red 4, ANSI the other way round.
int ansi_colour(int pc) { return (pc & ~5) | ((pc & 1) << 2) | ((pc & 4) >> 2); }

std::string sgr(uint8_t a) {
  std::string s = "\x1b[";
  if ((a & 0x7F) != 7) {
    const int fg = a & 15, bg = (a >> 4) & 7;
    s += "0;";
    append_number(s, fg < 8 ? 30 + ansi_colour(fg) : 90 + ansi_colour(fg - 8));
    s += ';';
    append_number(s, 40 + ansi_colour(bg));
    if (a & 0x80) s += ";5";
  } else if (a & 0x80) {
    s += "0;5";
  }
  s += 'm';
  return s;
}

void set_attribute(uint8_t a) {
  if (R.attribute == a) return;
  R.out += sgr(a);
  R.attribute = a;
}

// Whether an erase can give blanks in attribute a: with bce in its background (the current
// colours are then set to a first), without it only in the terminal's default colours.
bool erase_gives(uint8_t a) { return R.caps.bce || (a & 0x7F) == 7; }

// What setting the colours for an erase to blanks in a costs.
size_t erase_colour_cost(uint8_t a) {
  if (!R.caps.bce || R.attribute == a) return 0;
  return sgr(a).size();
}

// The scroll region's bottom on the terminal (its last row when none is set).
int region_bottom_row() { return R.region_top ? R.region_bottom : R.rows; }

// Line feeds from terminal row from_row down to to_row move the cursor without scrolling.
bool line_feeds_move(int from_row, int to_row) {
  for (int r = from_row; r < to_row; ++r)
    if (r == region_bottom_row() || r >= R.rows) return false;
  return true;
}

// Relative moves up and down stop at the region's margins when the cursor is inside it.
bool relative_moves(int from_row, int to_row) {
  if (!R.region_top) return true;
  if (to_row > from_row) return !(from_row <= R.region_bottom && to_row > R.region_bottom);
  return !(from_row >= R.region_top && to_row < R.region_top);
}

// The shortest way along a row from column from (-1: not known) to column to, on the model row
// whose shadow is known.
std::string horizontal(int model_row, int from, int to) {
  if (from == to) return "";
  std::string best = "\r";
  if (to != 1) best += csi(to - 1, 'C');
  auto consider = [&](std::string s) {
    if (wire_size(s) < wire_size(best)) best = std::move(s);
  };
  if (R.caps.to_column) consider(csi(to, 'G'));
  if (from > 0 && to > from) {
    consider(csi(to - from, 'C'));
    // Sending again the cells in between, when the terminal already shows them.
    if (to - from <= 4) {
      std::string s;
      bool same = true;
      for (int c = from; c < to && same; ++c) {
        const auto& sh = R.shadow[model_row - 1][c - 1];
        same = sh.known && sh.c.attribute == R.attribute;
        if (same) append_symbol(s, sh.c.character);
      }
      if (same) consider(s);
    }
  } else if (from > 0 && to < from) {
    consider(csi(from - to, 'D'));
    if (from - to <= 2) consider(std::string(size_t(from - to), '\b'));
  }
  return best;
}

void move_to(int row, int column) {
  if (R.cursor_row == row && R.cursor_column == column) return;
  const int to = row - R.hidden;
  std::string best = position(to, column);
  if (R.cursor_row > 0) {
    const int from = R.cursor_row - R.hidden;
    const int dr = to - from;
    auto consider = [&](const std::string& vertical, int column_after) {
      std::string s = vertical + horizontal(row, column_after, column);
      if (wire_size(s) < wire_size(best)) best = std::move(s);
    };
    if (dr == 0) consider("", R.cursor_column);
    if (dr > 0 && dr <= 4 && line_feeds_move(from, to))
      consider(std::string(size_t(dr), '\n'), R.caps.newline_returns ? 1 : R.cursor_column);
    if (dr != 0 && relative_moves(from, to))
      consider(dr > 0 ? csi(dr, 'B') : csi(-dr, 'A'), R.cursor_column);
    if (dr != 0 && R.caps.to_row)
      consider(csi(to, 'd'), R.cursor_column);
  }
  R.out += best;
  R.cursor_row = row;
  R.cursor_column = column;
}

// The cursor after a character in the last column waits to wrap: its column is not where
// counting says, but it is still on the row.
void after_character(int column) {
  if (column >= R.columns) {
    R.cursor_column = -1;
    if (!R.caps.late_wrap) R.cursor_row = -1;
  } else {
    R.cursor_column = column + 1;
  }
}

void put_character(int row, int column, screen::cell c) {
  move_to(row, column);
  set_attribute(c.attribute);
  append_symbol(R.out, c.character);
  R.shadow[row - 1][column - 1] = {c, true};
  after_character(column);
}

void forget_terminal_state() {
  for (auto& row : R.shadow)
    for (auto& s : row) s.known = false;
  for (auto& changed : model.row_changed) changed = true;
  for (auto& clean : R.right_clean) clean = false;
  R.cursor_row = R.cursor_column = -1;
  R.attribute = -1;
  R.region_top = R.region_bottom = 0;
  R.visible = -1;
  R.shape = -1;
}

bool needs_sending(int r, int c) {
  if (!model.touched[r - 1][c - 1]) return false;
  const auto& s = R.shadow[r - 1][c - 1];
  return !s.known || !(s.c == model.cells[r - 1][c - 1]);
}

bool is_blank_in(int r, int c, screen::cell blank) {
  return model.touched[r - 1][c - 1] && model.cells[r - 1][c - 1] == blank;
}

// Rows from r on to the last shown are all blanks like `blank`; how many of their cells need
// sending, or -1 when they are not all such blanks.
int blank_rows_below(int r, screen::cell blank) {
  int needed = 0;
  const int columns = std::min(R.columns, screen::columns);
  for (int row = r; row <= last_shown(); ++row)
    for (int c = 1; c <= columns; ++c) {
      if (!is_blank_in(row, c, blank)) return -1;
      if (needs_sending(row, c)) ++needed;
    }
  return needed;
}

void mark_erased(int r, int from, int to, screen::cell blank) {
  for (int c = from; c <= to; ++c) R.shadow[r - 1][c - 1] = {blank, true};
}

void send_row(int r) {
  const int columns = std::min(R.columns, screen::columns);
  // A row the program cleared is cleared across the whole terminal, beyond column 80 too.
  bool wide_clear = model.row_cleared[r - 1] && R.columns > screen::columns && !R.right_clean[r - 1];
  model.row_cleared[r - 1] = false;
  int c = 1;
  while (c <= columns) {
    if (!needs_sending(r, c)) {
      ++c;
      continue;
    }
    const screen::cell m = model.cells[r - 1][c - 1];
    if (m.character == ' ' && erase_gives(m.attribute)) {
      // Sending the blanks costs about a byte a cell from the first that needs it to the last
      // (the cells between are sent again, or stepped over).
      int end = c, needed = 0;
      for (; end <= columns && is_blank_in(r, end, m); ++end)
        if (needs_sending(r, end)) needed = end - c + 1;
      const bool to_row_end = end > columns;
      const size_t colour = erase_colour_cost(m.attribute);
      // Erase in display: this row's rest and every row below it on the terminal, when the
      // terminal has no rows below the view that are not the program's.
      if (R.caps.erase_display && to_row_end && r < last_shown() &&
          R.hidden + R.rows == last_shown()) {
        const int below = blank_rows_below(r + 1, m);
        if (below > 0 && size_t(needed + below) > colour + 3) {
          move_to(r, c);
          set_attribute(m.attribute);
          R.out += "\x1b[J";
          for (int row = r; row <= last_shown(); ++row) {
            mark_erased(row, 1, screen::columns, m);
            R.right_clean[row - 1] = true;
            model.row_changed[row - 1] = false;
            model.row_cleared[row - 1] = false;
          }
          return;
        }
      }
      // Erase in line reaches the terminal's last column: on a wider terminal only a row that
      // is cleared, or blank there already, is erased beyond column 80.
      const bool line_erase = R.caps.erase_line && to_row_end &&
                              (R.columns <= screen::columns || wide_clear || R.right_clean[r - 1]);
      const std::string characters_erase = csi(end - c, 'X');
      const size_t cost = colour + (line_erase ? 3 : characters_erase.size());
      if ((line_erase || R.caps.erase_characters) && (size_t(needed) > cost || (line_erase && wide_clear))) {
        move_to(r, c);
        set_attribute(m.attribute);
        R.out += line_erase ? std::string("\x1b[K") : characters_erase;
        mark_erased(r, c, end - 1, m);
        if (line_erase) {
          wide_clear = false;
          R.right_clean[r - 1] = true;
        }
        c = end;
        continue;
      }
    }
    put_character(r, c, m);
    ++c;
  }
  if (wide_clear && R.caps.erase_line) {
    // The row's own cells were on the terminal already: erase what lies beyond them.
    move_to(r, screen::columns + 1);
    set_attribute(7);
    R.out += "\x1b[K";
    R.right_clean[r - 1] = true;
  }
}

// Whether a touched cell outside the terminal shows anything (a character, or a background
// that is not the terminal's own).
void note_what_is_out_of_sight() {
  if (R.out_of_sight || (R.rows >= screen::rows && R.columns >= screen::columns)) return;
  for (int r = 1; r <= screen::rows; ++r) {
    const bool row_hidden = r < first_shown() || r > last_shown();
    for (int c = row_hidden ? 1 : R.columns + 1; c <= screen::columns; ++c) {
      if (!model.touched[r - 1][c - 1]) continue;
      const screen::cell m = model.cells[r - 1][c - 1];
      const bool blank = m.character == ' ' || m.character == 0 || m.character == 255;
      if (!blank || (m.attribute & 0x70) != 0) {
        R.out_of_sight = true;
        return;
      }
    }
  }
}

void send_cells() {
  for (int r = first_shown(); r <= last_shown(); ++r) {
    if (!model.row_changed[r - 1]) continue;
    model.row_changed[r - 1] = false;
    send_row(r);
  }
}

// Moves the view so that the cursor's row is on the terminal, by as few rows as will do. The rows
// shown then all change, so the view is painted afresh on a cleared screen.
void follow_cursor() {
  if (!model.cursor_placed) return;
  int hidden = R.hidden;
  if (model.row > hidden + R.rows) hidden = model.row - R.rows;
  if (model.row <= hidden) hidden = model.row - 1;
  hidden = std::clamp(hidden, 0, std::max(0, screen::rows - R.rows));
  if (hidden == R.hidden) return;
  forget_terminal_state();
  R.hidden = hidden;
  R.out += "\x1b[r\x1b[m\x1b[2J";  // no region, normal colours, all blank
  R.attribute = 7;
  for (auto& row : R.shadow)
    for (auto& s : row) s = {{' ', 7}, true};
  for (auto& clean : R.right_clean) clean = true;
}

void send_cursor() {
  if (model.cursor_placed) {
    const int row = std::clamp(model.row, first_shown(), last_shown());
    const int column = std::min({model.column, screen::columns, R.columns});
    move_to(row, column);
  }
  const int visible = model.visible ? 1 : 0;
  if (R.visible != visible) {
    R.out += visible ? "\x1b[?25h" : "\x1b[?25l";
    R.visible = visible;
  }
  if (model.shape_chosen && model.visible) {
    const int tall = (model.shape.last_line - model.shape.first_line >= 4) ? 1 : 0;
    if (R.shape != tall) {
      if (R.caps.style == cursor_style::decscusr)
        R.out += tall ? "\x1b[1 q" : "\x1b[3 q";
      else if (R.caps.style == cursor_style::linux_console)
        R.out += tall ? "\x1b[?6c" : "\x1b[?2c";
      R.shape = tall;
    }
  }
}

void flush_out() {
  if (R.out.empty()) return;
  write_display(R.out);
  R.out.clear();
}

bool mirrored() { return platform.mirror; }

}  // namespace

void reset_renderer(int terminal_rows, int terminal_columns, bool utf8, const terminal_caps& caps) {
  forget_terminal_state();
  R.rows = std::max(terminal_rows, 1);
  R.columns = std::max(terminal_columns, 1);
  R.hidden = 0;
  R.utf8 = utf8;
  R.caps = caps;
  R.repaint = false;
  R.changed_region = false;
  R.out_of_sight = false;
  R.line_column = 0;
  R.out.clear();
  // The cursor is where the terminal had it, which is not known until asked; it is shown.
  R.visible = 1;
  update_restore_sequence();
}

void cursor_is_at(int row, int column) {
  R.cursor_row = row;
  R.cursor_column = column;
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
  R.line_column = 0;
  update_restore_sequence();
}

void render() {
  if (!mirrored()) return;
  if (R.repaint) {
    R.repaint = false;
    forget_terminal_state();
    R.rows = std::max(platform.terminal_rows, 1);
    R.columns = std::max(platform.terminal_columns, 1);
  }
  follow_cursor();
  note_what_is_out_of_sight();
  send_cells();
  send_cursor();
  flush_out();
  update_restore_sequence();
}

bool drawing_was_cut() { return R.out_of_sight; }

namespace {
// ESC [ digits H at i: the display's "go to row".
bool goes_to_a_row(std::string_view t, size_t i) {
  if (i + 2 >= t.size() || t[i + 1] != '[') return false;
  size_t j = i + 2;
  while (j < t.size() && t[j] >= '0' && t[j] <= '9') ++j;
  return j > i + 2 && j < t.size() && t[j] == 'H';
}
}  // namespace

size_t write_lines_at_cursor(std::string_view t) {
  size_t i = 0;
  if (R.attribute != 7 && !t.empty()) set_attribute(7);
  auto line_end = [] {
    R.out += R.caps.newline_returns ? "\n" : "\r\n";
    R.line_column = 1;
  };
  for (; i < t.size(); ++i) {
    const uint8_t b = uint8_t(t[i]);
    if (b == 13) {
      if (i + 1 < t.size() && t[i + 1] == '\n') {
        line_end();
        ++i;
      } else {
        R.out += '\r';
        R.line_column = 1;
      }
    } else if (b == 10) {
      // Down one row, the column kept, scrolling at the bottom.
      R.out += R.caps.newline_returns ? "\x1b" "D" : "\n";
    } else if (b == 7) {
      R.out += '\a';
    } else if (b == 27 && i + 2 < t.size() && t[i + 1] == '[' && t[i + 2] == 'K') {
      R.out += "\x1b[K";
      i += 2;
    } else if (b == 27 && i + 2 < t.size() && t[i + 1] == '[' && t[i + 2] == 'A') {
      R.out += "\x1b[A";
      i += 2;
    } else if (b == 27 && goes_to_a_row(t, i)) {
      break;  // a row to go to: the program places its cursor from here on
    } else {
      append_symbol(R.out, b);
      if (R.line_column > 0 && ++R.line_column > screen::columns) line_end();  // as the PC wraps
    }
  }
  flush_out();
  return i;
}

std::string end_of_lines() {
  return R.line_column == 1 || R.line_column == 0 ? std::string() : std::string("\r\n");
}

void scroll_up(int top, int bottom, uint8_t attribute) {
  top = std::max(top, 1);
  bottom = std::min(bottom, screen::rows);
  if (top > bottom) return;
  // The part of the rows on the terminal moves there, when their bottom row is shown: a row that
  // leaves the top of the view is hidden, like the rows above it.
  const int region_top = std::max(top, first_shown()) - R.hidden, region_bottom = bottom - R.hidden;
  const bool whole_terminal = region_top == 1 && region_bottom == R.rows;
  const bool use_terminal = mirrored() && bottom >= first_shown() && bottom <= last_shown() &&
                            !R.repaint && (whole_terminal || R.caps.scroll_region);
  if (use_terminal) {
    // The cells written so far go out before the rows move.
    send_cells();
    if (whole_terminal) {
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
    // The new row is blanked in the current background where the terminal does so.
    const bool exact = erase_gives(attribute);
    if (exact && R.caps.bce) set_attribute(attribute);
    R.out += '\n';
    if (R.caps.newline_returns)
      R.cursor_column = 1;
    else if (R.cursor_column < 0)
      R.cursor_row = -1;
    // Every row has just been sent, so the rows that move have nothing left to send.
    for (int r = std::max(top, first_shown()); r < bottom; ++r) {
      for (int c = 0; c < screen::columns; ++c) R.shadow[r - 1][c] = R.shadow[r][c];
      R.right_clean[r - 1] = R.right_clean[r];
    }
    for (int c = 0; c < screen::columns; ++c)
      R.shadow[bottom - 1][c] = {{' ', attribute}, exact};
    R.right_clean[bottom - 1] = true;
  } else {
    for (int r = top; r <= bottom; ++r) {
      for (auto& s : R.shadow[r - 1]) s.known = false;
      model.row_changed[r - 1] = true;
    }
  }
  for (int r = top; r < bottom; ++r) {
    for (int c = 0; c < screen::columns; ++c) {
      model.cells[r - 1][c] = model.cells[r][c];
      model.touched[r - 1][c] = model.touched[r][c];
    }
    model.row_cleared[r - 1] = model.row_cleared[r];
  }
  for (int c = 1; c <= screen::columns; ++c) put(bottom, c, {' ', attribute});
  model.row_cleared[bottom - 1] = false;
}

void clear_whole_display(uint8_t attribute) {
  blank_rows(1, screen::rows, attribute);
  model.cursor_placed = true;
  if (!mirrored() || R.repaint) return;
  if (!R.caps.erase_display) {
    // No erase in display: the blanks are sent as cells.
    for (auto& row : R.shadow)
      for (auto& sh : row) sh.known = false;
    return;
  }
  // Without bce the erase gives the default colours; cells in other colours are sent as blanks.
  const bool exact = erase_gives(attribute);
  if (R.caps.bce) set_attribute(attribute);
  R.out += "\x1b[2J\x1b[H";
  R.cursor_row = first_shown();
  R.cursor_column = 1;
  for (auto& row : R.shadow)
    for (auto& s : row) s = {{' ', attribute}, exact};
  for (auto& clean : R.right_clean) clean = true;
  for (auto& cleared : model.row_cleared) cleared = false;
}

void sound_bell() {
  if (platform.mirror)
    write_display("\a");
  else
    sys().ring_keyboard_bell();
}

void update_restore_sequence() {
  std::string s = "\x1b[0m";
  if (R.changed_region) s += "\x1b[r";
  if (mirrored() && model.cursor_placed) {
    // Put the cursor back where the program left it (a region reset homes it).
    append_csi_pair(s, std::clamp(model.row, first_shown(), last_shown()) - R.hidden,
                    std::min({model.column, screen::columns, R.columns}), 'H');
  }
  s += "\x1b[?25h";
  if (R.shape >= 0) {
    if (R.caps.style == cursor_style::decscusr) s += "\x1b[0 q";
    if (R.caps.style == cursor_style::linux_console) s += "\x1b[?0c";
  }
  const int next = 1 - restore_index.load();
  const size_t n = std::min(s.size(), sizeof restore_buffers[0]);
  std::memcpy(restore_buffers[next], s.data(), n);
  restore_lengths[next] = n;
  restore_index.store(next);
}

std::string cursor_below_the_drawing() {
  if (!model.cursor_placed) return end_of_lines();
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
