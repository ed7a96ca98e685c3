// condriver: runs console calls from a script, one call per line, so the console can be tested
// end to end on a real terminal or with redirected input and output.
//
//   condriver screen|stream [args...]
//   CONDRIVER_SCRIPT  the script (lines separated by newlines)
//   CONDRIVER_SCRIPT_FILE  a file holding the script, for scripts too long for the environment
//   CONDRIVER_LOG     file that results are appended to, one line each (optional)
//   CONDRIVER_JOB=1   run the console in a child, in a process group of its own that is the
//                     terminal's foreground group, as a shell with job control would: then a
//                     terminal stop (SIGTSTP) really stops it. The child's pid is logged.
//   CONDRIVER_JOB=bg  the same, but the job starts in the background: once it has stopped
//                     (as a background job that touches the terminal does), the parent logs
//                     "fg", makes it the foreground group and continues it, as `fg` does.
//
// Script lines (texts take the rest of the line; \xNN, \e, \t, \r, \n and \\ are escapes; "-" is
// an omitted optional number):
//   text T | line T | number V none|zone|line | window TOP BOTTOM | move ROW COL VISIBLE
//   colour FG BG | clear | key | keystroke | pause S | tone HZ TICKS | at ROW COL ATTR T
//   beep | tail | end | cursor | cell ROW COL | shape thin|tall | show | mark NAME
//   sleep MS | repeat N LINE | lines N T (write_line of T, N times, no script work between)
//   typed N (waits until N bytes wait unread on standard input, the terminal: keys the test
//            typed have arrived) | await NAME (waits until the file NAME appears beside the log:
//            the test has seen what it wanted to see)
//   crash | abort
//   giveaway (with CONDRIVER_JOB=1: the terminal's foreground goes to the parent's group, and
//             SIGTTIN and SIGTTOU are ignored, so the next read from the terminal fails with EIO)
// Log lines: "key N t=US", "keystroke C S t=US", "pause S us=ELAPSED", "tone HZ TICKS t=US",
// "failure CODE at LINE", "tail [T]", "cursor R C", "cell R C CHAR ATTR", "mark NAME t=US",
// "start pid=PID t=US"; t is CLOCK_MONOTONIC in microseconds when the call returned.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "console.h"
#include "screen.h"

namespace {

int log_fd = -1;

int64_t monotonic_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

// One write per line, so the log is complete whichever way the program ends.
void log_line(const std::string& s) {
  if (log_fd < 0) return;
  std::string l = s + "\n";
  (void)!::write(log_fd, l.data(), l.size());
}

std::string stamp() { return " t=" + std::to_string(monotonic_us()); }

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    switch (c) {
      case 'e': out += '\x1b'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'n': out += '\n'; break;
      case 'x':
        if (i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
          out += char(hex(s[i + 1]) * 16 + hex(s[i + 2]));
          i += 2;
        } else {
          out += "\\x";
        }
        break;
      default: out += c; break;
    }
  }
  return out;
}

// Bytes shown in the log as escapes, so the log stays one line per entry.
std::string escape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 32 && c < 127 && c != '\\') {
      out += char(c);
    } else {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02X", c);
      out += b;
    }
  }
  return out;
}

std::optional<int> optional_number(const std::string& word) {
  if (word == "-" || word.empty()) return std::nullopt;
  return std::stoi(word);
}

// Splits off the first n blank-separated words; the rest of the line (after one blank) is text.
std::vector<std::string> words(const std::string& line, size_t n, std::string* rest) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (out.size() < n) {
    size_t end = line.find(' ', pos);
    if (end == std::string::npos) end = line.size();
    out.push_back(line.substr(pos, end - pos));
    pos = end + (end < line.size() ? 1 : 0);
  }
  if (rest) *rest = pos <= line.size() ? line.substr(pos) : std::string();
  return out;
}

