// The console's operations, each handed to the behaviour chosen at start, and the start and end
// of a program's run.
#include <cstdlib>
#include <cstring>

#include "internal.h"

namespace tw {
namespace detail {

// Shared by the whole console: kind picks the branch each two-way operation takes, args feeds the
// command tail, and tone_end_us is the time wait_for_tone waits for.
console_t console;

namespace {

// There are only two kinds, so the dispatchers below treat "not screen" as stream.
bool screen_kind() { return console.kind == console_kind::screen; }

void reset_console(console_kind kind, std::vector<std::string> args) {
  // A repeated start may find a speaker still open; it is closed before the assignment below
  // replaces the state that holds it.
  if (console.speaker_out) console.speaker_out->close();
  console = console_t{};
  console.kind = kind;
  console.args = std::move(args);
  reset_model();
  // The screen console starts with the cursor hidden; the stream console leaves it to the display.
  model.visible = kind != console_kind::screen;
}

}  // namespace

// Arguments are joined by single spaces, so {"a", "b c"} gives "a b c" and the boundaries between
// them are lost. No arguments give an empty string.
std::string joined_arguments() {
  std::string joined;
  for (size_t i = 0; i < console.args.size(); ++i) {
    if (i) joined += ' ';
    joined += console.args[i];
  }
  return joined;
}

// Returns at once when the tone's end has passed. It loops because a break can wake the sleep
// early, and the clock is then checked again.
void wait_for_tone() {
  while (sys().now_us() < console.tone_end_us) {
    // A break made before the wait (during a pause, say) acts at once: the sleep below wakes only
    // for a new one.
    if (take_break_request()) do_break();
    sleep_until(console.tone_end_us);
    if (take_break_request()) do_break();
  }
}

void do_break() {
  key_queue.clear();
  // The fatal-error text and its half-second hold appear only when standard input is the keyboard
  // and there is a display; otherwise "*Break*" is all that is written.
  const bool both_console = platform.keyboard_is_stdin && platform.display;
  screen_console::write_text("*Break*");
  if (both_console) {
    screen_console::write_line("");
    screen_console::write_text("Fatal error! Returning to DOS..");
    sleep_until(sys().now_us() + 500'000);
    screen_console::write_line("");
  }
  // Does not return, so callers of do_break never resume after a break.
  end_program();
}

// Puts the program's name before each line that lacks it: notes "a\nx: b" with name "x" become "x:
// a" and "x: b", each followed by line_end. Empty notes give an empty string.
std::string notes_for_standard_error(std::string_view notes, std::string_view name,
                                     std::string_view line_end) {
  const std::string prefix = std::string(name) + ": ";
  std::string joined;
  for (size_t from = 0; from < notes.size();) {
    size_t end = notes.find('\n', from);
    if (end == std::string_view::npos) end = notes.size();
    const std::string_view line = notes.substr(from, end - from);
    if (!line.starts_with(prefix)) joined += prefix;
    joined.append(line);
    joined += line_end;
    // Without a final newline this steps past the size and ends the loop; with one it lands on the
    // size, so no empty extra line appears.
    from = end + 1;
  }
  return joined;
}

}  // namespace detail

using namespace detail;

void start_console(console_kind kind, int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  reset_console(kind, std::move(args));
  platform = platform_t{};
  use_platform(nullptr);
  reset_input(timing_from_environment());
  // The platform was reset above, so its fields are read only after this call.
  sys().start(kind);
  // Covers exits that bypass end_program, such as a return from main.
  std::atexit(stop_platform);
  platform.owns_screen = kind == console_kind::screen;
  if (platform.mirror) {
    // Where the terminal's cursor is gets asked only when text is first written at it.
    model.cursor_placed = false;
    reset_renderer(platform.terminal_rows, platform.terminal_columns, platform.utf8_output,
                   platform.caps);
  }
  if (kind == console_kind::screen) {
    std::string problem;
    console.speaker_out = sys().make_speaker(problem);
    // A speaker problem does not stop the start; it is only queued for the end.
    if (!problem.empty()) tell_at_end(problem);
  }
  render();
}

void start_in_process_console(console_kind kind, const std::vector<std::string>& args,
                              std::string keys, std::string* output) {
  reset_console(kind, args);
  start_in_process_platform(std::move(keys), output);
  // No terminal is asked for its size here, so the renderer gets a fixed 25 by 80 with UTF-8.
  reset_renderer(25, 80, true, terminal_caps{});
}

void clear_window() {
  if (screen_kind())
    screen_console::clear_window();
  else
    stream_console::clear_window();
}

void set_colour(std::optional<int> foreground, std::optional<int> background) {
  if (screen_kind())
    screen_console::set_colour(foreground, background);
  else
    stream_console::set_colour(foreground, background);
}

void write_text(std::string_view t) {
  if (screen_kind())
    screen_console::write_text(t);
  else
    stream_console::write_text(t);
}

void write_line(std::string_view t) {
  if (screen_kind())
    screen_console::write_line(t);
  else
    stream_console::write_line(t);
}

void pause_for_key(int32_t seconds) {
  if (screen_kind())
    screen_console::pause_for_key(seconds);
  else
    stream_console::pause_for_key(seconds);
}

text command_tail() {
  const std::string joined = joined_arguments();
  return screen_kind() ? screen_console::command_tail(joined) : stream_console::command_tail(joined);
}

void end_program() {
  // Shows what is still only in the screen model before the process ends.
  render();
  if (console.speaker_out) {
    console.speaker_out->close();
    // Asked after close() but before reset() lets the speaker go, and queued before end_process,
    // the last step.
    if (const std::string trouble = console.speaker_out->trouble(); !trouble.empty())
      tell_at_end(trouble);
    console.speaker_out.reset();
  }
  end_process();
}

void tell_at_end(std::string_view line) { platform.end_notes.emplace_back(line); }

// This and the forwards below do not check console.kind; calling only what the chosen kind
// supports is up to the caller.
void move_cursor(std::optional<int> row, std::optional<int> column, std::optional<int> visible) {
  screen_console::move_cursor(row, column, visible);
}

void set_text_window(int top, int bottom) { screen_console::set_text_window(top, bottom); }

void write_number(int32_t value, number_ending ending) { screen_console::write_number(value, ending); }

uint8_t read_key() { return screen_console::read_key(); }

void play_tone(int frequency, float duration_ticks) {
  screen_console::play_tone(frequency, duration_ticks);
}

void write_at(std::string_view t, int row, int column, uint8_t attribute) {
  stream_console::write_at(t, row, column, attribute);
}

void beep() { stream_console::beep(); }

}  // namespace tw
