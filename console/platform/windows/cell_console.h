// The terminal sequences the console's writer sends, carried out as character-cell operations,
// for a Windows console without virtual-terminal processing (and wine's, which passes the
// sequences through without obeying them). Pure: the cells go to a target that the platform
// implements with the console calls, and that a test implements with a grid.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tw::windows_cells {

// Console attribute bits: foreground blue, green, red, intensity, then the same for the
// background.
constexpr uint16_t fg_blue = 0x01, fg_green = 0x02, fg_red = 0x04, fg_bright = 0x08,
                   bg_blue = 0x10, bg_green = 0x20, bg_red = 0x40, bg_bright = 0x80;
constexpr uint16_t default_attribute = fg_red | fg_green | fg_blue;

// Where the cells go. Rows and columns count from 0 within the window.
class cell_target {
 public:
  virtual ~cell_target() = default;
  // Characters written from (row, column) on, all in one attribute, within the row.
  virtual void put(int row, int column, std::u16string_view text, uint16_t attribute) = 0;
  // count blanks in the attribute from (row, column) on, within the row.
  virtual void blank(int row, int column, int count, uint16_t attribute) = 0;
  // Rows top..bottom move up (count > 0) or down (count < 0) by |count|; the rows that come in
  // are blanks in the attribute.
  virtual void scroll(int top, int bottom, int count, uint16_t attribute) = 0;
  virtual void cursor(int row, int column, bool visible, bool tall) = 0;
  virtual void bell() = 0;
};

class interpreter {
 public:
  interpreter(cell_target& target, int rows, int columns);
  // The window's new size: the cursor stays within it, the scroll region is reset.
  void resize(int rows, int columns);
  // Carries out the bytes (UTF-8 text with C0 controls and escape sequences), then puts the
  // cursor where they leave it. A sequence cut short waits for the rest in the next call.
  void feed(std::string_view bytes);

  int row() const { return row_; }
  int column() const { return column_; }
  uint16_t attribute() const { return attribute_; }

 private:
  void printable(char16_t c);
  void flush_run();
  void line_feed();
  void control_sequence(std::string_view params, char intermediate, char final);
  void select_graphic_rendition(std::string_view params);
  void move_to(int row, int column);

  cell_target& target_;
  int rows_, columns_;
  int row_ = 0, column_ = 0;
  bool wrap_pending_ = false;  // the last column was written: the next character goes below
  int top_ = 0, bottom_;       // the scroll region
  uint16_t attribute_ = default_attribute;
  int foreground_ = 7, background_ = 0;  // PC colour numbers (0-15, 0-7)
  bool bold_ = false, reverse_ = false;
  bool visible_ = true, tall_ = false;
  // The characters waiting to be put at run_row_, run_column_.
  std::u16string run_;
  int run_row_ = 0, run_column_ = 0;
  std::string pending_;  // an escape sequence or UTF-8 character not yet whole
};

}  // namespace tw::windows_cells
