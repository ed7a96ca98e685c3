// Signals and job control. Every handler keeps errno, reads only lock-free atomics (and termios
// values written before the atomic that publishes them), and calls only async-signal-safe
// functions.
#include "signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "internal.h"

namespace tw::posix {
namespace {

std::atomic<int> keyboard{-1};           // the keyboard terminal, or -1
std::atomic<int> display{-1};            // the display terminal, or -1
std::atomic<bool> modes_applied{false};  // raw modes are set on the keyboard
std::atomic<bool> alt_escape{false};     // xterm's "Alt sends ESC" mode is on
std::atomic<bool> paste_mode{false};     // bracketed paste is on
// The stop handler gave the terminal back; only then does a continue take it again (xterm keeps
// one saved value per mode, so saving it twice would lose the terminal's own).
std::atomic<bool> given_back{false};
std::atomic<bool> break_flag{false};
std::atomic<bool> repaint_flag{false};
std::atomic<bool> resize_flag{false};
std::atomic<int> wake_write{-1};
int wake_read = -1;

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

// Written before modes_applied is set, read by handlers only after it.
termios saved_modes;
termios raw_modes;

// Keeps errno as it was when a handler began.
struct errno_kept {
  int saved = errno;
  ~errno_kept() { errno = saved; }
};

void wake_main() {
  const int fd = wake_write.load();
  if (fd >= 0) {
    const char b = 1;
    [[maybe_unused]] ssize_t w = ::write(fd, &b, 1);
  }
}

// Whether this program's process group has the terminal.
bool in_the_foreground() {
  const int fd = keyboard.load();
  return fd < 0 || ::tcgetpgrp(fd) == ::getpgrp();
}

void take_terminal_again() {
  if (modes_applied.load()) tcsetattr(keyboard.load(), TCSADRAIN, &raw_modes);
  const int fd = display.load();
  if (fd < 0) return;
  if (alt_escape.load()) write_all(fd, "\x1b[?1036s\x1b[?1036h", 16);
  if (paste_mode.load()) write_all(fd, "\x1b[?2004h", 8);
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
  errno_kept keep;
  give_terminal_back();
  raise_with_default_action(sig);
}

void on_break(int) {
  errno_kept keep;
  break_flag.store(true);
  wake_main();
}

void on_stop(int) {
  errno_kept keep;
  give_terminal_back();
  given_back.store(true);
  raise_with_default_action(SIGTSTP);
  // Continued, or never stopped: without job control the kernel drops the stop, and no continue
  // comes to take the terminal again.
  struct sigaction sa{};
  sa.sa_handler = on_stop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTSTP, &sa, nullptr);
  // Continued by `bg`, the terminal stays given back until a continue finds the program in the
  // foreground again.
  if (given_back.load() && in_the_foreground()) {
    given_back.store(false);
    take_terminal_again();
    repaint_flag.store(true);
    resize_flag.store(true);
    wake_main();
  }
}

void on_continue(int) {
  errno_kept keep;
  if (given_back.load()) {
    if (!in_the_foreground()) return;
    given_back.store(false);
    take_terminal_again();
  }
  // The terminal may have changed size while the program was stopped.
  resize_flag.store(true);
  repaint_flag.store(true);
  wake_main();
}

void on_resize(int) {
  errno_kept keep;
  resize_flag.store(true);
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
// started with ignored stays ignored (nohup's SIGHUP), except a crash, which ends the program even when ignored.
void install_ending(int sig, bool crash = false) {
  struct sigaction was{};
  if (!crash && sigaction(sig, nullptr, &was) == 0 && was.sa_handler == SIG_IGN) return;
  install(sig, on_fatal_signal, SA_RESETHAND | SA_NODEFER);
}

}  // namespace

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

bool hold_terminal(int keyboard_fd, bool apply_modes, const termios& saved, const termios& raw,
                   int display_fd) {
  display.store(display_fd);
  keyboard.store(keyboard_fd);
  if (keyboard_fd < 0 || !apply_modes) return false;
  saved_modes = saved;
  raw_modes = raw;
  if (tcsetattr(keyboard_fd, TCSADRAIN, &raw_modes) != 0) return false;
  modes_applied.store(true);
  return true;
}

void alt_escape_was_set(bool set) { alt_escape.store(set); }
void paste_mode_was_set(bool set) { paste_mode.store(set); }

void let_go_of_keyboard() {
  const int fd = keyboard.exchange(-1);
  if (modes_applied.exchange(false) && fd >= 0) tcsetattr(fd, TCSADRAIN, &saved_modes);
}

void install_signals(console_kind kind) {
  int fds[2];
  if (::pipe(fds) == 0) {
    for (int fd : fds) {
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    wake_read = fds[0];
    wake_write.store(fds[1]);
  }
  // Every signal whose default action ends the program: a crash, asked to end, over a limit
  // (CPU time, file size), a timer or a user signal nobody here handles.
  for (int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSYS}) install_ending(sig, true);
  for (int sig : {SIGTERM, SIGHUP, SIGQUIT, SIGXCPU, SIGALRM, SIGVTALRM, SIGPROF, SIGUSR1, SIGUSR2})
    install_ending(sig);
  // A write past the file-size limit (ulimit -f) fails with EFBIG instead of ending the program:
  // the editor then reports the record it could not write and keeps the line, a redirected
  // transcript that cannot grow is reported as any other failed write, and nothing is lost.
  signal(SIGXFSZ, SIG_IGN);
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

int wake_fd() { return wake_read; }

void drain_wake() {
  if (wake_read < 0) return;
  char buf[64];
  while (::read(wake_read, buf, sizeof buf) > 0) {
  }
}

bool take_break() { return break_flag.exchange(false); }
bool break_requested() { return break_flag.load(); }
bool take_repaint() { return repaint_flag.exchange(false); }
bool take_resize() { return resize_flag.exchange(false); }

void give_terminal_back() {
  if (given_back.load()) return;
  if (const int fd = display.load(); fd >= 0) {
    size_t n = 0;
    const char* s = detail::restore_sequence(n);
    write_all(fd, s, n);
    if (alt_escape.load()) write_all(fd, "\x1b[?1036r", 8);
    if (paste_mode.load()) write_all(fd, "\x1b[?2004l", 8);
  }
  if (modes_applied.load()) tcsetattr(keyboard.load(), TCSADRAIN, &saved_modes);
}

void terminal_given_back_for_good() {
  alt_escape.store(false);
  paste_mode.store(false);
  modes_applied.store(false);
}

bool given_back_for_stop() { return given_back.load(); }

}  // namespace tw::posix
