// The screen console: screen output into cells with a scrolling text window, the cursor, numbers
// and print zones, control bytes, keys, pauses that leave the key pending, and tones.
//
// When standard output is not a terminal, screen output goes to it instead, with CR LF line ends
// and a column count of its own; the cursor and clearing still act on the screen model.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "clock.h"
#include "internal.h"

namespace tw::detail::screen_console {
namespace {

constexpr int64_t tick_us(double ticks) {
  return int64_t(ticks * clock::tick_seconds * 1'000'000.0 + 0.5);
}

bool redirected() { return !platform.display; }

// Text written at the cursor needs to know where it is.
void at_the_cursor() {
  if (!redirected()) find_the_cursor();
}

[[noreturn]] void refuse() { throw console_failure{5}; }

// ---- output to the screen model ----

bool outside_window(int row) { return row < console.window_top || row > console.window_bottom; }

void line_end() {
  if (model.row == console.window_bottom || (model.row == 25 && outside_window(25))) {
    scroll_up(console.window_top, console.window_bottom, console.attribute);
    model.row = console.window_bottom;
  } else if (model.row < 25) {
    ++model.row;
  }
  model.column = 1;
}

void printable(uint8_t byte) {
  if (model.column > 80) line_end();
  put(model.row, model.column, {byte, console.attribute});
  ++model.column;
}

void screen_byte(uint8_t b) {
  switch (b) {
    case 7:
      wait_for_tone();
      render();
      sound_bell();
      break;
    case 9:
      do printable(' ');
      while ((model.column - 1) % 8 != 0);
      break;
    case 10:
    case 13:
      line_end();
      break;
    case 11:
      model.row = console.window_top;
      model.column = 1;
      break;
    case 12:
      blank_rows(console.window_top, console.window_bottom, console.attribute);
      model.row = console.window_top;
      model.column = 1;
      break;
    case 28:
      if (model.column < 80)
        ++model.column;
      else if (!outside_window(model.row + 1)) {
        ++model.row;
        model.column = 1;
      }
      break;
    case 29:
      if (model.column > 80)
        model.column = 79;
      else if (model.column > 1)
        --model.column;
      else if (!outside_window(model.row - 1)) {
        --model.row;
        model.column = 80;
      }
      break;
    case 30:
      if (model.row > console.window_top) --model.row;
      break;
    case 31:
      if (model.row < console.window_bottom) ++model.row;
      break;
    default:
      printable(b);
  }
}

// ---- output to a redirected standard output ----

std::string pending;  // the bytes of one call, written at once

void out_line_end() {
  pending += "\r\n";
  console.output_column = 1;
}

// Bytes with a meaning of their own in redirected output; every other byte is a character.
constexpr bool is_out_control(uint8_t b) {
  return b == 7 || (b >= 9 && b <= 13) || (b >= 28 && b <= 31);
}

// One control byte: 10 and 13 are a line end, a tab moves the count to the next stop, and the
// others are written as they are without moving the count.
void out_control(uint8_t b) {
  if (b == 10 || b == 13) {
    out_line_end();
  } else if (b == 9) {
    if (console.output_column > 80) out_line_end();
    pending += '\t';
    console.output_column = ((console.output_column - 1) / 8 + 1) * 8 + 1;
  } else {
    pending += char(b);
  }
}

// A run of characters (no control byte), put in pieces that fit the rest of the row.
void out_characters(std::string_view run) {
  while (!run.empty()) {
    if (console.output_column > 80) out_line_end();
    const size_t n = std::min(run.size(), size_t(81 - console.output_column));
    pending.append(run.data(), n);
    console.output_column += int(n);
    run.remove_prefix(n);
  }
}

// Where the next control byte is, from `from` on (the size when there is none). Eight bytes are
// looked at together first: most texts hold no byte below 32 at all.
size_t next_out_control(std::string_view s, size_t from) {
  constexpr uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
  for (;;) {
    while (from + 8 <= s.size()) {
      uint64_t x;
      std::memcpy(&x, s.data() + from, 8);
      if (((x - 32 * ones) & ~x & highs) != 0) break;  // one of the eight is below 32
      from += 8;
    }
    const size_t stop = std::min(from + 8, s.size());
    for (; from < stop; ++from)
      if (is_out_control(uint8_t(s[from]))) return from;
    if (from == s.size()) return from;
  }
}

// The bytes of an item, each run of characters in one piece.
void out_item(std::string_view item) {
  size_t i = 0;
  while (i < item.size()) {
    size_t j = next_out_control(item, i);
    out_characters(item.substr(i, j - i));
    if (j < item.size()) out_control(uint8_t(item[j++]));
    i = j;
  }
}

void flush_pending() {
  if (!pending.empty()) {
    write_stdout(pending);
    pending.clear();
  }
}

// ---- the two together ----

int column() { return redirected() ? console.output_column : model.column; }

void end_line() {
  if (redirected()) {
    out_line_end();
  } else {
    at_the_cursor();
    line_end();
  }
}

void blank() {
  if (redirected())
    out_characters(" ");
  else
    printable(' ');
}

// One item: the fit rule, then its bytes.
void write_item(std::string_view item) {
  if (item.empty()) return;
  at_the_cursor();
  if (int(item.size()) > 81 - column() && column() != 1) end_line();
  if (redirected()) {
    out_item(item);
    return;
  }
  for (unsigned char b : item) screen_byte(b);
}

void finish() {
  flush_pending();
  render();
}

}  // namespace

void clear_window() {
  blank_rows(console.window_top, console.window_bottom, console.attribute);
  if (outside_window(25)) blank_rows(25, 25, console.attribute);
  model.row = console.window_top;
  model.column = 1;
  model.cursor_placed = true;
  render();
}

void set_colour(std::optional<int> foreground, std::optional<int> background) {
  if (foreground && (*foreground < 0 || *foreground > 31)) refuse();
  if (background && (*background < 0 || *background > 15)) refuse();
  if (foreground) console.foreground = *foreground;
  if (background) console.background = *background;
  console.attribute = attribute_of(console.foreground, console.background);
}

void write_text(std::string_view t) {
  write_item(t);
  finish();
}

void write_line(std::string_view t) {
  write_item(t);
  end_line();
  finish();
}

void write_number(int32_t value, number_ending ending) {
  std::string item = value < 0 ? "-" : " ";
  item += std::to_string(std::llabs(int64_t(value)));
  item += ' ';
  write_item(item);
  if (ending == number_ending::line) {
    end_line();
  } else if (ending == number_ending::zone) {
    const int c = column() - 1;
    const int s = 14 - (c % 14);
    if (80 - c >= s + 14) {
      for (int i = 0; i < s; ++i) blank();
    } else if (column() != 1) {
      end_line();
    }
  }
  finish();
}

void move_cursor(std::optional<int> row, std::optional<int> column, std::optional<int> visible) {
  if (row && outside_window(*row) && *row != 25) refuse();
  if (column && (*column < 1 || *column > 80)) refuse();
  if (visible && *visible != 0 && *visible != 1) refuse();
  if (row && column)
    model.cursor_placed = true;
  else if (row || column)
    at_the_cursor();
  if (row) model.row = *row;
  if (column) model.column = *column;
  if (visible) {
    model.visible = *visible == 1;
    model.shape = screen::thin_cursor;
    model.shape_chosen = true;
  }
  render();
}

void set_text_window(int top, int bottom) {
  if (top < 1 || top > bottom || bottom > 25) refuse();
  if (redirected()) return;
  console.window_top = top;
  console.window_bottom = bottom;
  model.row = top;
  model.column = 1;
  model.cursor_placed = true;
  render();
}

uint8_t read_key() {
  render();
  if (take_break_request()) do_break();
  if (!platform.keyboard_is_stdin) {
    const auto b = read_stdin_byte();
    if (!b) {
      if (take_break_request()) do_break();
      end_program();
    }
    return *b;
  }
  for (;;) {
    if (!key_queue.empty()) {
      const keystroke k = key_queue.front();
      key_queue.pop_front();
      return k.character;
    }
    wait_input(std::nullopt);
    if (take_break_request()) do_break();
    if (!has_keyboard()) end_program();  // the terminal went away
  }
}

void pause_for_key(int32_t seconds) {
  render();
  // Keys already typed wait in the queue and do not end the pause.
  poll_input_now();
  std::optional<int64_t> deadline;
  if (seconds >= 1 && seconds <= 131071) {
    const int64_t ticks = 18 * int64_t(seconds) + (int64_t(seconds) + 2) / 5;
    deadline = sys().now_us() + tick_us(double(ticks));
  }
  // So does a key whose bytes came before the pause but are still being decided (a lone Esc, a
  // sequence cut short): the pause watch begins once they have become keys.
  while (decoder().deadline_us() && has_keyboard() && !break_requested()) {
    if (wait_input(deadline) == wake::deadline) return;
  }
  for (;;) {
    if (break_requested()) return;  // a break ends the pause; it acts at the next key wait
    if (!has_keyboard()) {
      if (!deadline) {
        // No keyboard and no limit: only a signal can end this wait (or nothing, where there is
        // nothing to wait for).
        if (sleep_until(std::nullopt) == wake::deadline) return;
        continue;
      }
      sleep_until(*deadline);
      return;
    }
    const wake w = wait_input(deadline);
    if (w == wake::key || w == wake::deadline) return;
  }
}

void play_tone(int frequency, float duration_ticks) {
  if (!(frequency == 0 || (frequency >= 37 && frequency <= 32767))) refuse();
  // A length that rounds (halves to even) to 65536 ticks or more does not fit: 65535.5 and up.
  if (!(duration_ticks >= 0.0f) || duration_ticks >= 65535.5f) refuse();
  const int64_t now = sys().now_us();
  if (duration_ticks == 0.0f) {
    if (console.speaker_out) console.speaker_out->stop(now);
    console.tone_end_us = now;
    return;
  }
  // Back to back: a tone that follows one still sounding starts exactly at its end, however late
  // the wait below wakes.
  const bool follows = console.tone_end_us >= now - 2000;
  wait_for_tone();
  const int64_t start = follows ? console.tone_end_us : sys().now_us();
  const int64_t length = tick_us(double(duration_ticks));
  if (console.speaker_out) console.speaker_out->sound(start, frequency, length);
  console.tone_end_us = start + length;
}

text command_tail(const std::string& joined) {
  size_t i = 0;
  while (i < joined.size() && joined[i] == ' ') ++i;
  text tail;
  for (; i < joined.size(); ++i) {
    const char ch = joined[i];
    if (ch == '\r' || ch == '\0') break;
    tail += (ch >= 'a' && ch <= 'z') ? char(ch - 'a' + 'A') : ch;
  }
  return tail;
}

}  // namespace tw::detail::screen_console
