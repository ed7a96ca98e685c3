// End-to-end test harness: runs a real program in a pseudo-terminal read back by libvterm, or
// with standard input and output redirected for byte-exact transcripts.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace twtest {

struct run_options {
  std::vector<std::string> args;             // argv[1..]
  std::map<std::string, std::string> env;    // added to (or replacing in) the environment
  int rows = 25;
  int columns = 80;
  std::string cwd;                           // empty: the test's own
  // The emulator's answers (the cursor position report) go back to the program; false plays a
  // terminal that never answers.
  bool answers = true;
  // Keys typed before the program starts: they are in the terminal's input queue when it runs
  // (their echo, shown by the terminal, is read back first). Printable text only.
  std::string typed_ahead;
};

// One screen cell as the terminal emulator shows it.
struct cell_view {
  std::string symbol;  // UTF-8; " " for an empty cell
  int foreground;      // ANSI palette index 0-15, or -1 for the terminal's default colour
  int background;      // ANSI palette index 0-15, or -1 for the terminal's default colour
  bool blink;
  bool bold;
  bool reverse;
};

enum class cursor_look { unknown, block, underline, bar };

class pty_session {
 public:
  pty_session(const std::string& program, run_options options = {});
  ~pty_session();  // kills the program if it still runs
  pty_session(const pty_session&) = delete;
  pty_session& operator=(const pty_session&) = delete;

  void send(std::string_view bytes);            // typed keys
  void pause_ms(int ms);                        // sleeps while still reading the program's output
  bool wait_settled(int quiet_ms = 150, int timeout_ms = 5000);  // until no output for quiet_ms
  // Until everything the program wrote before the call has been read into the emulator.
  bool sync(int timeout_ms = 5000);
  bool wait_for_text(std::string_view utf8, int timeout_ms = 5000);  // until the screen shows it
  bool wait_exit(int timeout_ms = 10000);       // until the program has ended
  // Until the program (or the given process) is blocked in poll or select, waiting for a key, a
  // deadline or both, as /proc/PID/syscall shows; false if it does not get there in time.
  bool wait_blocked_in_poll(int timeout_ms = 5000, pid_t pid = 0);
  // The bytes typed that the program has not read yet (waiting in the terminal's input queue).
  int pending_input() const;
  int exit_status() const;                      // exit code, 128 + signal, or -1 if running
  void signal(int sig);
  void resize(int rows, int columns);

  std::string row_text(int row) const;          // 1-based; UTF-8; trailing blanks removed
  std::string screen_text() const;              // every row, '\n' after each, trailing blanks removed
  cell_view cell(int row, int column) const;    // 1-based
  int cursor_row() const;                       // 1-based
  int cursor_column() const;                    // 1-based
  bool cursor_visible() const;
  cursor_look cursor_shape() const;
  const std::string& output() const;            // every byte the program wrote to the terminal
  // True when a line feed on the screen's last row scrolls the whole screen (no region left).
  bool whole_screen_scrolls();

  termios termios_before() const;               // the pty's settings before the program started
  termios termios_now() const;
  pid_t pid() const;
  int master_fd() const;

 private:
  struct impl;
  impl* impl_;
};

struct transcript {
  std::string out;
  std::string err;
  int status = -1;  // exit code, 128 + signal
};

// Runs the program with the given bytes on standard input and standard output and error to
// pipes; no terminal at all (no controlling terminal either).
transcript run_redirected(const std::string& program, std::string_view input,
                          run_options options = {});

// True when two termios settings agree in every field a program may change.
bool same_settings(const termios& a, const termios& b);

}  // namespace twtest
