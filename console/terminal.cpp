// The platform under the console: standard input and output, the keyboard terminal in raw mode,
// the signals that must give the terminal back, and the wait for keys.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "clock.h"
#include "internal.h"

namespace tw::detail {

platform_t platform;
std::deque<keystroke> key_queue;

namespace {

std::unique_ptr<key_decoder> the_decoder;
termios saved_termios;
bool raw_applied = false;
termios raw_termios;
bool alt_escape_set = false;  // xterm's "Alt sends ESC" mode was switched on
bool paste_mode_set = false;  // bracketed paste was switched on (the stream console's editing)
// The stop handler gave the terminal back; only then does a continue take it again (xterm keeps
// one saved value per mode, so saving it twice would lose the terminal's own).
volatile sig_atomic_t given_back_for_stop = 0;

int signal_pipe[2] = {-1, -1};
volatile sig_atomic_t break_flag = 0;
volatile sig_atomic_t repaint_flag = 0;
volatile sig_atomic_t resize_flag = 0;

// Writes all n bytes; false (with errno set) when a write fails or a descriptor in non-blocking
// mode takes nothing for a second. Async-signal-safe.
bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w > 0) {
      p += w;
      n -= size_t(w);
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else if (w < 0 && errno == EAGAIN) {
      pollfd pfd{fd, POLLOUT, 0};
      if (::poll(&pfd, 1, 1000) <= 0) {
        errno = EAGAIN;
        return false;
      }
    } else {
      if (w == 0) errno = EIO;
      return false;
    }
  }
  return true;
}

void wake_main() {
  if (signal_pipe[1] >= 0) {
    const char b = 1;
    [[maybe_unused]] ssize_t w = ::write(signal_pipe[1], &b, 1);
  }
}

// Whether this program's process group has the terminal. Async-signal-safe.
bool in_the_foreground() {
  return platform.keyboard_fd < 0 || ::tcgetpgrp(platform.keyboard_fd) == ::getpgrp();
}

// Async-signal-safe: the restore bytes and the saved terminal modes. Nothing when a stop has
// given them back already (the program may now be in the background, where touching the
// terminal would stop it again).
void give_terminal_back() {
  if (given_back_for_stop) return;
  if (platform.display) {
    size_t n = 0;
    const char* s = restore_sequence(n);
    write_all(STDOUT_FILENO, s, n);
    if (alt_escape_set) write_all(STDOUT_FILENO, "\x1b[?1036r", 8);
    if (paste_mode_set) write_all(STDOUT_FILENO, "\x1b[?2004l", 8);
  }
  if (raw_applied) tcsetattr(platform.keyboard_fd, TCSADRAIN, &saved_termios);
}

void take_terminal_again() {
  if (raw_applied) tcsetattr(platform.keyboard_fd, TCSADRAIN, &raw_termios);
  if (alt_escape_set) write_all(STDOUT_FILENO, "\x1b[?1036s\x1b[?1036h", 16);
  if (paste_mode_set) write_all(STDOUT_FILENO, "\x1b[?2004h", 8);
}

// Sends the signal again with its default action (end or stop), unblocked in this handler.
void raise_with_default_action(int sig) {
  signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
}

void on_fatal_signal(int sig) {
  give_terminal_back();
  raise_with_default_action(sig);
}

void on_break(int) {
  break_flag = 1;
  wake_main();
}

void on_stop(int) {
  const int saved_errno = errno;
  give_terminal_back();
  given_back_for_stop = 1;
  raise_with_default_action(SIGTSTP);
  // Continued, or never stopped: without job control the kernel drops the stop, and no continue
  // comes to take the terminal again.
  struct sigaction sa{};
  sa.sa_handler = on_stop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTSTP, &sa, nullptr);
  // Continued by `bg`, the terminal stays given back until a continue finds the program in the
  // foreground again.
  if (given_back_for_stop && in_the_foreground()) {
    given_back_for_stop = 0;
    take_terminal_again();
    repaint_flag = 1;
    resize_flag = 1;
    wake_main();
  }
  errno = saved_errno;
}

