// The end-to-end harness: a program in a pseudo-terminal, its output read by a background thread
// into libvterm (which plays the terminal, answers included), and redirected runs with pipes.
#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vterm.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace twtest {
namespace {

int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("harness: " + what + ": " + std::strerror(errno));
}

// Inherited variables that would make a run depend on the machine the tests run on: the size
// comes from the pty, the Esc timing from the console's defaults.
bool dropped_variable(std::string_view name) {
  for (std::string_view v : {"COLUMNS", "LINES", "ESCDELAY", "SSH_CONNECTION", "SSH_CLIENT",
                             "SSH_TTY", "TMUX", "STY", "TIDEWIRE_SPEAKER", "TERM", "LANG",
                             "LC_ALL", "LANGUAGE", "LC_CTYPE"}) {
    if (name == v) return true;
  }
  return false;
}

// The environment of a child: ours without the variables above, then the defaults, then the
// test's own settings (which win).
std::vector<std::string> child_environment(const std::map<std::string, std::string>& defaults,
                                           const std::map<std::string, std::string>& given) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(entry.substr(0, eq));
    if (dropped_variable(name)) continue;
    env[name] = std::string(entry.substr(eq + 1));
  }
  for (auto& [k, v] : defaults) env[k] = v;
  for (auto& [k, v] : given) env[k] = v;
  std::vector<std::string> out;
  for (auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// Everything exec needs, prepared before fork so the child only makes system calls.
struct exec_plan {
  std::string path;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::string cwd;

  exec_plan(const std::string& program, const run_options& o,
            const std::map<std::string, std::string>& defaults)
      : path(program), env(child_environment(defaults, o.env)), cwd(o.cwd) {
    if (program.find('/') == std::string::npos) {
      // Search PATH now rather than after fork.
      const char* p = std::getenv("PATH");
      std::string dirs = p ? p : "/usr/bin:/bin";
      size_t start = 0;
      while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) {
          path = candidate;
          break;
        }
        start = end + 1;
      }
    }
    args.push_back(program);
    for (auto& a : o.args) args.push_back(a);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  // In the child, after its descriptors are in place.
  [[noreturn]] void exec() {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; ++s) {
      if (s != SIGKILL && s != SIGSTOP) signal(s, SIG_DFL);
    }
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    execve(path.c_str(), argv.data(), envp.data());
    _exit(127);
  }
};

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, 100);
        continue;
      }
      return;  // the program has gone; what it did not read is lost
    }
    bytes.remove_prefix(size_t(n));
  }
}

