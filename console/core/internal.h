// What the console's own files share: the console state, the screen model with its mirror on the
// terminal, the platform's state and the key queue. Not for programs.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console.h"
#include "keys.h"
#include "screen.h"
#include "platform.h"
#include "speaker.h"

namespace tw::detail {

// ---- the screen model (model.cpp) ----

struct model_t {
  screen::cell cells[screen::rows][screen::columns];
  // Cells the program has written (or that scrolled from written rows). Only these are ever sent
  // to the terminal, so what the terminal showed before the program started stays untouched.
  bool touched[screen::rows][screen::columns];
  // Rows in which a cell may differ from what the terminal is known to show: only these are
  // looked through when the changes are sent.
  bool row_changed[screen::rows];
  int row = 1;          // 1..25
  int column = 1;       // 1..81; 81 means the row is full (the cursor is shown in column 80)
  bool visible = true;  // the cursor is shown
  screen::cursor_shape shape = screen::thin_cursor;
  bool shape_chosen = false;  // the program has chosen a cursor look; until then it is left alone
  // The cursor's position is the program's: it has cleared the screen or placed the cursor, or
  // the terminal said where its cursor is. Until then a stream program's text goes out as a
  // stream at the terminal's cursor.
  bool cursor_placed = true;
  // Rows the program cleared (blank_rows) that the terminal has not been sent yet: on a terminal
  // wider than 80 columns the whole row is cleared there.
  bool row_cleared[screen::rows];
};
extern model_t model;

void reset_model();
void put(int row, int column, screen::cell c);  // 1-based, ignored outside the screen
void blank_rows(int top, int bottom, uint8_t attribute);
// Moves rows top+1..bottom up by one; the bottom row becomes blanks in the attribute. On the
// terminal this is done with its own scrolling where it can.
void scroll_up(int top, int bottom, uint8_t attribute);
// The whole terminal, every row and column it has, becomes blanks in the attribute.
void clear_whole_display(uint8_t attribute);

// ---- the mirror on the terminal (render.cpp) ----

enum class cursor_style { linux_console, decscusr, none };

// What the writer may use on the terminal, from its terminfo entry and the line discipline.
struct terminal_caps {
  bool addressing = true;        // cup: the cursor can be placed (else nothing is drawn)
  bool bce = true;               // an erase gives the current background
  bool erase_line = true;        // el: ESC [ K
  bool erase_display = true;     // ed: ESC [ J
  bool scroll_region = true;     // csr: ESC [ top ; bottom r
  bool erase_characters = true;  // ech: ESC [ n X
  bool to_column = true;         // hpa: ESC [ n G
  bool to_row = true;            // vpa: ESC [ n d
  bool late_wrap = true;         // xenl: after the last column the cursor waits on the row
  bool newline_returns = false;  // the line discipline sends LF as CR LF (OPOST and ONLCR)
  cursor_style style = cursor_style::decscusr;
};

// Sends what changed in the model to the terminal, if the model is mirrored on one. The bytes
// go out through write_display.
void render();
// After a stop and continue, or a resize: forget what the terminal shows and send it all again.
void request_repaint();
void reset_renderer(int terminal_rows, int terminal_columns, bool utf8, const terminal_caps& caps);
// The terminal's cursor is at this model position (row -1: not known).
void cursor_is_at(int row, int column);
// Something the program drew was outside the terminal (too small) when it was sent.
bool drawing_was_cut();
// Text of a stream program that has not placed its cursor, sent as a stream at the terminal's
// cursor: characters, CR, LF, the bell and the display's ESC [ K and ESC [ A, with no absolute
// move. Returns the bytes used: it stops at ESC [ n H, which places the cursor.
size_t write_lines_at_cursor(std::string_view text);
// The terminal's bell (BEL): on the display, or where the keys come from when standard output
// goes elsewhere.
void sound_bell();
// The bytes that give the terminal back as the program found it (colours, scroll region, cursor
// shown at its position with its own look); kept ready for signal handlers.
void update_restore_sequence();
// The terminal is taken as it now shows: nothing the program wrote is painted again, and the
// cursor is where the model's is (for a program that only writes lines, after a stop).
void take_the_screen_as_it_is();
const char* restore_sequence(size_t& length);  // async-signal-safe
// The bytes that put the terminal's cursor at column 1 of the first row below everything the
// program drew (or on the cursor's own row, when that is lower), for lines written after the
// program, so that they cover nothing it left on the screen.
std::string cursor_below_the_drawing();

// ---- the platform's state (kept by the platform in use, read by the core) ----

struct platform_t {
  bool in_process = false;     // the in-process platform is in use (no terminal, no process end)
  bool display = false;        // standard output is a terminal and mirrors the model
  // The model is mirrored on a terminal: standard output's, or for the stream console with
  // standard output redirected, the keyboard's (its cells belong to the display). False on a
  // terminal that cannot place its cursor.
  bool mirror = false;
  terminal_caps caps;          // what the display terminal can do (set by the platform)
  int keyboard_fd = -1;        // >= 0: there is a keyboard terminal (its descriptor on POSIX)
  bool keyboard_is_stdin = false;
  int terminal_rows = 25, terminal_columns = 80;
  bool utf8_output = true;     // the terminal shows UTF-8 (else ASCII stand-ins are sent)
  std::vector<std::string> end_notes;  // lines for standard error at the end (tell_at_end)
  // The program draws the screen (the screen console; the stream console once it has cleared it
  // or put cells), rather than only writing lines below what the terminal showed.
  bool owns_screen = false;
};
extern platform_t platform;

inline bool has_keyboard() { return platform.keyboard_fd >= 0; }

// Gives the terminal back and writes the notes for standard error; safe to call twice.
void stop_platform();
// The notes as standard error gets them: each line with `name` and ": " before it (unless it
// begins with that already, as every Unix program's notes do) and `line_end` after it. For the
// platforms' stop().
std::string notes_for_standard_error(std::string_view notes, std::string_view name,
                                     std::string_view line_end);
// Ends the process with exit status 0 after stop_platform() (the in-process platform throws
// program_ended instead).
[[noreturn]] void end_process();
// Writes bytes to standard output, whole (a write that fails ends a filter; see the platform).
void write_stdout(std::string_view bytes);
// Writes bytes to the display terminal.
void write_display(std::string_view bytes);

// ---- keys (input.cpp) ----

// Waits for keyboard input until deadline_us (or forever when empty), decoding it into the key
// queue. Returns key when new keys arrived, deadline when the deadline passed, signal when a
// signal needs the program's attention (break, repaint).
wake wait_input(std::optional<int64_t> deadline_us);
// Takes every byte the keyboard has ready now, decoding it into the key queue (no waiting).
void poll_input_now();
// Sleeps until deadline_us (forever when empty), waking for signals only; returns deadline when
// the time passed (or there is nothing to wait for), signal when a signal woke it.
wake sleep_until(std::optional<int64_t> deadline_us);
extern std::deque<keystroke> key_queue;
// Reads the next byte of standard input; nullopt at its end (or at a break).
std::optional<uint8_t> read_stdin_byte();
// Decodes standard input into keys until one is there (stream console without a terminal);
// false when it has ended and gave no key.
bool read_stdin_keys();
bool take_break_request();  // Ctrl-C / SIGINT seen since the last call
bool break_requested();
// The key decoder shared by the keyboard and standard input.
key_decoder& decoder();
void reset_input(key_decoder::timing timing);
// Makes the in-process platform the one in use (see start_in_process_console).
void start_in_process_platform(std::string keys, std::string* output);
// Makes the model's cursor meaningful before text is written at it: asks the terminal where its
// cursor is (once), or when no answer comes, makes room below what the terminal shows so that
// nothing drawn covers it.
void find_the_cursor();
// The in-process platform's display bytes go to *bytes (nullptr: nowhere), for the writer's tests.
void capture_display(std::string* bytes);

// ---- the console (console.cpp) ----

struct console_t {
  console_kind kind = console_kind::screen;
  std::vector<std::string> args;
  int foreground = 7, background = 0;  // as last given to set_colour
  uint8_t attribute = 7;
  int window_top = 1, window_bottom = 24;
  int output_column = 1;  // column count of redirected screen output
  int64_t tone_end_us = 0;
  std::unique_ptr<speaker> speaker_out;
};
extern console_t console;

std::string joined_arguments();
// Foreground AND 15, plus 16 x (background AND 7), plus 128 for a foreground of 16 to 31.
inline uint8_t attribute_of(int foreground, int background) {
  return uint8_t((foreground & 15) + 16 * (background & 7) + ((foreground & 16) ? 128 : 0));
}
// Waits until the tone in progress has ended (screen console); a break ends the program.
void wait_for_tone();
[[noreturn]] void do_break();

// Screen console and stream console operations.
namespace screen_console {
void clear_window();
void set_colour(std::optional<int> foreground, std::optional<int> background);
void write_text(std::string_view text);
void write_line(std::string_view text);
void write_number(int32_t value, number_ending ending);
void move_cursor(std::optional<int> row, std::optional<int> column, std::optional<int> visible);
void set_text_window(int top, int bottom);
uint8_t read_key();
void pause_for_key(int32_t seconds);
void play_tone(int frequency, float duration_ticks);
text command_tail(const std::string& joined);
}  // namespace screen_console

namespace stream_console {
void clear_window();
void set_colour(std::optional<int> foreground, std::optional<int> background);
void write_text(std::string_view text);
void write_line(std::string_view text);
void write_at(std::string_view text, int row, int column, uint8_t attribute);
void pause_for_key(int32_t seconds);
void beep();
text command_tail(const std::string& joined);
}  // namespace stream_console

}  // namespace tw::detail