void on_continue(int) {
  const int saved_errno = errno;
  if (given_back_for_stop) {
    if (!in_the_foreground()) {
      errno = saved_errno;
      return;
    }
    given_back_for_stop = 0;
    take_terminal_again();
  }
  // The terminal may have changed size while the program was stopped.
  resize_flag = 1;
  repaint_flag = 1;
  wake_main();
  errno = saved_errno;
}

void on_resize(int) {
  resize_flag = 1;
  wake_main();
}

void install(int sig, void (*handler)(int), int flags = 0) {
  struct sigaction sa{};
  sa.sa_handler = handler;
  sa.sa_flags = flags;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
}

// The handler that gives the terminal back and ends the program. A signal that the program was
// started with ignored stays ignored (nohup's SIGHUP; a SIGXFSZ ignored so that writes past the
// file-size limit fail instead), except a crash, which ends the program even when ignored.
void install_ending(int sig, bool crash = false) {
  struct sigaction was{};
  if (!crash && sigaction(sig, nullptr, &was) == 0 && was.sa_handler == SIG_IGN) return;
  install(sig, on_fatal_signal, SA_RESETHAND | SA_NODEFER);
}

void install_signals(console_kind kind) {
  if (::pipe(signal_pipe) == 0) {
    for (int fd : signal_pipe) {
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  }
  // Every signal whose default action ends the program: a crash, asked to end, over a limit
  // (CPU time, file size), a timer or a user signal nobody here handles.
  for (int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSYS}) install_ending(sig, true);
  for (int sig : {SIGTERM, SIGHUP, SIGQUIT, SIGXCPU, SIGXFSZ, SIGALRM, SIGVTALRM, SIGPROF,
                  SIGUSR1, SIGUSR2})
    install_ending(sig);
  // Ctrl-Break is the screen console's to handle; the stream console leaves it to the system.
  if (kind == console_kind::screen)
    install(SIGINT, on_break);
  else
    install_ending(SIGINT);
  install(SIGTSTP, on_stop);
  install(SIGCONT, on_continue);
  install(SIGWINCH, on_resize);
  signal(SIGPIPE, SIG_IGN);  // a reader of our output that went away must not kill us raw
}

// A program started in the background (`twtxted &`) waits, stopped, until the shell brings it
// to the foreground, as interactive programs do: its raw keys and the cursor query need the
// terminal, and setting them from the background would fail. `bg` leaves it in the background,
// so it stops again. A stop that cannot happen (an orphaned job, SIGTTIN ignored) is waited out
// for a second at most; the program then goes on as well as it can.
void wait_for_the_foreground(int fd) {
  for (int tries = 0; tries < 100; ++tries) {
    const pid_t foreground = ::tcgetpgrp(fd);
    if (foreground < 0 || foreground == ::getpgrp()) return;
    ::kill(0, SIGTTIN);
    if (::tcgetpgrp(fd) != ::getpgrp()) ::usleep(10000);
  }
}

void drain_signal_pipe() {
  if (signal_pipe[0] < 0) return;
  char buf[64];
  while (::read(signal_pipe[0], buf, sizeof buf) > 0) {
  }
}

void read_terminal_size() {
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) {
    platform.terminal_rows = ws.ws_row;
    platform.terminal_columns = ws.ws_col;
  }
}

void meet_the_terminal_cursor();

// Handles what signals asked for; true when the caller should look again (a break or repaint).
bool attend_signals() {
  drain_signal_pipe();
  bool any = false;
  if (resize_flag) {
    resize_flag = 0;
    read_terminal_size();
    repaint_flag = 1;
  }
  if (repaint_flag) {
    repaint_flag = 0;
    if (platform.display && !platform.owns_screen) {
      // Only lines were written (twecho): since a stop the shell has written below them, so
      // nothing is painted again and the output goes on from where the terminal's cursor is.
      meet_the_terminal_cursor();
      take_the_screen_as_it_is();
    } else {
      request_repaint();
      render();
    }
    any = true;
  }
  if (break_flag) any = true;
  return any;
}

void feed_keys(std::string_view bytes) {
  std::vector<keystroke> keys;
  the_decoder->feed(bytes, clock::now_us(), keys);
  key_queue.insert(key_queue.end(), keys.begin(), keys.end());
}

void advance_decoder() {
  std::vector<keystroke> keys;
  the_decoder->advance(clock::now_us(), keys);
  key_queue.insert(key_queue.end(), keys.begin(), keys.end());
}

