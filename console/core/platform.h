// The one interface through which the console's core reaches the operating system.
//
// The core (this folder) makes no system call: every wait, read, write, signal, clock reading and
// sound device is behind the class below. There are two implementations in this tree:
//   - posix_platform (console/platform/posix/): a terminal, signals, poll, the monotonic clock,
//     WAV files and ALSA;
//   - in_process_platform (console/core/in_process.cpp): no terminal at all, keys from a string,
//     standard output into a string, and a clock that only moves when the program waits, so
//     pauses and tones take no real time and their lengths can be checked exactly.
// A Windows implementation (console/platform/windows/) maps each function onto the console API:
//   start / stop         GetConsoleMode / SetConsoleMode saved and restored, code pages,
//                        SetConsoleCtrlHandler (Ctrl-C and Ctrl-Break set the break request)
//   write_stdout         WriteFile on standard output (binary: the bytes the Linux transcript has)
//   write_display        WriteConsole / WriteFile with virtual-terminal processing on
//   wait_keyboard        WaitForMultipleObjects on the input handle and an event the control
//                        handler sets; ReadConsoleInputW's key events as keys (their PC scan
//                        codes), or bytes in virtual-terminal input mode; a buffer-size event
//                        as a signal with resized set
//   sleep_until          WaitForSingleObject on that event with the time left
//   read_stdin           ReadFile on standard input when it is not the console
//   cursor_position      GetConsoleScreenBufferInfo (no question needs asking)
//   terminal_size        GetConsoleScreenBufferInfo's window
//   now_us               QueryPerformanceCounter
//   make_speaker         a tone_timeline (core/tone_timeline.h) fed to waveOut or a WAV file
//
// Times are microseconds on one monotonic scale, the one now_us() reads. "until" arguments are
// absolute times on it; std::nullopt means no limit.
//
// What the implementation keeps up to date in the shared state `platform` (internal.h) after
// start(): display, keyboard_fd (>= 0 when there is a keyboard terminal; the core only compares
// it with 0), keyboard_is_stdin, terminal_rows / terminal_columns, utf8_output, and for the
// writer mirror (the model is shown on a terminal: standard output's, or for the stream console
// with standard output redirected the keyboard's; false where the terminal cannot place its
// cursor) and caps (what that terminal can do: erases, short moves, scroll region, cursor
// shapes, whether a LF there returns the carriage).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console.h"
#include "keys.h"
#include "speaker.h"

namespace tw::detail {

// Why a wait returned.
enum class wake {
  key,       // input bytes arrived (appended to the caller's string)
  deadline,  // the time given passed
  signal,    // something needs the program's attention: see take_events() and take_break_request()
  gone,      // the input has ended for good (the terminal went away, the end of standard input)
};

// What the keyboard gave: terminal bytes, which the core's key decoder turns into keys (a
// terminal, or a console in virtual-terminal input mode), and keys the platform has decoded
// itself (a console that reports key events with their PC scan codes), queued after them.
struct keyboard_input {
  std::string bytes;
  std::vector<keystroke> keys;
  bool empty() const { return bytes.empty() && keys.empty(); }
};

// What happened outside the program since the last call of take_events().
struct platform_events {
  bool resized = false;  // the terminal's size may have changed (terminal_size() reads it)
  bool repaint = false;  // the terminal's contents can no longer be trusted (after a stop)
};

class platform_interface {
 public:
  virtual ~platform_interface() = default;

  // ---- start and end ----

  // Takes hold of the terminal for a program of the given kind: decides whether standard output
  // is a terminal (display) and where keys come from, saves the terminal's modes and sets the
  // ones the program needs (keys one at a time, no echo, Ctrl-C / Ctrl-\ / Ctrl-Z as signals),
  // installs what gives the terminal back on every way out, reads the terminal's size and whether
  // its output is UTF-8. Called once, before anything else.
  virtual void start(console_kind kind) = 0;
  // Gives the terminal back as start() found it (modes, the bytes of restore_sequence()) and then
  // writes notes (lines for standard error, each ended by '\n'; each is written with the program's
  // name before it, unless it begins with it already, and the line end the device wants) after
  // moving the terminal's cursor by move_below (bytes for the display, written only when the
  // program still has the terminal).
  // Safe to call more than once: only the first call acts.
  virtual void stop(std::string_view move_below, const std::string& notes) = 0;
  // Ends the program with exit status 0 (after stop_platform(), which calls stop()). The
  // in-process implementation throws tw::program_ended instead.
  [[noreturn]] virtual void end_process() = 0;

  // ---- output ----

  // Standard output, whole. A write that cannot be completed ends the program as a filter ends
  // (see the implementation); never returns short silently when standard output is not a terminal.
  virtual void write_stdout(std::string_view bytes) = 0;
  // The display terminal (where the screen is mirrored: platform.mirror); dropped when there is
  // none.
  virtual void write_display(std::string_view bytes) = 0;
  // The bell on the terminal the keys come from, when standard output is not the display.
  virtual void ring_keyboard_bell() = 0;

  // ---- input ----

  // Waits for keyboard input until `until`, appending what it read to input. Returns key when
  // input came, deadline when the time passed, signal when something needs the program's
  // attention (a break, a resize, a continue), gone when the keyboard went away (the terminal
  // modes are then already given back, and keyboard_fd is -1).
  virtual wake wait_keyboard(std::optional<int64_t> until, keyboard_input& input) = 0;
  // Appends every keyboard input that is ready now, without waiting.
  virtual void read_keyboard_now(keyboard_input& input) = 0;
  // Reads standard input (when it is not the keyboard) until `until`: key with bytes appended,
  // deadline, signal, or gone at its end.
  virtual wake read_stdin(std::optional<int64_t> until, std::string& bytes) = 0;
  // Sleeps until `until`, waking early only for a signal (signal). Without a limit it waits for a
  // signal; an implementation with nothing to wait for returns deadline at once.
  virtual wake sleep_until(std::optional<int64_t> until) = 0;
  // Asks the terminal where its cursor is (1-based). Bytes typed meanwhile are appended to typed.
  // False when there is no answer.
  virtual bool cursor_position(int& row, int& column, std::string& typed) = 0;

  // ---- signals ----

  // Ctrl-C (Ctrl-Break) or SIGINT since the last call; the screen console's break.
  virtual bool take_break_request() = 0;
  virtual bool break_requested() = 0;
  virtual platform_events take_events() = 0;
  // The terminal's size now, in rows and columns (left as they are when it cannot be read).
  virtual void terminal_size(int& rows, int& columns) = 0;

  // ---- time and sound ----

  // Microseconds on a monotonic clock.
  virtual int64_t now_us() = 0;
  // The speaker for tones, as the environment's setting chooses; problem is set to a line for
  // standard error when the setting cannot be honoured.
  virtual std::unique_ptr<speaker> make_speaker(std::string& problem) = 0;
};

// The implementation the console uses now: the system's own, until an in-process console is
// started.
platform_interface& sys();
void use_platform(platform_interface* p);  // nullptr: back to the system's own
// The system's own implementation (defined by the platform folder that is built).
platform_interface& system_platform();

}  // namespace tw::detail
