// The POSIX platform: standard input and output, the keyboard terminal in its modes, its size,
// the wait for keys, the cursor-position question, the clock and the speaker's setting. Signals
// and job control are in signals.cpp.
#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>

#include "internal.h"
#include "monotonic.h"
#include "signals.h"
#include "terminfo.h"

namespace tw::posix {
namespace {

using detail::platform;
using detail::wake;

// Descriptors 0-2 that are closed are opened on /dev/null first, so that nothing the program
// opens later takes their place (a closed input is then an ended one, not the console's pipe).
void open_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int got = ::open("/dev/null", O_RDWR);
    if (got >= 0 && got != fd) {
      ::dup2(got, fd);
      ::close(got);
    }
  }
}

// Whether the terminal shows UTF-8: the locale's character set, or, when the locale named is not
// installed, its name.
bool output_is_utf8() {
  if (std::setlocale(LC_CTYPE, "")) {
    const char* codeset = nl_langinfo(CODESET);
    return codeset && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
  }
  const char* name = nullptr;
  for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value && *value) {
      name = value;
      break;
    }
  }
  if (!name) return false;
  std::string lower;
  for (const char* p = name; *p; ++p) lower += char(std::tolower(static_cast<unsigned char>(*p)));
  return lower.find("utf-8") != std::string::npos || lower.find("utf8") != std::string::npos;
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

// The modes the program needs, whatever the terminal had: keys one at a time with no echo and no
// translation, Ctrl-C, Ctrl-\ and Ctrl-Z raising their signals; output left as it is.
termios program_modes(termios t) {
  t.c_lflag &= ~tcflag_t(ICANON | ECHO | ECHONL | IEXTEN);
  t.c_lflag |= ISIG;
  t.c_iflag &= ~tcflag_t(IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP | PARMRK);
  t.c_cc[VINTR] = 0x03;
  t.c_cc[VQUIT] = 0x1C;
  t.c_cc[VSUSP] = 0x1A;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return t;
}

// What the terminal's terminfo entry and the display's line discipline say the writer may use;
// false when the terminal cannot place its cursor.
bool find_terminal_caps(const std::string& term, detail::terminal_caps& caps, int display_fd) {
  using detail::cursor_style;
  caps = detail::terminal_caps{};
  const bool known = !term.empty() && detail::read_terminfo_caps(term.c_str(), caps);
  if (term.rfind("linux", 0) == 0) {
    caps.style = cursor_style::linux_console;
  } else if (!known) {
    caps.style = cursor_style::decscusr;  // an entry we do not have: the common xterm form
  } else if (caps.style == cursor_style::none && std::getenv("TMUX") &&
             (term.rfind("screen", 0) == 0 || term.rfind("tmux", 0) == 0)) {
    caps.style = cursor_style::decscusr;  // tmux takes it, whatever its entry says
  }
  termios t{};
  if (tcgetattr(display_fd, &t) == 0)
    caps.newline_returns = (t.c_oflag & OPOST) && (t.c_oflag & ONLCR) && !(t.c_oflag & ONLRET);
  return caps.addressing;
}

int poll_timeout_ms(std::optional<int64_t> until) {
  if (!until) return -1;
  const int64_t left = *until - monotonic_us();
  if (left <= 0) return 0;
  return int(std::min<int64_t>((left + 999) / 1000, 1 << 30));
}

// Standard output (a file or a pipe) took no more. A reader that went away ends the program as it
// ends any filter, by SIGPIPE; any other failure (a full disk, an I/O error) is told on standard
// error and ends it with status 1, so a transcript cut short is never taken for a whole one. A
// descriptor left in non-blocking mode that stays full only loses those bytes, as before.
void output_failed(int error) {
  if (error == EAGAIN) return;
  detail::stop_platform();
  if (error == EPIPE) {
    signal(SIGPIPE, SIG_DFL);
    raise(SIGPIPE);
  }
  const std::string message = std::string(program_invocation_short_name) +
                              ": cannot write standard output: " + std::strerror(error) + "\n";
  write_all(STDERR_FILENO, message.data(), message.size());
  _exit(1);
}