// Reads what the keyboard has; false at its end (the terminal went away).
bool read_keyboard() {
  char buf[4096];
  const ssize_t n = ::read(platform.keyboard_fd, buf, sizeof buf);
  if (n > 0) {
    feed_keys(std::string_view(buf, size_t(n)));
    return true;
  }
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  return false;
}

int poll_timeout_ms(std::optional<int64_t> deadline_us) {
  std::optional<int64_t> until = deadline_us;
  if (the_decoder) {
    if (auto d = the_decoder->deadline_us()) until = until ? std::min(*until, *d) : *d;
  }
  if (!until) return -1;
  const int64_t left = *until - clock::now_us();
  if (left <= 0) return 0;
  return int(std::min<int64_t>((left + 999) / 1000, 1 << 30));
}

// The terminal's answer to "where is the cursor?"; bytes typed meanwhile go to the keys.
bool ask_cursor_position(int& row, int& column) {
  write_all(STDOUT_FILENO, "\x1b[6n", 4);
  const bool remote = getenv("SSH_CONNECTION") || getenv("SSH_TTY");
  const int64_t deadline = clock::now_us() + (remote ? 1'500'000 : 600'000);
  std::string got;
  while (clock::now_us() < deadline) {
    pollfd pfd{platform.keyboard_fd, POLLIN, 0};
    const int64_t left = deadline - clock::now_us();
    const int r = ::poll(&pfd, 1, int(std::max<int64_t>(left / 1000, 1)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buf[256];
    const ssize_t n = ::read(platform.keyboard_fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, size_t(n));
    // The answer is ESC [ row ; column R.
    for (size_t i = got.find("\x1b["); i != std::string::npos; i = got.find("\x1b[", i + 1)) {
      size_t j = i + 2;
      int numbers[2] = {0, 0};
      int k = 0;
      bool digits = false;
      while (j < got.size() && k < 2) {
        const char ch = got[j];
        if (ch >= '0' && ch <= '9') {
          numbers[k] = std::min(numbers[k] * 10 + (ch - '0'), 10000);
          digits = true;
        } else if (ch == ';' && k == 0 && digits) {
          k = 1;
          digits = false;
        } else if (ch == 'R' && k == 1 && digits) {
          row = numbers[0];
          column = numbers[1];
          feed_keys(std::string_view(got).substr(0, i));
          feed_keys(std::string_view(got).substr(j + 1));
          return true;
        } else {
          break;
        }
        ++j;
      }
    }
  }
  feed_keys(got);
  return false;
}

void at_exit_restore() { stop_platform(); }

// Puts the model's cursor where the terminal's is. On a tall terminal the screen is its top 25
// rows: what it shows first moves up so that the cursor's line becomes row 25.
void meet_the_terminal_cursor() {
  int row = 1, column = 1;
  if (platform.keyboard_fd >= 0 && ask_cursor_position(row, column)) {
    if (row > 25) {
      std::string s = "\x1b[" + std::to_string(platform.terminal_rows) + ";1H";
      s.append(size_t(row - 25), '\n');
      write_all(STDOUT_FILENO, s.data(), s.size());
      row = 25;
    }
  }
  model.row = std::clamp(row, 1, 25);
  model.column = std::clamp(column, 1, 80);
}

}  // namespace

key_decoder& decoder() { return *the_decoder; }

void start_platform(console_kind kind, bool utf8) {
  key_queue.clear();
  the_decoder = std::make_unique<key_decoder>(timing_from_environment(), utf8);
  const char* term_env = getenv("TERM");
  const std::string term = term_env ? term_env : "";
  if (!term.empty()) learn_terminfo_keys(*the_decoder, term.c_str());

  platform.display = isatty(STDOUT_FILENO) == 1;
  if (isatty(STDIN_FILENO) == 1) {
    platform.keyboard_fd = STDIN_FILENO;
    platform.keyboard_is_stdin = true;
  } else {
    platform.keyboard_fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    // A scripted run in the background (`... < keys > out &`) leaves the terminal alone.
    if (platform.keyboard_fd >= 0 && ::tcgetpgrp(platform.keyboard_fd) != ::getpgrp()) {
      ::close(platform.keyboard_fd);
      platform.keyboard_fd = -1;
    }
  }
  if (platform.keyboard_fd >= 0) wait_for_the_foreground(platform.keyboard_fd);
  install_signals(kind);
  std::atexit(at_exit_restore);

  if (platform.keyboard_fd >= 0 && tcgetattr(platform.keyboard_fd, &saved_termios) == 0) {
    raw_termios = saved_termios;
    // Raw keys, but Ctrl-C, Ctrl-\ and Ctrl-Z still raise their signals; output is left alone.
    raw_termios.c_lflag &= ~tcflag_t(ICANON | ECHO | ECHONL | IEXTEN);
    raw_termios.c_iflag &= ~tcflag_t(IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP);
    raw_termios.c_cc[VMIN] = 1;
    raw_termios.c_cc[VTIME] = 0;
    if (tcsetattr(platform.keyboard_fd, TCSADRAIN, &raw_termios) == 0) raw_applied = true;
  }

  read_terminal_size();
  platform.owns_screen = kind == console_kind::screen;
  if (platform.display) {
    meet_the_terminal_cursor();
    reset_renderer(platform.terminal_rows, platform.terminal_columns, utf8, term);
    // Write the cursor position back so the terminal is where the model says.
    std::string s = "\x1b[" + std::to_string(model.row) + ";" + std::to_string(model.column) + "H";
    if (term.rfind("xterm", 0) == 0) {
      alt_escape_set = true;
      s += "\x1b[?1036s\x1b[?1036h";
    }
    // Pasted text comes marked, so that the field editor stores it as characters while typed
    // keys keep their meaning.
    if (kind == console_kind::stream) {
      paste_mode_set = true;
      s += "\x1b[?2004h";
    }
    write_all(STDOUT_FILENO, s.data(), s.size());
  }
}

void stop_platform() {
  static bool stopped = false;
  if (stopped || platform.in_process) return;
  stopped = true;
  give_terminal_back();
  alt_escape_set = false;  // given back for good: a later stop or continue leaves it alone
  paste_mode_set = false;
  // Notes for standard error, below what the program left on the screen.
  const char* line_end = isatty(STDERR_FILENO) ? "\r\n" : "\n";
  // Each note begins with the program's name, as every Unix program's notes do.
  const std::string name = std::string(program_invocation_short_name) + ": ";
  std::string notes;
  for (const std::string& line : platform.end_notes)
    notes += (line.starts_with(name) ? "" : name) + line + line_end;
  if (platform.display && (platform.terminal_rows < 25 || platform.terminal_columns < 80))
    notes += name + "this program needs a terminal of at least 80 x 25." + line_end;
  if (!notes.empty()) {
    // A program left in the background by a stop does not move the shell's cursor.
    if (platform.display && !given_back_for_stop) {
      const std::string move = cursor_below_the_drawing();
      write_all(STDOUT_FILENO, move.data(), move.size());
    }
    write_all(STDERR_FILENO, notes.data(), notes.size());
  }
  raw_applied = false;
}

namespace {

// Standard output (a file or a pipe) took no more. A reader that went away ends the program as it
// ends any filter, by SIGPIPE; any other failure (a full disk, an I/O error) is told on standard
// error and ends it with status 1, so a transcript cut short is never taken for a whole one. A
// descriptor left in non-blocking mode that stays full only loses those bytes, as before.
void output_failed(int error) {
  if (error == EAGAIN) return;
  stop_platform();
  if (error == EPIPE) {
    signal(SIGPIPE, SIG_DFL);
    raise(SIGPIPE);
  }
  const std::string message = std::string(program_invocation_short_name) +
                              ": cannot write standard output: " + std::strerror(error) + "\n";
  write_all(STDERR_FILENO, message.data(), message.size());
  _exit(1);
}

}  // namespace

void write_stdout(std::string_view bytes) {
  if (platform.in_process) {
    if (platform.capture) platform.capture->append(bytes);
    return;
  }
  if (!write_all(STDOUT_FILENO, bytes.data(), bytes.size()) && !platform.display)
    output_failed(errno);
}

void write_display(std::string_view bytes) {
  if (platform.in_process || !platform.display) return;
  write_all(STDOUT_FILENO, bytes.data(), bytes.size());
}

wake wait_input(std::optional<int64_t> deadline_us) {
  if (platform.in_process) return wake::deadline;
  const size_t before = key_queue.size();
  for (;;) {
    if (key_queue.size() > before) return wake::key;
    if (deadline_us && clock::now_us() >= *deadline_us) return wake::deadline;
    if (platform.keyboard_fd < 0 && !deadline_us) return wake::signal;
    pollfd pfd[2] = {{signal_pipe[0], POLLIN, 0}, {platform.keyboard_fd, POLLIN, 0}};
    const int count = platform.keyboard_fd >= 0 ? 2 : 1;
    const int r = ::poll(pfd, nfds_t(count), poll_timeout_ms(deadline_us));
    if (r < 0 && errno != EINTR) return wake::deadline;
    if (r > 0 && (pfd[0].revents & POLLIN)) {
      if (attend_signals()) return wake::signal;
    }
    if (r > 0 && count == 2 && (pfd[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      if (!read_keyboard()) {
        // The terminal is gone: nothing more can be typed.
        platform.keyboard_fd = -1;
      }
    }
    advance_decoder();
  }
}

void poll_input_now() {
  if (platform.in_process || platform.keyboard_fd < 0) return;
  for (;;) {
    pollfd pfd{platform.keyboard_fd, POLLIN, 0};
    if (::poll(&pfd, 1, 0) <= 0 || !(pfd.revents & POLLIN)) break;
    if (!read_keyboard()) break;
  }
  advance_decoder();
}

void sleep_until(int64_t deadline_us) {
  if (platform.in_process) return;
  for (;;) {
    const int64_t left = deadline_us - clock::now_us();
    if (left <= 0) return;
    pollfd pfd{signal_pipe[0], POLLIN, 0};
    const int r = ::poll(&pfd, 1, int(std::min<int64_t>((left + 999) / 1000, 1 << 30)));
    if (r > 0 && attend_signals() && break_flag) return;
  }
}

std::optional<uint8_t> read_stdin_byte() {
  if (platform.stdin_pos < platform.stdin_buffer.size())
    return uint8_t(platform.stdin_buffer[platform.stdin_pos++]);
  if (platform.in_process || platform.stdin_eof) return std::nullopt;
  platform.stdin_buffer.clear();
  platform.stdin_pos = 0;
  for (;;) {
    if (break_flag) return std::nullopt;
    pollfd pfd[2] = {{signal_pipe[0], POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    const int r = ::poll(pfd, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r > 0 && (pfd[0].revents & POLLIN)) {
      attend_signals();
      if (break_flag) return std::nullopt;
    }
    if (r < 0 || (pfd[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      char buf[4096];
      const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        platform.stdin_eof = true;
        return std::nullopt;
      }
      platform.stdin_buffer.assign(buf, size_t(n));
      return uint8_t(platform.stdin_buffer[platform.stdin_pos++]);
    }
  }
}

bool read_stdin_keys() {
  for (;;) {
    if (!key_queue.empty()) return true;
    auto b = read_stdin_byte();
    if (!b) {
      // End of input: whatever is pending (a lone ESC) is decided now.
      std::vector<keystroke> keys;
      the_decoder->advance(INT64_MAX / 2, keys);
      key_queue.insert(key_queue.end(), keys.begin(), keys.end());
      return !key_queue.empty();
    }
    const char ch = char(*b);
    std::vector<keystroke> keys;
    // Bytes from a file or pipe arrive together: a sequence is decided as soon as it is whole.
    the_decoder->feed(std::string_view(&ch, 1), 0, keys);
    if (platform.stdin_pos >= platform.stdin_buffer.size()) the_decoder->advance(INT64_MAX / 2, keys);
    key_queue.insert(key_queue.end(), keys.begin(), keys.end());
  }
}

bool take_break_request() {
  const bool b = break_flag != 0;
  break_flag = 0;
  return b;
}

bool break_requested() { return break_flag != 0; }

void start_in_process_platform(const std::string& keys, std::string* output, bool utf8) {
  platform = platform_t{};
  platform.in_process = true;
  platform.stdin_buffer = keys;
  platform.capture = output;
  platform.display = output == nullptr;
  key_queue.clear();
  break_flag = 0;
  the_decoder = std::make_unique<key_decoder>(key_decoder::timing{}, utf8);
}

}  // namespace tw::detail
