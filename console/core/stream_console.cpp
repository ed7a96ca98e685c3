// The stream console: text goes to standard output as bytes, unchanged. When standard output is
// the terminal, the bytes are shown as the PC display showed them (CR, LF, BEL and three cursor
// sequences obeyed, every other byte a code page 437 symbol), by way of the screen model.
#include <algorithm>

#include "clock.h"
#include "internal.h"

namespace tw::detail::stream_console {
namespace {

// The display's line feed: one row down, and from row 25 the whole screen moves up.
void display_line_feed() {
  if (model.row >= 25)
    scroll_up(1, 25, 7);
  else
    ++model.row;
}

void display_printable(uint8_t b) {
  if (model.column > 80) model.column = 80;
  put(model.row, model.column, {b, 7});
  if (model.column == 80) {
    model.column = 1;
    display_line_feed();
  } else {
    ++model.column;
  }
}

// The three escape sequences the display obeys; returns the bytes used, or 0 when the text at i
// is not one of them (the ESC is then shown as a symbol).
size_t display_sequence(std::string_view t, size_t i) {
  if (i + 2 >= t.size() || t[i + 1] != '[') return 0;
  size_t j = i + 2;
  if (j < t.size() && t[j] == 'K') {
    for (int c = model.column; c <= 80; ++c) put(model.row, c, {' ', 7});
    return 3;
  }
  if (j < t.size() && t[j] == 'A') {
    if (model.row > 1) --model.row;
    return 3;
  }
  int row = 0;
  bool digits = false;
  while (j < t.size() && t[j] >= '0' && t[j] <= '9') {
    row = std::min(row * 10 + (t[j] - '0'), 1000);
    digits = true;
    ++j;
  }
  if (digits && j < t.size() && t[j] == 'H') {
    model.row = std::clamp(row, 1, 25);
    model.column = 1;
    return j - i + 1;
  }
  return 0;
}

void display_text(std::string_view t) {
  size_t i = 0;
  if (!model.cursor_placed) {
    // Until the program places its cursor, its lines go out as a stream at the terminal's cursor.
    i = write_lines_at_cursor(t);
    if (i < t.size()) {
      // ESC [ n H: a row of the screen; from here on the program draws the screen.
      platform.owns_screen = true;
      model.cursor_placed = true;
      model.row = 1;
      model.column = 1;
    }
  }
  for (; i < t.size(); ++i) {
    const uint8_t b = uint8_t(t[i]);
    if (b == 13) {
      model.column = 1;
    } else if (b == 10) {
      display_line_feed();
    } else if (b == 7) {
      render();
      sound_bell();
    } else if (b == 27) {
      if (const size_t used = display_sequence(t, i))
        i += used - 1;
      else
        display_printable(b);
    } else {
      display_printable(b);
    }
  }
  render();
}

}  // namespace

void clear_window() {
  platform.owns_screen = true;
  clear_whole_display(console.attribute);
  model.row = 1;
  model.column = 1;
  render();
}

void set_colour(std::optional<int> foreground, std::optional<int> background) {
  if (foreground) console.foreground = *foreground;
  if (background) console.background = *background;
  console.attribute = attribute_of(console.foreground, console.background);
}

void write_text(std::string_view t) {
  if (platform.display)
    display_text(t);
  else
    write_stdout(t);
}

// The text and CR LF go out together, in one write when standard output is redirected.
void write_line(std::string_view t) {
  std::string line(t);
  line += "\r\n";
  write_text(line);
}

void write_at(std::string_view t, int row, int column, uint8_t attribute) {
  // The cursor stays where the text before left it: on the terminal, where its cursor is.
  find_the_cursor();
  platform.owns_screen = true;
  // The cells in reading order as one run of 25 x 80; nothing outside them is ever written.
  const int64_t first = (int64_t(row) - 1) * 80 + (int64_t(column) - 1);
  for (size_t k = 0; k < t.size(); ++k) {
    const int64_t at = first + int64_t(k);
    if (at < 0) continue;
    if (at >= 25 * 80) break;
    put(int(at / 80) + 1, int(at % 80) + 1, {uint8_t(t[k]), attribute});
  }
  render();
}

void pause_for_key(int32_t seconds) {
  render();
  // Keys typed before the pause do not shorten it.
  poll_input_now();
  std::vector<keystroke> dropped;
  decoder().advance(INT64_MAX / 2, dropped);
  key_queue.clear();
  const int64_t ticks = ((int64_t(seconds) * 18) % 65536 + 65536) % 65536;
  std::optional<int64_t> deadline;
  const int64_t now = sys().now_us();
  if (ticks != 0) deadline = clock::tick_start_us(clock::tick_count(now) + ticks);
  if (!has_keyboard()) {
    if (deadline) sleep_until(*deadline);
    return;
  }
  for (;;) {
    const wake w = wait_input(deadline);
    if (w == wake::key) {
      key_queue.clear();
      return;
    }
    if (w == wake::deadline) return;
    if (!has_keyboard()) return;
  }
}

void beep() { sound_bell(); }

text command_tail(const std::string& joined) {
  size_t i = 0;
  while (i < joined.size() && (joined[i] == ' ' || joined[i] == '\t')) ++i;
  const size_t end = joined.find('\r', i);
  return joined.substr(i, end == std::string::npos ? std::string::npos : end - i);
}

}  // namespace tw::detail::stream_console
