/*
 * Turns a byte stream of UTF-8 text and escape sequences into put, blank, scroll, cursor and bell
 * operations on a target. feed splits the bytes: characters gather in a run on one row in one
 * attribute, while controls and sequences move, erase, scroll or recolour. The run is flushed
 * before such a step, so the target sees the operations in stream order. Input cut off in
 * mid-sequence is kept and put in front of the next call's bytes.
 */
#include "cell_console.h"

#include <algorithm>
#include <vector>

namespace tw::windows_cells {
namespace {

// ANSI colours number red 1 and blue 4; the console (as the PC) blue 1 and red 4.
int pc_colour(int ansi) { return (ansi & 2) | ((ansi & 1) << 2) | ((ansi & 4) >> 2); }

// An empty field counts as 0 and the last field is pushed even without a semicolon, so "5;;7"
// gives 5, 0, 7 and the result has at least one element.
std::vector<int> numbers_of(std::string_view params) {
  std::vector<int> n;
  int value = 0;
  bool any = false;
  for (char c : params) {
    if (c >= '0' && c <= '9') {
      // The cap keeps the next multiplication, and later sums with a row or column, from
      // overflowing an int.
      value = std::min(value * 10 + (c - '0'), 100000);
      any = true;
    } else if (c == ';') {
      n.push_back(any ? value : 0);
      value = 0;
      any = false;
    }
  }
  n.push_back(any ? value : 0);
  return n;
}

// The length of the UTF-8 character that begins with b (1 for a stray byte).
int utf8_length(unsigned char b) {
  if (b < 0xC0) return 1;
  if (b < 0xE0) return 2;
  if (b < 0xF0) return 3;
  return 4;
}

}  // namespace

// A size below 1 becomes 1, so the clamps to rows_ - 1 and columns_ - 1 have a valid range.
interpreter::interpreter(cell_target& target, int rows, int columns)
    : target_(target), rows_(std::max(rows, 1)), columns_(std::max(columns, 1)),
      bottom_(rows_ - 1) {}

void interpreter::resize(int rows, int columns) {
  flush_run();
  rows_ = std::max(rows, 1);
  columns_ = std::max(columns, 1);
  top_ = 0;
  bottom_ = rows_ - 1;
  row_ = std::min(row_, rows_ - 1);
  column_ = std::min(column_, columns_ - 1);
  wrap_pending_ = false;
}

// The run goes out in the current attribute_, so a caller that changes the attribute must flush
// first.
void interpreter::flush_run() {
  if (run_.empty()) return;
  target_.put(run_row_, run_column_, run_, attribute_);
  run_.clear();
}

void interpreter::move_to(int row, int column) {
  flush_run();
  row_ = std::clamp(row, 0, rows_ - 1);
  column_ = std::clamp(column, 0, columns_ - 1);
  wrap_pending_ = false;
}

void interpreter::line_feed() {
  flush_run();
  // Only the region's bottom row scrolls. With region 0 to 22 in 25 rows, a feed on row 22
  // scrolls, one on row 23 moves down, and one on row 24 changes nothing.
  if (row_ == bottom_) {
    target_.scroll(top_, bottom_, 1, attribute_);
  } else if (row_ < rows_ - 1) {
    ++row_;
  }
  wrap_pending_ = false;
}

void interpreter::printable(char16_t c) {
  // The wrap is put off until another character comes, so filling the last cell of the bottom row
  // does not scroll. In 80 columns the 80th character leaves column_ at 79, and the 81st goes to
  // column 0 of the next row.
  if (wrap_pending_) {
    flush_run();
    column_ = 0;
    line_feed();
  }
  if (run_.empty()) {
    run_row_ = row_;
    run_column_ = column_;
  }
  run_ += c;
  if (column_ == columns_ - 1) {
    wrap_pending_ = true;
  } else {
    ++column_;
  }
}

void interpreter::select_graphic_rendition(std::string_view params) {
  flush_run();
  // Codes apply from left to right, and an empty list is one 0, a reset. "0;1;31" resets, sets
  // bold, then sets red as 4, giving attribute 0x0C.
  for (int n : numbers_of(params)) {
    if (n == 0) {
      foreground_ = 7, background_ = 0, bold_ = false, reverse_ = false;
    } else if (n == 1) {
      bold_ = true;
    } else if (n == 22) {
      bold_ = false;
    } else if (n == 7) {
      reverse_ = true;
    } else if (n == 27) {
      reverse_ = false;
    } else if (n >= 30 && n <= 37) {
      foreground_ = pc_colour(n - 30);
    } else if (n == 39) {
      foreground_ = 7;
    } else if (n >= 40 && n <= 47) {
      background_ = pc_colour(n - 40);
    } else if (n == 49) {
      background_ = 0;
    } else if (n >= 90 && n <= 97) {
      foreground_ = 8 + pc_colour(n - 90);
    } else if (n >= 100 && n <= 107) {
      background_ = 8 + pc_colour(n - 100);
    }
    // Blink (5) and the rest have no console attribute: the colours stay as they are.
  }
  // Rebuilt from the remembered state, so that 22 and 27 can undo bold and reverse. Bold is added
  // before the swap: bold red on black reversed is 0xC0.
  int fg = foreground_ | (bold_ ? 8 : 0), bg = background_;
  if (reverse_) std::swap(fg, bg);
  attribute_ = uint16_t((fg & 15) | ((bg & 15) << 4));
}

void interpreter::control_sequence(std::string_view params, char intermediate, char final) {
  const bool private_mode = !params.empty() && params[0] == '?';
  if (private_mode) params.remove_prefix(1);
  const std::vector<int> n = numbers_of(params);
  // The raw value serves the erasures, where 0 has its own meaning; count serves the moves, where
  // 0 or nothing means 1.
  const int first = n[0];
  const int count = std::max(first, 1);
  if (intermediate == ' ') {
    if (final == 'q') {  // cursor shape: 1 and 2 a block, 3 and 4 an underline, 0 the default
      flush_run();
      tall_ = first == 1 || first == 2;
    }
    return;
  }
  if (private_mode) {
    if (first == 25 && (final == 'h' || final == 'l')) {
      flush_run();
      visible_ = final == 'h';
    }
    // Other private sequences end here, so that their final letter is not taken for the ordinary
    // command.
    return;
  }
  switch (final) {
    case 'H':
    case 'f':
      move_to(std::max(first, 1) - 1, std::max(n.size() > 1 ? n[1] : 1, 1) - 1);
      break;
    case 'A': move_to(row_ - count, column_); break;
    case 'B': move_to(row_ + count, column_); break;
    case 'C': move_to(row_, column_ + count); break;
    case 'D': move_to(row_, column_ - count); break;
    case 'E': move_to(row_ + count, 0); break;
    case 'F': move_to(row_ - count, 0); break;
    case 'G': move_to(row_, count - 1); break;
    case 'd': move_to(count - 1, column_); break;
    case 'K': {
      flush_run();
      // With the cursor at column 10 of 80, 0 blanks 70 cells from column 10, 1 blanks 11 from
      // column 0, and 2 blanks the whole row.
      const int from = first == 0 ? column_ : 0;
      const int to = first == 1 ? column_ + 1 : columns_;
      if (first <= 2) target_.blank(row_, from, to - from, attribute_);
      break;
    }
    case 'J': {
      flush_run();
      if (first == 0) {
        target_.blank(row_, column_, columns_ - column_, attribute_);
        for (int r = row_ + 1; r < rows_; ++r) target_.blank(r, 0, columns_, attribute_);
      } else if (first == 1) {
        for (int r = 0; r < row_; ++r) target_.blank(r, 0, columns_, attribute_);
        target_.blank(row_, 0, column_ + 1, attribute_);
      } else if (first == 2 || first == 3) {
        for (int r = 0; r < rows_; ++r) target_.blank(r, 0, columns_, attribute_);
      }
      break;
    }
    case 'X':
      flush_run();
      target_.blank(row_, column_, std::min(count, columns_ - column_), attribute_);
      break;
    case 'm': select_graphic_rendition(params); break;
    case 'r': {
      flush_run();
      const int top = std::max(first, 1) - 1;
      // A bottom that is absent or 0 means the last row. "5;20" gives rows 4 to 19; a region of
      // under two rows leaves the old one in force.
      const int bottom = (n.size() > 1 && n[1] > 0 ? std::min(n[1], rows_) : rows_) - 1;
      if (top < bottom) {
        top_ = top;
        bottom_ = bottom;
      } else if (params.empty()) {
        top_ = 0;
        bottom_ = rows_ - 1;
      }
      move_to(0, 0);  // a region set homes the cursor
      break;
    }
    case 'S':
      flush_run();
      // The count is not cut to the region's height, so the target must accept a larger one.
      target_.scroll(top_, bottom_, count, attribute_);
      break;
    case 'T':
      flush_run();
      target_.scroll(top_, bottom_, -count, attribute_);
      break;
    case 'L':
    case 'M':
      // Inserting or deleting lines is a scroll from the cursor's row to the region's bottom.
      // Outside the region no row moves, but the column still returns to 0.
      flush_run();
      if (row_ >= top_ && row_ <= bottom_)
        target_.scroll(row_, bottom_, final == 'M' ? count : -count, attribute_);
      column_ = 0;
      wrap_pending_ = false;
      break;
    default:
      break;  // anything else the console has no use for
  }
}

void interpreter::feed(std::string_view bytes) {
  // Declared out here because bytes may view it until the loop ends.
  std::string joined;
  if (!pending_.empty()) {
    joined = pending_ + std::string(bytes);
    pending_.clear();
    bytes = joined;
  }
  size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b == 0x1B) {
      if (i + 1 >= bytes.size()) {
        pending_ = std::string(bytes.substr(i));
        break;
      }
      if (bytes[i + 1] != '[') {
        // Two-byte sequences (save and restore cursor, character sets): nothing to do.
        i += 2;
        continue;
      }
      size_t j = i + 2;
      while (j < bytes.size() && ((bytes[j] >= '0' && bytes[j] <= '?'))) ++j;
      char intermediate = 0;
      while (j < bytes.size() && bytes[j] >= ' ' && bytes[j] <= '/') intermediate = bytes[j++];
      if (j >= bytes.size()) {
        pending_ = std::string(bytes.substr(i));
        break;
      }
      const std::string_view params = bytes.substr(i + 2, j - (i + 2));
      // The parameters stop at the first intermediate: "2 q" passes "2", a space and 'q'.
      control_sequence(params.substr(0, params.find_first_of(" !\"#$%&'()*+,-./")), intermediate,
                       bytes[j]);
      i = j + 1;
      continue;
    }
    if (b < 0x20 || b == 0x7F) {
      switch (b) {
        case '\r': move_to(row_, 0); break;
        case '\n': line_feed(); break;
        case '\b': move_to(row_, column_ - 1); break;
        case '\a': flush_run(); target_.bell(); break;
        // Column 10 goes to 16; near the edge the tab stops in the last column and does not wrap.
        case '\t': move_to(row_, std::min((column_ / 8 + 1) * 8, columns_ - 1)); break;
        default: break;
      }
      ++i;
      continue;
    }
    const int length = utf8_length(b);
    if (i + size_t(length) > bytes.size()) {
      pending_ = std::string(bytes.substr(i));
      break;
    }
    // The mask drops the length bits of the lead byte: E2 94 80 starts as 2 and becomes 0x2500.
    char32_t c = length == 1 ? b : b & (0xFF >> (length + 1));
    for (int k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(bytes[i + k]) & 0x3F);
    if (c >= 0x10000) {
      printable(u'?');  // the console's cells hold one UTF-16 unit
    } else {
      printable(char16_t(c));
    }
    i += size_t(length);
  }
  // No text waits between calls, though a pending wrap does carry over to the next one.
  flush_run();
  target_.cursor(row_, column_, visible_, tall_);
}

}  // namespace tw::windows_cells