// The UTF-8 form of c into out; its length.
size_t encode_utf8(uint32_t c, char* out) {
  if (c < 0x80) {
    out[0] = char(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = char(0xC0 | (c >> 6));
    out[1] = char(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = char(0xE0 | (c >> 12));
    out[1] = char(0x80 | ((c >> 6) & 0x3F));
    out[2] = char(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = char(0xF0 | (c >> 18));
  out[1] = char(0x80 | ((c >> 12) & 0x3F));
  out[2] = char(0x80 | ((c >> 6) & 0x3F));
  out[3] = char(0x80 | (c & 0x3F));
  return 4;
}

struct ignore_sigpipe {
  ignore_sigpipe() { signal(SIGPIPE, SIG_IGN); }
};
ignore_sigpipe ignore_sigpipe_once;

}  // namespace

// ---------------------------------------------------------------------------------------------

struct pty_session::impl {
  mutable std::mutex lock;
  int master = -1;
  int wake[2] = {-1, -1};
  pid_t child = -1;
  int status = -1;  // decoded, once reaped
  termios before{};
  VTerm* vt = nullptr;
  VTermScreen* screen = nullptr;
  int rows = 25, columns = 80;
  std::string output;
  mutable std::string output_copy;
  std::string answers;  // what the emulator says back, to go to the program
  bool answer = true;   // false: what the emulator says back is dropped
  int64_t last_output_ms = 0;
  bool visible = true;
  cursor_look shape = cursor_look::block;
  VTermPos cursor{0, 0};
  std::atomic<bool> reader_done{false};
  std::atomic<bool> reading{false};  // between taking bytes from the master and feeding them
  std::thread reader;

  static int on_movecursor(VTermPos pos, VTermPos, int, void* user) {
    static_cast<impl*>(user)->cursor = pos;
    return 1;
  }
  static int on_prop(VTermProp prop, VTermValue* val, void* user) {
    auto* self = static_cast<impl*>(user);
    if (prop == VTERM_PROP_CURSORVISIBLE) self->visible = val->boolean != 0;
    if (prop == VTERM_PROP_CURSORSHAPE) {
      switch (val->number) {
        case VTERM_PROP_CURSORSHAPE_BLOCK: self->shape = cursor_look::block; break;
        case VTERM_PROP_CURSORSHAPE_UNDERLINE: self->shape = cursor_look::underline; break;
        case VTERM_PROP_CURSORSHAPE_BAR_LEFT: self->shape = cursor_look::bar; break;
        default: self->shape = cursor_look::unknown; break;
      }
    }
    return 1;
  }
  static void on_output(const char* s, size_t len, void* user) {
    static_cast<impl*>(user)->answers.append(s, len);
  }

  // libvterm decodes each write on its own: a UTF-8 sequence cut by a read boundary (as happens
  // on a loaded machine) would show as U+FFFD. The cut tail waits for the next read.
  std::string utf8_tail;
  void feed(const char* p, size_t n) {
    std::string joined = utf8_tail + std::string(p, n);
    utf8_tail.clear();
    size_t keep = 0;
    for (size_t back = 1; back <= 3 && back <= joined.size(); ++back) {
      const auto b = uint8_t(joined[joined.size() - back]);
      if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
      const size_t want = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
      if (want > back) keep = back;
      break;
    }
    utf8_tail = joined.substr(joined.size() - keep);
    vterm_input_write(vt, joined.data(), joined.size() - keep);
  }

  // The harness's own marks, written into the terminal's output by sync(): taken out of the
  // stream before anything sees it. A mark cut by a read boundary waits for the rest.
  static constexpr std::string_view sync_prefix = "\x1b]7700;twtest-sync-";
  static constexpr std::string_view sync_end = "\x1b\\";
  std::string mark_tail;
  std::atomic<long> synced{0};
  std::atomic<long> sync_sent{0};
  std::string take_marks(const char* p, size_t n) {
    std::string chunk = mark_tail + std::string(p, n);
    mark_tail.clear();
    for (size_t from = 0;;) {
      const size_t at = chunk.find(sync_prefix, from);
      if (at == std::string::npos) break;
      const size_t end = chunk.find(sync_end, at);
      if (end == std::string::npos) {
        mark_tail = chunk.substr(at);
        chunk.erase(at);
        return chunk;
      }
      const long number = std::atol(chunk.c_str() + at + sync_prefix.size());
      if (number > synced) synced = number;
      chunk.erase(at, end + sync_end.size() - at);
      from = at;
    }
    // The start of a mark at the very end is kept back only while a mark is on its way.
    if (synced < sync_sent) {
      for (size_t keep = std::min(chunk.size(), sync_prefix.size() - 1); keep > 0; --keep) {
        if (chunk.compare(chunk.size() - keep, keep, sync_prefix.substr(0, keep)) == 0) {
          mark_tail = chunk.substr(chunk.size() - keep);
          chunk.erase(chunk.size() - keep);
          break;
        }
      }
    }
    return chunk;
  }

  void read_loop() {
    char buf[65536];
    for (;;) {
      pollfd p[2] = {{master, POLLIN, 0}, {wake[0], POLLIN, 0}};
      int r = poll(p, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (p[1].revents) break;
      if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      reading = true;
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        reading = false;
        continue;
      }
      if (n <= 0) {
        if (!mark_tail.empty()) {
          std::lock_guard g(lock);
          output += mark_tail;
          feed(mark_tail.data(), mark_tail.size());
          vterm_screen_flush_damage(screen);
          mark_tail.clear();
        }
        reading = false;
        break;  // EIO: every slave descriptor is closed
      }
      const std::string bytes = take_marks(buf, size_t(n));
      std::string reply;
      {
        std::lock_guard g(lock);
        output.append(bytes);
        feed(bytes.data(), bytes.size());
        vterm_screen_flush_damage(screen);
        last_output_ms = now_ms();
        reply.swap(answers);
        reading = false;
      }
      if (!reply.empty() && answer) write_all(master, reply);
    }
    reader_done = true;
  }

  bool reap(bool block) {
    if (child <= 0) return true;
    if (status >= 0) return true;
    int st = 0;
    pid_t r;
    do {
      r = waitpid(child, &st, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == child) {
      status = decode_status(st);
      return true;
    }
    return false;
  }

  int palette_index(const VTermColor& c, bool foreground) const {
    if (foreground ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c)) return -1;
    if (VTERM_COLOR_IS_INDEXED(&c)) return c.indexed.idx;
    VTermState* state = vterm_obtain_state(vt);
    for (int i = 0; i < 16; ++i) {
      VTermColor p;
      vterm_state_get_palette_color(state, i, &p);
      vterm_state_convert_color_to_rgb(state, &p);
      if (p.rgb.red == c.rgb.red && p.rgb.green == c.rgb.green && p.rgb.blue == c.rgb.blue)
        return i;
    }
    return 1000;  // a colour outside the 16-colour palette
  }

  cell_view cell_at(int row, int column) const {
    cell_view v{" ", -1, -1, false, false, false};
    if (row < 1 || row > rows || column < 1 || column > columns) return v;
    VTermScreenCell c{};
    vterm_screen_get_cell(screen, VTermPos{row - 1, column - 1}, &c);
    char utf8[VTERM_MAX_CHARS_PER_CELL * 4];
    size_t n = 0;
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && c.chars[i]; ++i)
      n += encode_utf8(c.chars[i], utf8 + n);
    if (n > 0) v.symbol.assign(utf8, n);
    v.foreground = palette_index(c.fg, true);
    v.background = palette_index(c.bg, false);
    v.blink = c.attrs.blink;
    v.bold = c.attrs.bold;
    v.reverse = c.attrs.reverse;
    return v;
  }

  std::string row_at(int row) const {
    std::string s;
    for (int col = 1; col <= columns; ++col) s += cell_at(row, col).symbol;
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  }

  std::string all_text() const {
    std::string s;
    for (int r = 1; r <= rows; ++r) s += row_at(r) + "\n";
    return s;
  }
};

pty_session::pty_session(const std::string& program, run_options options) : impl_(new impl) {
  impl& m = *impl_;
  m.rows = options.rows;
  m.columns = options.columns;
  m.answer = options.answers;
  exec_plan plan(program, options,
                 {{"TERM", "xterm-256color"},
                  {"LANG", "C.UTF-8"},
                  {"LC_ALL", "C.UTF-8"},
                  {"TIDEWIRE_SPEAKER", "none"}});

  m.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m.master < 0) fail("posix_openpt");
  if (grantpt(m.master) != 0 || unlockpt(m.master) != 0) fail("grantpt/unlockpt");
  char name[128];
  if (ptsname_r(m.master, name, sizeof name) != 0) fail("ptsname_r");
  int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) fail("open slave");
  winsize ws{};
  ws.ws_row = static_cast<unsigned short>(m.rows);
  ws.ws_col = static_cast<unsigned short>(m.columns);
  ioctl(slave, TIOCSWINSZ, &ws);
  tcgetattr(slave, &m.before);
  if (pipe2(m.wake, O_CLOEXEC) != 0) fail("pipe2");

  m.vt = vterm_new(m.rows, m.columns);
  vterm_set_utf8(m.vt, 1);
  vterm_output_set_callback(m.vt, &impl::on_output, &m);
  m.screen = vterm_obtain_screen(m.vt);
  static const VTermScreenCallbacks callbacks = {
      nullptr, nullptr, &impl::on_movecursor, &impl::on_prop, nullptr, nullptr, nullptr, nullptr};
  vterm_screen_set_callbacks(m.screen, &callbacks, &m);
  vterm_screen_reset(m.screen, 1);
  m.last_output_ms = now_ms();

  if (!options.typed_ahead.empty()) {
    // The line discipline echoes each byte once it holds it: when the whole echo is back, the
    // keys wait in the slave's input queue, however late the kernel passed them on.
    write_all(m.master, options.typed_ahead);
    std::string echo;
    const int64_t give_up = now_ms() + 10000;
    while (echo.size() < options.typed_ahead.size() && now_ms() < give_up) {
      pollfd p{m.master, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      ssize_t n = ::read(m.master, buf, sizeof buf);
      if (n > 0) echo.append(buf, size_t(n));
    }
    m.output += echo;
    m.feed(echo.data(), echo.size());
    vterm_screen_flush_damage(m.screen);
  }

  pid_t pid = fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    dup2(slave, 0);
    dup2(slave, 1);
    dup2(slave, 2);
    plan.exec();
  }
  close(slave);
  m.child = pid;
  m.reader = std::thread([&m] { m.read_loop(); });
}