class posix_platform final : public detail::platform_interface {
 public:
  void start(console_kind kind) override {
    open_standard_descriptors();
    const char* term_env = std::getenv("TERM");
    const std::string term = term_env ? term_env : "";
    if (!term.empty()) learn_terminfo_keys(detail::decoder(), term.c_str());

    platform.display = isatty(STDOUT_FILENO) == 1;
    int fd = -1;
    if (isatty(STDIN_FILENO) == 1) {
      fd = STDIN_FILENO;
      platform.keyboard_is_stdin = true;
    } else {
      fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
      // A scripted run in the background (`... < keys > out &`) leaves the terminal alone.
      if (fd >= 0 && ::tcgetpgrp(fd) != ::getpgrp()) {
        ::close(fd);
        fd = -1;
      }
      opened_keyboard_ = fd >= 0;
    }
    platform.keyboard_fd = fd;
    if (fd >= 0) wait_for_the_foreground(fd);
    install_signals(kind);

    // The model is mirrored on standard output when it is the terminal; the stream console's
    // cells belong to the display, so with standard output redirected they go to the keyboard's
    // terminal. A terminal that cannot place its cursor gets the redirected form instead.
    if (platform.display)
      display_fd_ = STDOUT_FILENO;
    else if (kind == console_kind::stream && fd >= 0)
      display_fd_ = fd;
    if (display_fd_ >= 0 && !find_terminal_caps(term, platform.caps, display_fd_)) {
      platform.end_notes.push_back("the terminal (TERM=" + term + ") cannot place its cursor: " +
                                   (kind == console_kind::screen
                                        ? "the screen was written as lines"
                                        : "text was written as lines and the screen's cells not "
                                          "shown"));
      platform.display = false;
      display_fd_ = -1;
    }
    platform.mirror = display_fd_ >= 0;

    termios saved{};
    const bool have_modes = fd >= 0 && tcgetattr(fd, &saved) == 0;
    hold_terminal(fd, have_modes, saved, program_modes(saved), display_fd_);

    platform.utf8_output = output_is_utf8();
    terminal_size(platform.terminal_rows, platform.terminal_columns);
    // The key modes belong to a keyboard: a run with none (in the background, its keys from
    // elsewhere) leaves them as the shell reading the keys has them.
    if (platform.mirror && fd >= 0) {
      std::string modes;
      if (term.rfind("xterm", 0) == 0) {
        alt_escape_was_set(true);
        modes += "\x1b[?1036s\x1b[?1036h";
      }
      // Pasted text comes marked, so that the field editor stores it as characters while typed
      // keys keep their meaning.
      if (kind == console_kind::stream) {
        paste_mode_was_set(true);
        modes += "\x1b[?2004h";
      }
      write_all(display_fd_, modes.data(), modes.size());
    }
  }

  void stop(std::string_view move_below, const std::string& notes) override {
    if (stopped_) return;
    stopped_ = true;
    give_terminal_back();
    terminal_given_back_for_good();
    if (notes.empty()) return;
    // Notes for standard error, below what the program left on the screen; a program left in
    // the background by a stop does not move the shell's cursor.
    if (platform.mirror && !given_back_for_stop())
      write_all(display_fd_, move_below.data(), move_below.size());
    const char* line_end = isatty(STDERR_FILENO) == 1 ? "\r\n" : "\n";
    std::string text;
    // Standard error on the same file as standard output (a terminal that gets the transcript,
    // `2>&1`): the notes begin on a line of their own, after text that had no line end.
    if (!platform.mirror && !stdout_at_line_start_ && same_file(STDOUT_FILENO, STDERR_FILENO))
      text += line_end;
    text += detail::notes_for_standard_error(notes, program_invocation_short_name, line_end);
    write_all(STDERR_FILENO, text.data(), text.size());
  }

  [[noreturn]] void end_process() override {
    detail::stop_platform();
    std::exit(0);
  }

  void write_stdout(std::string_view bytes) override {
    if (!bytes.empty()) stdout_at_line_start_ = bytes.back() == '\n';
    if (!write_all(STDOUT_FILENO, bytes.data(), bytes.size()) && !platform.display)
      output_failed(errno);
  }

  void write_display(std::string_view bytes) override {
    if (display_fd_ >= 0) write_all(display_fd_, bytes.data(), bytes.size());
  }

  void ring_keyboard_bell() override {
    if (platform.keyboard_fd >= 0) write_all(platform.keyboard_fd, "\a", 1);
  }

  wake wait_keyboard(std::optional<int64_t> until, detail::keyboard_input& input) override {
    for (;;) {
      pollfd pfd[2] = {{wake_fd(), POLLIN, 0}, {platform.keyboard_fd, POLLIN, 0}};
      const int r = ::poll(pfd, 2, poll_timeout_ms(until));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return wake::deadline;
      if (pfd[0].revents & POLLIN) {
        drain_wake();
        return wake::signal;
      }
      if (pfd[1].revents & (POLLIN | POLLHUP | POLLERR)) {
        switch (read_keyboard(input.bytes)) {
          case read_result::bytes: return wake::key;
          case read_result::again: continue;
          case read_result::gone: return wake::gone;
        }
      }
    }
  }

