// A program started in a pseudo-terminal of its own (80 x 25, its controlling terminal), for the
// benchmarks that time or weigh a program as a user meets it. Header-only.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace benchpty {

using clock_type = std::chrono::steady_clock;

struct session {
  pid_t pid = -1;
  int master = -1;
  std::string out;           // every byte the program wrote
  clock_type::time_point started;
  bool answer_cursor = true;  // answer "where is the cursor?" at once, as a terminal does
  size_t answered_upto = 0;

  // Starts argv[0] (a path) in a new pty with the environment given added; cwd may be empty.
  bool start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::string& cwd = "") {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return false;
    const std::string slave_name = ptsname(master);
    winsize ws{};
    ws.ws_row = 25;
    ws.ws_col = 80;
    ioctl(master, TIOCSWINSZ, &ws);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    started = clock_type::now();
    pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      setsid();
      const int slave = open(slave_name.c_str(), O_RDWR);
      if (slave < 0) _exit(127);
      ioctl(slave, TIOCSCTTY, 0);
      dup2(slave, 0);
      dup2(slave, 1);
      dup2(slave, 2);
      if (slave > 2) close(slave);
      for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
      if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
      execv(args[0], args.data());
      _exit(127);
    }
    return true;
  }

  // Reads until the output holds text (true), the program ends, or timeout_ms passes.
  bool wait_for(const std::string& text, int timeout_ms, clock_type::time_point* seen = nullptr) {
    const auto end = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      if (out.find(text) != std::string::npos) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock_type::now()).count();
      if (left <= 0) return false;
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, int(left)) <= 0) continue;
      char buf[65536];
      const ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) return false;
      out.append(buf, size_t(n));
      if (seen) *seen = clock_type::now();
      if (answer_cursor) {
        const size_t q = out.find("\x1b[6n", answered_upto);
        if (q != std::string::npos) {
          answered_upto = q + 4;
          [[maybe_unused]] ssize_t w = write(master, "\x1b[1;1R", 6);
        }
      }
    }
  }

  void send(const std::string& bytes) { [[maybe_unused]] ssize_t w = write(master, bytes.data(), bytes.size()); }

  // A /proc/PID/status field in kB ("VmHWM:"), or -1.
  long status_kb(const char* field) const {
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return -1;
    char line[256];
    long value = -1;
    const size_t n = std::char_traits<char>::length(field);
    while (fgets(line, sizeof line, f))
      if (std::string(line).compare(0, n, field) == 0) value = atol(line + n);
    fclose(f);
    return value;
  }

  void kill_and_wait() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      int status;
      waitpid(pid, &status, 0);
      pid = -1;
    }
    if (master >= 0) close(master);
    master = -1;
  }
  ~session() { kill_and_wait(); }
};

}  // namespace benchpty