pty_session::~pty_session() {
  impl& m = *impl_;
  if (m.child > 0 && m.status < 0) {
    kill(m.child, SIGKILL);
    m.reap(true);
  }
  char b = 0;
  (void)!::write(m.wake[1], &b, 1);
  if (m.reader.joinable()) m.reader.join();
  close(m.master);
  close(m.wake[0]);
  close(m.wake[1]);
  vterm_free(m.vt);
  delete impl_;
}

void pty_session::send(std::string_view bytes) { write_all(impl_->master, bytes); }

void pty_session::pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A mark written into the terminal's output from a descriptor of the test's own comes after
// everything the program wrote before it: once the reader has taken the mark out, all of that has
// been read, however long the kernel held it between the two ends of the pty.
bool pty_session::sync(int timeout_ms) {
  impl& m = *impl_;
  char name[128];
  if (ptsname_r(m.master, name, sizeof name) != 0) return false;
  const int slave = open(name, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (slave < 0) return false;
  const long number = ++m.sync_sent;
  std::string mark(impl::sync_prefix);
  mark += std::to_string(number);
  mark += impl::sync_end;
  const int64_t end = now_ms() + timeout_ms;
  std::string_view rest = mark;
  while (!rest.empty() && now_ms() < end) {
    const ssize_t n = ::write(slave, rest.data(), rest.size());
    if (n > 0) {
      rest.remove_prefix(size_t(n));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  close(slave);
  while (m.synced < number && !m.reader_done) {
    if (now_ms() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The quiet time counts from the call at the earliest: output that a key or a signal sent just
// before is about to cause may not have been read yet. Output the program wrote before the call
// (held by the kernel, waiting in the master, or read but not yet fed to the emulator) is never
// quiet, however long a loaded machine leaves the kernel's or the reader's thread unscheduled.
bool pty_session::wait_settled(int quiet_ms, int timeout_ms) {
  if (!impl_->reader_done) sync(timeout_ms);
  const int64_t start = now_ms();
  const int64_t end = start + timeout_ms;
  for (;;) {
    int64_t now = now_ms();
    int64_t last;
    {
      std::lock_guard g(impl_->lock);
      last = std::max(start, impl_->last_output_ms);
    }
    int waiting = 0;
    if (ioctl(impl_->master, FIONREAD, &waiting) < 0) waiting = 0;
    const bool idle = waiting == 0 && !impl_->reading;
    if (idle && now - last >= quiet_ms) return true;
    if (now >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool pty_session::wait_for_text(std::string_view utf8, int timeout_ms) {
  int64_t end = now_ms() + timeout_ms;
  for (;;) {
    {
      std::lock_guard g(impl_->lock);
      if (impl_->all_text().find(utf8) != std::string::npos) return true;
    }
    if (now_ms() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool pty_session::wait_exit(int timeout_ms) {
  impl& m = *impl_;
  int64_t end = now_ms() + timeout_ms;
  while (!m.reap(false)) {
    if (now_ms() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Let the reader take in the last output: it stops when every slave descriptor is closed.
  int64_t drain_end = now_ms() + 2000;
  while (!m.reader_done && now_ms() < drain_end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

int pty_session::pending_input() const {
  char name[128];
  if (ptsname_r(impl_->master, name, sizeof name) != 0) return -1;
  const int slave = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (slave < 0) return -1;
  int waiting = -1;
  if (ioctl(slave, FIONREAD, &waiting) != 0) waiting = -1;
  close(slave);
  return waiting;
}

bool pty_session::wait_blocked_in_poll(int timeout_ms, pid_t pid) {
  const std::string file = "/proc/" + std::to_string(pid > 0 ? pid : impl_->child) + "/syscall";
  const int64_t end = now_ms() + timeout_ms;
  for (;;) {
    // "NUMBER ARG1 ARG2 ARG3 ..." while blocked in a call; "running" otherwise.
    long number = -1;
    unsigned long fds = 0, count = 0, timeout = 0;
    if (FILE* f = std::fopen(file.c_str(), "r")) {
      if (std::fscanf(f, "%ld %lx %lx %lx", &number, &fds, &count, &timeout) != 4) number = -1;
      std::fclose(f);
    }
    bool waits = number == SYS_ppoll || number == SYS_pselect6;
#ifdef SYS_poll
    // A poll with no timeout only looks at what is there: not a wait.
    waits = waits || (number == SYS_poll && timeout != 0);
#endif
#ifdef SYS_select
    waits = waits || number == SYS_select;
#endif
    if (waits) return true;
    if (now_ms() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

int pty_session::exit_status() const {
  impl_->reap(false);
  return impl_->status;
}

void pty_session::signal(int sig) {
  if (impl_->child > 0 && impl_->status < 0) kill(impl_->child, sig);
}

void pty_session::resize(int rows, int columns) {
  impl& m = *impl_;
  {
    std::lock_guard g(m.lock);
    m.rows = rows;
    m.columns = columns;
    vterm_set_size(m.vt, rows, columns);
    vterm_screen_flush_damage(m.screen);
  }
  winsize ws{};
  ws.ws_row = static_cast<unsigned short>(rows);
  ws.ws_col = static_cast<unsigned short>(columns);
  ioctl(m.master, TIOCSWINSZ, &ws);  // the kernel sends SIGWINCH to the program
}

std::string pty_session::row_text(int row) const {
  std::lock_guard g(impl_->lock);
  return impl_->row_at(row);
}

std::string pty_session::screen_text() const {
  std::lock_guard g(impl_->lock);
  return impl_->all_text();
}

cell_view pty_session::cell(int row, int column) const {
  std::lock_guard g(impl_->lock);
  return impl_->cell_at(row, column);
}

int pty_session::cursor_row() const {
  std::lock_guard g(impl_->lock);
  return impl_->cursor.row + 1;
}

int pty_session::cursor_column() const {
  std::lock_guard g(impl_->lock);
  return impl_->cursor.col + 1;
}

bool pty_session::cursor_visible() const {
  std::lock_guard g(impl_->lock);
  return impl_->visible;
}

cursor_look pty_session::cursor_shape() const {
  std::lock_guard g(impl_->lock);
  return impl_->shape;
}

// A copy taken under the lock: the reader thread keeps appending to the original.
const std::string& pty_session::output() const {
  std::lock_guard g(impl_->lock);
  impl_->output_copy = impl_->output;
  return impl_->output_copy;
}

// libvterm does not tell its scroll region, so the question is put to a second emulator of the
// same size: it is given everything the program wrote, then a marker on row 1 and a line feed
// on the last row. The marker leaves row 1 only when the whole screen scrolls; a region left set
// (DECSTBM not reset) keeps it there, whether the last row is inside the region or below it.
bool pty_session::whole_screen_scrolls() {
  std::string out;
  int rows, columns;
  {
    std::lock_guard g(impl_->lock);
    out = impl_->output;
    rows = impl_->rows;
    columns = impl_->columns;
  }
  VTerm* probe = vterm_new(rows, columns);
  vterm_set_utf8(probe, 1);
  VTermScreen* s = vterm_obtain_screen(probe);
  vterm_screen_reset(s, 1);
  // Leave any unfinished sequence or string first, so the probe's own bytes are read as meant.
  out += "\x18\x1b\\";
  out += "\x1b[1;1H\x1b[2KMARKER\x1b[" + std::to_string(rows) + ";1H\n";
  vterm_input_write(probe, out.data(), out.size());
  vterm_screen_flush_damage(s);
  char text[16] = {};
  VTermRect first_row{0, 1, 0, 6};
  vterm_screen_get_text(s, text, 6, first_row);
  vterm_free(probe);
  return std::string_view(text, 6) != "MARKER";
}

termios pty_session::termios_before() const { return impl_->before; }

termios pty_session::termios_now() const {
  termios t{};
  tcgetattr(impl_->master, &t);
  return t;
}

pid_t pty_session::pid() const { return impl_->child; }
int pty_session::master_fd() const { return impl_->master; }

// ---------------------------------------------------------------------------------------------

transcript run_redirected(const std::string& program, std::string_view input,
                          run_options options) {
  exec_plan plan(program, options, {{"LANG", "C.UTF-8"}, {"LC_ALL", "C.UTF-8"},
                                    {"TERM", "xterm-256color"}, {"TIDEWIRE_SPEAKER", "none"}});
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
    fail("pipe2");
  pid_t pid = fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    setsid();  // no controlling terminal: /dev/tty does not open
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    plan.exec();
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  fcntl(in[1], F_SETFL, O_NONBLOCK);

  transcript t;
  std::string_view pending = input;
  int to_child = in[1];
  if (pending.empty()) {
    close(to_child);
    to_child = -1;
  }
  int from_out = out[0], from_err = err[0];
  const int64_t deadline = now_ms() + 60'000;
  bool killed = false;
  char buf[65536];
  while (from_out >= 0 || from_err >= 0) {
    pollfd p[3];
    int n = 0;
    int idx_in = -1, idx_out = -1, idx_err = -1;
    if (to_child >= 0) { idx_in = n; p[n++] = {to_child, POLLOUT, 0}; }
    if (from_out >= 0) { idx_out = n; p[n++] = {from_out, POLLIN, 0}; }
    if (from_err >= 0) { idx_err = n; p[n++] = {from_err, POLLIN, 0}; }
    int64_t left = deadline - now_ms();
    if (left <= 0) {
      if (!killed) kill(pid, SIGKILL);
      killed = true;
      left = 1000;
    }
    int r = poll(p, nfds_t(n), int(left));
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    if (idx_in >= 0 && p[idx_in].revents) {
      ssize_t w = ::write(to_child, pending.data(), pending.size());
      if (w > 0) pending.remove_prefix(size_t(w));
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || pending.empty()) {
        close(to_child);
        to_child = -1;
      }
    }
    auto take = [&](int idx, int& fd, std::string& into) {
      if (idx < 0 || !p[idx].revents) return;
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got > 0) {
        into.append(buf, size_t(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        close(fd);
        fd = -1;
      }
    };
    take(idx_out, from_out, t.out);
    take(idx_err, from_err, t.err);
  }
  if (to_child >= 0) close(to_child);
  int st = 0;
  // Output closed; the program may still linger (it could have closed its output early).
  int64_t reap_deadline = std::max(deadline, now_ms() + 1000);
  for (;;) {
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) break;
    if (now_ms() >= reap_deadline && !killed) {
      kill(pid, SIGKILL);
      killed = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  t.status = decode_status(st);
  return t;
}

bool same_settings(const termios& a, const termios& b) {
  if (a.c_iflag != b.c_iflag || a.c_oflag != b.c_oflag || a.c_cflag != b.c_cflag ||
      a.c_lflag != b.c_lflag)
    return false;
  for (int i : {VMIN, VTIME, VINTR, VQUIT, VERASE, VKILL, VEOF, VSUSP, VSTART, VSTOP}) {
    if (a.c_cc[i] != b.c_cc[i]) return false;
  }
  return true;
}

}  // namespace twtest