  void read_keyboard_now(detail::keyboard_input& input) override {
    while (platform.keyboard_fd >= 0) {
      pollfd pfd{platform.keyboard_fd, POLLIN, 0};
      if (::poll(&pfd, 1, 0) <= 0 || !(pfd.revents & (POLLIN | POLLHUP | POLLERR))) break;
      if (read_keyboard(input.bytes) != read_result::bytes) break;
    }
  }

  wake read_stdin(std::optional<int64_t> until, std::string& bytes) override {
    for (;;) {
      pollfd pfd[2] = {{wake_fd(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
      const int r = ::poll(pfd, 2, poll_timeout_ms(until));
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) return wake::deadline;
      if (r > 0 && (pfd[0].revents & POLLIN)) {
        drain_wake();
        return wake::signal;
      }
      char buf[4096];
      const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return wake::gone;
      bytes.append(buf, size_t(n));
      return wake::key;
    }
  }

  wake sleep_until(std::optional<int64_t> until) override {
    for (;;) {
      pollfd pfd{wake_fd(), POLLIN, 0};
      const int r = ::poll(&pfd, 1, poll_timeout_ms(until));
      if (r < 0 && errno == EINTR) continue;
      if (r > 0) {
        drain_wake();
        return wake::signal;
      }
      if (r == 0) return wake::deadline;
      if (until && monotonic_us() >= *until) return wake::deadline;
    }
  }

  // The terminal's answer to "where is the cursor?" (ESC [ row ; column R).
  bool cursor_position(int& row, int& column, std::string& typed) override {
    write_all(display_fd_, "\x1b[6n", 4);
    const bool remote = std::getenv("SSH_CONNECTION") || std::getenv("SSH_TTY");
    const int64_t deadline = monotonic_us() + (remote ? 1'500'000 : 600'000);
    std::string got;
    while (monotonic_us() < deadline && platform.keyboard_fd >= 0) {
      pollfd pfd{platform.keyboard_fd, POLLIN, 0};
      const int64_t left = deadline - monotonic_us();
      const int r = ::poll(&pfd, 1, int(std::max<int64_t>(left / 1000, 1)));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      char buf[256];
      const ssize_t n = ::read(platform.keyboard_fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, size_t(n));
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
            typed += got.substr(0, i);
            typed += got.substr(j + 1);
            return true;
          } else {
            break;
          }
          ++j;
        }
      }
    }
    typed += got;
    return false;
  }

  bool take_break_request() override { return take_break(); }
  bool break_requested() override { return posix::break_requested(); }
  detail::platform_events take_events() override {
    detail::platform_events e;
    e.resized = take_resize();
    e.repaint = take_repaint();
    return e;
  }

  void terminal_size(int& rows, int& columns) override {
    winsize ws{};
    if (::ioctl(display_fd_ >= 0 ? display_fd_ : STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 &&
        ws.ws_row > 0 && ws.ws_col > 0) {
      rows = ws.ws_row;
      columns = ws.ws_col;
    }
  }

  int64_t now_us() override { return monotonic_us(); }

  std::unique_ptr<speaker> make_speaker(std::string& problem) override {
    return tw::make_speaker(std::getenv("TIDEWIRE_SPEAKER"), &problem);
  }

 private:
  enum class read_result { bytes, again, gone };

  // Reads what the keyboard has. When it has gone (the terminal hung up, or a read fails, as
  // from the background), its modes are given back first while the descriptor still reaches
  // it, and only then is it let go.
  read_result read_keyboard(std::string& bytes) {
    char buf[4096];
    const ssize_t n = ::read(platform.keyboard_fd, buf, sizeof buf);
    if (n > 0) {
      bytes.append(buf, size_t(n));
      return read_result::bytes;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return read_result::again;
    let_go_of_keyboard();
    // The descriptor stays open while it is also the display (standard output redirected).
    if (opened_keyboard_ && platform.keyboard_fd != display_fd_) ::close(platform.keyboard_fd);
    opened_keyboard_ = false;
    platform.keyboard_fd = -1;
    return read_result::gone;
  }

  static bool same_file(int a, int b) {
    struct stat sa{}, sb{};
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
  }

  bool stopped_ = false;
  bool stdout_at_line_start_ = true;  // the last byte written to standard output was a line end
  bool opened_keyboard_ = false;
  int display_fd_ = -1;  // where the model is mirrored, or -1
};

}  // namespace
}  // namespace tw::posix

namespace tw::detail {

platform_interface& system_platform() {
  static posix::posix_platform the_system;
  return the_system;
}

}  // namespace tw::detail