void run(const std::string& line, tw::console_kind kind) {
  std::string rest;
  std::string op = words(line, 1, &rest)[0];
  if (op.empty() || op[0] == '#') return;
  if (op == "text") {
    tw::write_text(unescape(rest));
  } else if (op == "line") {
    tw::write_line(unescape(rest));
  } else if (op == "number") {
    auto w = words(rest, 2, nullptr);
    auto ending = w[1] == "zone"   ? tw::number_ending::zone
                  : w[1] == "line" ? tw::number_ending::line
                                   : tw::number_ending::none;
    tw::write_number(std::stoi(w[0]), ending);
  } else if (op == "window") {
    auto w = words(rest, 2, nullptr);
    tw::set_text_window(std::stoi(w[0]), std::stoi(w[1]));
  } else if (op == "move") {
    auto w = words(rest, 3, nullptr);
    tw::move_cursor(optional_number(w[0]), optional_number(w[1]), optional_number(w[2]));
  } else if (op == "colour") {
    auto w = words(rest, 2, nullptr);
    tw::set_colour(optional_number(w[0]), optional_number(w[1]));
  } else if (op == "clear") {
    tw::clear_window();
  } else if (op == "key") {
    int k = tw::read_key();
    log_line("key " + std::to_string(k) + stamp());
  } else if (op == "keystroke") {
    auto k = tw::screen::wait_keystroke();
    log_line("keystroke " + std::to_string(k.character) + " " + std::to_string(k.scan) + stamp());
  } else if (op == "pause") {
    int64_t start = monotonic_us();
    tw::pause_for_key(std::stoi(rest));
    log_line("pause " + rest + " us=" + std::to_string(monotonic_us() - start) + stamp());
  } else if (op == "tone") {
    auto w = words(rest, 2, nullptr);
    tw::play_tone(std::stoi(w[0]), std::stof(w[1]));
    log_line("tone " + w[0] + " " + w[1] + stamp());
  } else if (op == "at") {
    std::string text;
    auto w = words(rest, 3, &text);
    tw::write_at(unescape(text), std::stoi(w[0]), std::stoi(w[1]), uint8_t(std::stoi(w[2])));
  } else if (op == "beep") {
    tw::beep();
  } else if (op == "tail") {
    log_line("tail [" + escape(tw::command_tail()) + "]");
  } else if (op == "end") {
    tw::end_program();
  } else if (op == "cursor") {
    int r = 0, c = 0;
    tw::screen::get_cursor(r, c);
    log_line("cursor " + std::to_string(r) + " " + std::to_string(c));
  } else if (op == "cell") {
    auto w = words(rest, 2, nullptr);
    auto c = tw::screen::get_cell(std::stoi(w[0]), std::stoi(w[1]));
    log_line("cell " + w[0] + " " + w[1] + " " + std::to_string(c.character) + " " +
             std::to_string(c.attribute));
  } else if (op == "shape") {
    tw::screen::set_cursor_shape(rest == "tall" ? tw::screen::tall_cursor
                                                : tw::screen::thin_cursor);
  } else if (op == "show") {
    tw::screen::show();
  } else if (op == "mark") {
    log_line("mark " + rest + stamp());
  } else if (op == "sleep") {
    usleep(useconds_t(std::stoi(rest)) * 1000);
  } else if (op == "typed") {
    const int want = std::stoi(rest);
    for (int waited_ms = 0; waited_ms < 20000; ++waited_ms) {
      int queued = 0;
      if (ioctl(0, FIONREAD, &queued) == 0 && queued >= want) break;
      usleep(1000);
    }
  } else if (op == "await") {
    const char* log = std::getenv("CONDRIVER_LOG");
    std::string dir = log ? log : "";
    dir = dir.substr(0, dir.rfind('/') + 1);
    for (int waited_ms = 0; waited_ms < 20000 && access((dir + rest).c_str(), F_OK) != 0;
         ++waited_ms)
      usleep(1000);
  } else if (op == "repeat") {
    std::string inner;
    int n = std::stoi(words(rest, 1, &inner)[0]);
    for (int i = 0; i < n; ++i) run(inner, kind);
  } else if (op == "lines") {
    std::string text;
    int n = std::stoi(words(rest, 1, &text)[0]);
    const std::string bytes = unescape(text);
    for (int i = 0; i < n; ++i) tw::write_line(bytes);
  } else if (op == "giveaway") {
    signal(SIGTTIN, SIG_IGN);
    signal(SIGTTOU, SIG_IGN);
    tcsetpgrp(0, getpgid(getppid()));
  } else if (op == "crash") {
    raise(SIGSEGV);
  } else if (op == "abort") {
    std::abort();
  } else {
    log_line("unknown " + escape(line));
  }
}

// Stays the session leader while the child runs as the foreground job; passes on its status.
void run_as_job(bool background) {
  pid_t child = fork();
  if (child < 0) return;  // run in this process instead
  if (child == 0) {
    setpgid(0, 0);
    if (!background) {
      // Become the foreground group before touching the terminal (else SIGTTOU would stop us).
      signal(SIGTTOU, SIG_IGN);
      tcsetpgrp(0, getpid());
      signal(SIGTTOU, SIG_DFL);
    }
    return;
  }
  setpgid(child, child);
  signal(SIGTTOU, SIG_IGN);
  if (background) {
    int status = 0;
    pid_t r;
    while ((r = waitpid(child, &status, WUNTRACED)) < 0 && errno == EINTR) {
    }
    if (r == child && !WIFSTOPPED(status)) {
      // It never stopped: it ran to its end in the background. Its status is passed on.
      log_line("fg" + stamp());
      if (WIFSIGNALED(status)) {
        signal(WTERMSIG(status), SIG_DFL);
        raise(WTERMSIG(status));
      }
      _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
    }
    log_line("fg" + stamp());
  }
  tcsetpgrp(0, child);
  if (background) kill(-child, SIGCONT);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) {
    signal(WTERMSIG(status), SIG_DFL);
    raise(WTERMSIG(status));
  }
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || (std::strcmp(argv[1], "screen") != 0 && std::strcmp(argv[1], "stream") != 0)) {
    std::fprintf(stderr, "usage: condriver screen|stream [args...]\n");
    return 2;
  }
  if (const char* log = std::getenv("CONDRIVER_LOG"))
    log_fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (const char* job = std::getenv("CONDRIVER_JOB"))
    if (std::strcmp(job, "1") == 0 || std::strcmp(job, "bg") == 0)
      run_as_job(std::strcmp(job, "bg") == 0);
  auto kind = std::strcmp(argv[1], "screen") == 0 ? tw::console_kind::screen
                                                  : tw::console_kind::stream;
  // The console takes its tail from argv[1..]: hand it ours without the kind word.
  tw::start_console(kind, argc - 1, argv + 1);
  log_line("start pid=" + std::to_string(getpid()) + stamp());
  std::string script;
  if (const char* s = std::getenv("CONDRIVER_SCRIPT")) script = s;
  if (const char* file = std::getenv("CONDRIVER_SCRIPT_FILE")) {
    std::ifstream in(file, std::ios::binary);
    script.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::istringstream lines(script);
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    try {
      run(line, kind);
    } catch (const tw::console_failure& f) {
      log_line("failure " + std::to_string(f.code) + " at " + std::to_string(number));
    }
  }
  tw::end_program();
}
