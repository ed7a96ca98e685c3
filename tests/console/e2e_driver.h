// Helpers for the console's end-to-end tests: condriver runs, in a pty or redirected, with a log.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace e2e {

// A fresh directory for one test's files, removed at the end.
class scratch {
 public:
  scratch() {
    char name[] = "/tmp/tw-e2e-XXXXXX";
    dir_ = mkdtemp(name);
  }
  ~scratch() {
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)!std::system(cmd.c_str());
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

// The text preceded by blanks so that it starts at the column (1-based).
inline std::string at_column(int column, const std::string& text) {
  return std::string(size_t(column - 1), ' ') + text;
}

inline std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The lines condriver logged.
inline std::vector<std::string> log_lines(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(read_file(path));
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

// The logged lines that begin with prefix, with the " t=..." stamp removed.
inline std::vector<std::string> logged(const std::string& path, const std::string& prefix) {
  std::vector<std::string> out;
  for (auto& l : log_lines(path)) {
    if (l.rfind(prefix, 0) != 0) continue;
    auto t = l.find(" t=");
    out.push_back(t == std::string::npos ? l : l.substr(0, t));
  }
  return out;
}

// The monotonic stamp (microseconds) of the first logged line beginning with prefix, or -1.
inline int64_t stamp_of(const std::string& path, const std::string& prefix) {
  for (auto& l : log_lines(path)) {
    if (l.rfind(prefix, 0) != 0) continue;
    auto t = l.find(" t=");
    if (t != std::string::npos) return std::stoll(l.substr(t + 3));
  }
  return -1;
}

// The value of "key=" in the first logged line beginning with prefix, or -1.
inline int64_t field_of(const std::string& path, const std::string& prefix,
                        const std::string& key) {
  for (auto& l : log_lines(path)) {
    if (l.rfind(prefix, 0) != 0) continue;
    auto k = l.find(" " + key + "=");
    if (k != std::string::npos) return std::stoll(l.substr(k + key.size() + 2));
  }
  return -1;
}

// Waits until count logged lines begin with prefix.
inline bool wait_logged_count(const std::string& path, const std::string& prefix, size_t count,
                              int timeout_ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    size_t n = 0;
    for (auto& l : log_lines(path)) n += l.rfind(prefix, 0) == 0;
    if (n >= count) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Waits until a logged line begins with prefix.
inline bool wait_logged(const std::string& path, const std::string& prefix,
                        int timeout_ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    for (auto& l : log_lines(path))
      if (l.rfind(prefix, 0) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

inline twtest::run_options driver_options(const std::string& kind, const std::string& script,
                                          const std::string& log,
                                          std::vector<std::string> args = {}) {
  twtest::run_options o;
  o.args.push_back(kind);
  for (auto& a : args) o.args.push_back(a);
  o.env["CONDRIVER_SCRIPT"] = script;
  o.env["CONDRIVER_LOG"] = log;
  return o;
}

// condriver in an 80 x 25 pty, with its log in a scratch directory.
struct pty_run {
  scratch files;
  std::string log = files.path("log");
  twtest::pty_session session;

  pty_run(const std::string& kind, const std::string& script, std::vector<std::string> args = {},
          std::map<std::string, std::string> env = {})
      : session(CONDRIVER, with_env(driver_options(kind, script, log, args), env)) {}

  // Runs to the end; false (and a note) when the program did not end in time.
  bool finish(int timeout_ms = 10000) {
    bool ended = session.wait_exit(timeout_ms);
    EXPECT_TRUE(ended) << "condriver did not end; screen:\n" << session.screen_text();
    return ended;
  }
  std::vector<std::string> logged(const std::string& prefix) const {
    return e2e::logged(log, prefix);
  }
  // Lets a script's "await NAME" go on.
  void go(const std::string& name) const { std::ofstream(files.path(name)) << ""; }

 private:
  static twtest::run_options with_env(twtest::run_options o,
                                      const std::map<std::string, std::string>& env) {
    for (auto& [k, v] : env) o.env[k] = v;
    return o;
  }
};

// condriver with standard input and output redirected.
struct redirected_run {
  scratch files;
  std::string log = files.path("log");
  twtest::transcript result;

  redirected_run(const std::string& kind, const std::string& script, std::string_view input = "",
                 std::vector<std::string> args = {})
      : result(twtest::run_redirected(CONDRIVER, input, driver_options(kind, script, log, args))) {}
  std::vector<std::string> logged(const std::string& prefix) const {
    return e2e::logged(log, prefix);
  }
};

// Script lines from a list.
inline std::string script(std::initializer_list<std::string> lines) {
  std::string s;
  for (auto& l : lines) s += l + "\n";
  return s;
}

// Code page 437 as Unicode, written out here so the tests do not lean on the console's table.
// Codes 0, 32 and 255 show as blanks.
inline const char* const cp437_symbols[256] = {
    " ", "☺", "☻", "♥", "♦", "♣", "♠", "•", "◘", "○", "◙", "♂", "♀", "♪", "♫", "☼",
    "►", "◄", "↕", "‼", "¶", "§", "▬", "↨", "↑", "↓", "→", "←", "∟", "↔", "▲", "▼",
    " ", "!", "\"", "#", "$", "%", "&", "'", "(", ")", "*", "+", ",", "-", ".", "/",
    "0", "1", "2", "3", "4", "5", "6", "7", "8", "9", ":", ";", "<", "=", ">", "?",
    "@", "A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M", "N", "O",
    "P", "Q", "R", "S", "T", "U", "V", "W", "X", "Y", "Z", "[", "\\", "]", "^", "_",
    "`", "a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o",
    "p", "q", "r", "s", "t", "u", "v", "w", "x", "y", "z", "{", "|", "}", "~", "⌂",
    "Ç", "ü", "é", "â", "ä", "à", "å", "ç", "ê", "ë", "è", "ï", "î", "ì", "Ä", "Å",
    "É", "æ", "Æ", "ô", "ö", "ò", "û", "ù", "ÿ", "Ö", "Ü", "¢", "£", "¥", "₧", "ƒ",
    "á", "í", "ó", "ú", "ñ", "Ñ", "ª", "º", "¿", "⌐", "¬", "½", "¼", "¡", "«", "»",
    "░", "▒", "▓", "│", "┤", "╡", "╢", "╖", "╕", "╣", "║", "╗", "╝", "╜", "╛", "┐",
    "└", "┴", "┬", "├", "─", "┼", "╞", "╟", "╚", "╔", "╩", "╦", "╠", "═", "╬", "╧",
    "╨", "╤", "╥", "╙", "╘", "╒", "╓", "╫", "╪", "┘", "┌", "█", "▄", "▌", "▐", "▀",
    "α", "ß", "Γ", "π", "Σ", "σ", "µ", "τ", "Φ", "Θ", "Ω", "δ", "∞", "φ", "ε", "∩",
    "≡", "±", "≥", "≤", "⌠", "⌡", "÷", "≈", "°", "∙", "·", "√", "ⁿ", "²", "■", " ",
};

// A blank shown by the terminal: a space, or a no-break space for code 255.
inline bool blank_symbol(const std::string& s) { return s == " " || s == "\xC2\xA0"; }

// \xNN for a byte, for script texts.
inline std::string hex_escape(int code) {
  char b[8];
  std::snprintf(b, sizeof b, "\\x%02X", code);
  return b;
}

constexpr double tick_ms = 65536.0 / 1193182.0 * 1000.0;

}  // namespace e2e
