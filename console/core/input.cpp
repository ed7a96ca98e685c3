// Keys and waits: the key queue, the decoder that fills it, what a signal asks for (a repaint, a
// new size), and the platform in use. Every wait and read goes through the platform interface;
// the time each byte arrived is the platform clock's.
#include <algorithm>
#include <cstdlib>

#include "clock.h"
#include "internal.h"

namespace tw::detail {

platform_t platform;
std::deque<keystroke> key_queue;

namespace {

platform_interface* current = nullptr;

std::unique_ptr<key_decoder> the_decoder;
// Standard input read but not yet used (the screen console takes it one byte per key).
std::string stdin_buffer;
size_t stdin_pos = 0;
bool stdin_ended = false;

void take_keys(std::vector<keystroke>& keys) {
  key_queue.insert(key_queue.end(), keys.begin(), keys.end());
}

void feed_keys(std::string_view bytes) {
  if (bytes.empty()) return;
  std::vector<keystroke> keys;
  the_decoder->feed(bytes, sys().now_us(), keys);
  take_keys(keys);
}

void take_input(keyboard_input& input) {
  feed_keys(input.bytes);
  take_keys(input.keys);
}

// Standard input's bytes are all given at one moment: none of them ever waits too long.
void feed_stdin_keys(std::string_view bytes) {
  std::vector<keystroke> keys;
  the_decoder->feed(bytes, 0, keys);
  take_keys(keys);
}

void advance_decoder(int64_t now) {
  std::vector<keystroke> keys;
  the_decoder->advance(now, keys);
  take_keys(keys);
}

// What a signal asked for; true when the caller should look again (a break, a repaint).
bool attend_signals() {
  platform_events e = sys().take_events();
  if (e.resized) {
    sys().terminal_size(platform.terminal_rows, platform.terminal_columns);
    e.repaint = true;
  }
  if (e.repaint) {
    if (platform.mirror && !platform.owns_screen) {
      // Only lines were written (twecho), as a stream at the terminal's cursor: since a stop the
      // shell has written below them, so nothing is painted again and the stream goes on from
      // where the terminal's cursor is.
      take_the_screen_as_it_is();
    } else {
      request_repaint();
      render();
    }
  }
  return e.repaint || sys().break_requested();
}

std::optional<int64_t> earlier(std::optional<int64_t> a, std::optional<int64_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

}  // namespace

platform_interface& sys() { return current ? *current : system_platform(); }
void use_platform(platform_interface* p) { current = p; }

key_decoder& decoder() { return *the_decoder; }

void reset_input(key_decoder::timing timing) {
  key_queue.clear();
  the_decoder = std::make_unique<key_decoder>(timing);
  stdin_buffer.clear();
  stdin_pos = 0;
  stdin_ended = false;
}

void write_stdout(std::string_view bytes) { sys().write_stdout(bytes); }
void write_display(std::string_view bytes) { sys().write_display(bytes); }

void stop_platform() {
  std::vector<std::string> notes = platform.end_notes;
  // Said only when something the program drew was out of sight.
  if (platform.mirror && drawing_was_cut())
    notes.emplace_back("this program needs a terminal of at least 80 x 25.");
  std::string notes_text;
  for (const std::string& line : notes) notes_text += line + '\n';
  sys().stop(notes.empty() || !platform.mirror ? std::string() : cursor_below_the_drawing(),
             notes_text);
}

void end_process() {
  sys().end_process();
  std::abort();  // not reached: ending the process never returns
}

wake wait_input(std::optional<int64_t> deadline_us) {
  const size_t before = key_queue.size();
  for (;;) {
    if (key_queue.size() > before) return wake::key;
    if (deadline_us && sys().now_us() >= *deadline_us) return wake::deadline;
    if (!has_keyboard() && !deadline_us) return wake::signal;
    const std::optional<int64_t> until = earlier(deadline_us, the_decoder->deadline_us());
    keyboard_input input;
    const wake w = has_keyboard() ? sys().wait_keyboard(until, input) : sys().sleep_until(until);
    take_input(input);
    if (w == wake::signal && attend_signals()) return wake::signal;
    advance_decoder(sys().now_us());
  }
}

void poll_input_now() {
  if (!has_keyboard()) return;
  keyboard_input input;
  sys().read_keyboard_now(input);
  take_input(input);
  advance_decoder(sys().now_us());
}

wake sleep_until(std::optional<int64_t> deadline_us) {
  for (;;) {
    if (deadline_us && sys().now_us() >= *deadline_us) return wake::deadline;
    const wake w = sys().sleep_until(deadline_us);
    if (w == wake::deadline && !deadline_us) return wake::deadline;  // nothing to wait for
    if (w == wake::signal && attend_signals() && sys().break_requested()) return wake::signal;
  }
}

std::optional<uint8_t> read_stdin_byte() {
  for (;;) {
    if (stdin_pos < stdin_buffer.size()) return uint8_t(stdin_buffer[stdin_pos++]);
    if (stdin_ended || sys().break_requested()) return std::nullopt;
    stdin_buffer.clear();
    stdin_pos = 0;
    const wake w = sys().read_stdin(std::nullopt, stdin_buffer);
    if (w == wake::gone) stdin_ended = true;
    if (w == wake::signal) attend_signals();
  }
}

bool read_stdin_keys() {
  for (;;) {
    if (!key_queue.empty()) return true;
    if (stdin_pos < stdin_buffer.size()) {
      feed_stdin_keys(std::string_view(stdin_buffer).substr(stdin_pos));
      stdin_buffer.clear();
      stdin_pos = 0;
      continue;
    }
    if (stdin_ended) {
      // The end of the input decides whatever is pending (a lone Esc, a sequence cut short).
      advance_decoder(INT64_MAX / 2);
      return !key_queue.empty();
    }
    // Bytes that wait for the rest of their key are decided when the input ends, never by the
    // time they wait: a file or pipe is read 4 KB at a time, and a sequence that straddles two
    // reads is still one key however late the second read comes.
    const wake w = sys().read_stdin(std::nullopt, stdin_buffer);
    if (w == wake::gone) stdin_ended = true;
    if (w == wake::signal) attend_signals();
  }
}

bool take_break_request() { return sys().take_break_request(); }
bool break_requested() { return sys().break_requested(); }

// Puts the model's cursor where the terminal's is. On a tall terminal the screen is its top 25
// rows: what it shows first moves up so that the cursor's line becomes row 25. With no answer,
// the terminal's rows move up into its scrollback, so that what is drawn covers nothing.
void find_the_cursor() {
  if (model.cursor_placed) return;
  model.cursor_placed = true;
  model.row = model.column = 1;
  if (!platform.mirror || platform.in_process) return;
  int row = 1, column = 1;
  std::string typed;
  const bool answered = has_keyboard() && sys().cursor_position(row, column, typed);
  feed_keys(typed);
  if (answered) {
    bool moved = false;
    if (row > 25) {
      std::string s = "\x1b[" + std::to_string(platform.terminal_rows) + ";1H";
      s.append(size_t(row - 25), '\n');
      write_display(s);
      row = 25;
      moved = true;  // the terminal's cursor is in column 1 of its last row now
    }
    model.row = std::clamp(row, 1, 25);
    model.column = std::clamp(column, 1, 80);
    if (moved)
      cursor_is_at(-1, -1);
    else
      cursor_is_at(model.row, model.column);
  } else {
    std::string s = "\r";
    s.append(size_t(std::max(platform.terminal_rows, 1)), '\n');
    write_display(s);
    cursor_is_at(-1, -1);
  }
}

}  // namespace tw::detail
