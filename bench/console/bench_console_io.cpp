// The console's costs on a real pty and on a redirected file, each against a floor measured in
// the same run:
//  (a) terminal bytes: bytes sent to the terminal for 2,000 write_line calls of 60 characters in
//      the text window 3-25, divided by the bytes of the visible text;
//  (b) redirected output: write_line to a file against one write(2) of the same bytes per line;
//  (c) lone Esc: from the byte written to the pty until read_key has it, and an arrow key split
//      across two writes 5 ms apart.
// The console runs in condriver (one console call per script line); its log gives the times.
#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

extern char** environ;

namespace {

int64_t monotonic_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

std::string temp_dir() {
  char name[] = "/tmp/tw-bench-XXXXXX";
  return mkdtemp(name);
}

std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Stamps (t=) of the log lines beginning with prefix.
std::vector<int64_t> stamps(const std::string& log, const std::string& prefix) {
  std::vector<int64_t> out;
  for (auto& l : read_lines(log)) {
    auto t = l.find(" t=");
    if (l.rfind(prefix, 0) == 0 && t != std::string::npos) out.push_back(std::stoll(l.substr(t + 3)));
  }
  return out;
}

// A 60-character line of text, different for each n.
std::string text_line(int n) {
  char head[16];
  std::snprintf(head, sizeof head, "%05d ", n);
  std::string s = head;
  for (int i = 0; s.size() < 60; ++i) s += char('a' + (n * 7 + i * 3) % 26);
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

twtest::run_options driver(const std::string& kind, const std::string& dir,
                           const std::string& script) {
  std::ofstream(dir + "/script") << script;
  twtest::run_options o;
  o.args = {kind};
  o.env["CONDRIVER_SCRIPT_FILE"] = dir + "/script";
  o.env["CONDRIVER_LOG"] = dir + "/log";
  return o;
}

// (a) Bytes on the terminal for the lines, beyond what a run without them sends (start and end).
void terminal_bytes(const std::string& dir) {
  const int lines = 2000;
  auto bytes_for = [&](bool with_lines) {
    std::string s = "window 3 25\n";
    if (with_lines)
      for (int i = 0; i < lines; ++i) s += "line " + text_line(i) + "\n";
    std::remove((dir + "/log").c_str());
    twtest::pty_session session(CONDRIVER, driver("screen", dir, s));
    if (!session.wait_exit(60'000)) std::printf("  (condriver did not end)\n");
    return session.output().size();
  };
  size_t base = bytes_for(false);
  size_t total = bytes_for(true);
  size_t text = size_t(lines) * 60;
  std::printf("terminal bytes: %d write_line of 60 characters in window 3-25\n", lines);
  std::printf("  %zu bytes sent (%zu of them start and end), text %zu bytes\n", total, base, text);
  std::printf("  ratio %.3f (goal <= 1.1; a curses program refreshing each line: 1.30)\n",
              double(total - base) / double(text));
}

// Runs condriver with standard output to a file; the microseconds between two marks.
int64_t redirected_us(const std::string& dir, int lines) {
  std::string s = "mark begin\nlines " + std::to_string(lines) + " " + text_line(0) + "\nmark end\n";
  auto o = driver("screen", dir, s);
  std::remove((dir + "/log").c_str());
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  for (auto& [k, v] : o.env) env.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = CONDRIVER, kind = "screen";
  char* argv[] = {program.data(), kind.data(), nullptr};
  pid_t pid = fork();
  if (pid == 0) {
    int out = open((dir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = open("/dev/null", O_RDONLY);
    dup2(out, 1);
    dup2(in, 0);
    setsid();
    execve(program.c_str(), argv, envp.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  auto b = stamps(dir + "/log", "mark begin"), e = stamps(dir + "/log", "mark end");
  return b.empty() || e.empty() ? -1 : e[0] - b[0];
}

// The floor: one write(2) of each line with its CR LF, to a file on the same file system.
int64_t floor_us(const std::string& dir, int lines) {
  const std::string data = text_line(0) + "\r\n";
  int fd = open((dir + "/floor").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int64_t start = monotonic_us();
  for (int i = 0; i < lines; ++i) (void)!write(fd, data.data(), data.size());
  int64_t end = monotonic_us();
  close(fd);
  return end - start;
}

void redirected_output(const std::string& dir) {
  const int lines = 20000;
  std::vector<double> console, floor;
  for (int round = 0; round < 7; ++round) {
    console.push_back(double(redirected_us(dir, lines)));
    floor.push_back(double(floor_us(dir, lines)));
  }
  double c = median(console), f = median(floor);
  std::printf("redirected output: %d write_line of 60 characters to a file\n", lines);
  std::printf("  console %.2f ms, one write(2) per line %.2f ms (medians of 7)\n", c / 1000,
              f / 1000);
  std::printf("  ratio %.2f (goal <= 1.5)\n", c / f);
}

// (c) From ESC (or another key) written to the pty until read_key returns it, as condriver logs.
void key_latency(const std::string& dir) {
  const int rounds = 20;
  std::string s;
  for (int i = 0; i < rounds * 2; ++i) s += "key\n";
  for (int i = 0; i < rounds; ++i) s += "key\nkey\n";
  std::remove((dir + "/log").c_str());
  twtest::pty_session session(CONDRIVER, driver("screen", dir, s));
  session.wait_settled(200);
  std::vector<double> esc, plain;
  std::vector<int64_t> sent;
  for (int i = 0; i < rounds; ++i) {
    for (const char* key : {"\x1b", "x"}) {
      sent.push_back(monotonic_us());
      session.send(key);
      session.pause_ms(120);
    }
  }
  // Split arrow keys, each followed by a plain key: each pair must give exactly 0 then 'z'.
  for (int i = 0; i < rounds; ++i) {
    session.send("\x1b[");
    session.pause_ms(5);
    session.send("A");
    session.pause_ms(60);
    session.send("z");
    session.pause_ms(60);
  }
  session.wait_exit(10'000);
  std::vector<std::string> keys;
  std::vector<int64_t> got;
  for (auto& l : read_lines(dir + "/log")) {
    if (l.rfind("key ", 0) != 0) continue;
    keys.push_back(l.substr(4, l.find(' ', 4) - 4));
    got.push_back(std::stoll(l.substr(l.find(" t=") + 3)));
  }
  int wrong = 0;
  for (int i = 0; i < rounds * 2 && i < int(got.size()); ++i) {
    double ms = double(got[size_t(i)] - sent[size_t(i)]) / 1000;
    if (keys[size_t(i)] != (i % 2 == 0 ? "27" : "120")) ++wrong;
    (i % 2 == 0 ? esc : plain).push_back(ms);
  }
  int split_ok = 0;
  for (int i = 0; i < rounds; ++i) {
    size_t k = size_t(rounds * 2 + i * 2);
    if (k + 1 < keys.size() && keys[k] == "0" && keys[k + 1] == "122") ++split_ok;
  }
  std::printf("lone Esc: from the byte written to the pty until read_key returns it (%d times)\n",
              rounds);
  std::printf("  Esc median %.1f ms, max %.1f ms (goal <= 30 ms); a plain key median %.1f ms\n",
              median(esc), esc.empty() ? 0 : *std::max_element(esc.begin(), esc.end()),
              median(plain));
  if (wrong) std::printf("  %d keys came back wrong\n", wrong);
  std::printf("  arrow key split across two writes 5 ms apart: one key %d of %d times\n", split_ok,
              rounds);
}

}  // namespace

int main() {
  std::string dir = temp_dir();
  terminal_bytes(dir);
  redirected_output(dir);
  key_latency(dir);
  std::string cmd = "rm -rf '" + dir + "'";
  return std::system(cmd.c_str()) == 0 ? 0 : 1;
}
