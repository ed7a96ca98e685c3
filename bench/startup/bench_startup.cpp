// Start-up: from the fork that runs a program to its first frame on the terminal, in an 80 x 25
// pty of its own, against `less -X` showing a file's first line in the same kind of pty, the
// runs side by side in rounds (less, twreader, twtxted, twecho, in turn) so that they meet the
// same load. The first frame is the first text each draws: the reader's banner, the editor's
// "Editing", the echo program's banner, the file's first line for less. The pty answers the
// cursor-position question at once, as a terminal does (none of the three programs asks it: each
// clears the screen or writes lines as a stream); one run of the reader on a pty that never
// answers shows that it costs nothing there.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../pty_run.h"

namespace {

using benchpty::clock_type;

struct program {
  const char* name;
  std::vector<std::string> argv;
  std::string first_frame;
  std::vector<double> ms;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Milliseconds from the start to the first frame, or -1.
double start_once(const program& p, const std::string& dir, bool answer = true,
                  int timeout_ms = 5000) {
  benchpty::session s;
  s.answer_cursor = answer;
  if (!s.start(p.argv, {"TERM=xterm", "LANG=C.UTF-8", "LC_ALL=", "LESS=", "TIDEWIRE_SPEAKER=none",
                        "TIDEWIRE_COM1=/nonexistent/com1"},
               dir))
    return -1;
  clock_type::time_point seen{};
  if (!s.wait_for(p.first_frame, timeout_ms, &seen)) return -1;
  return std::chrono::duration<double, std::milli>(seen - s.started).count();
}

}  // namespace

int main() {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("bench-startup-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(SAMPLES_DIR "/arcm1", dir / "arcm1");
  {
    std::ofstream t(dir / "twirtext", std::ios::binary);
    for (int i = 1; i <= 20; ++i) {
      std::string r = "Line " + std::to_string(i) + " of the text file";
      r.resize(80, ' ');
      t << r;
    }
    std::ofstream f(dir / "first.txt", std::ios::binary);
    f << "First line of the file\n";
    for (int i = 2; i <= 200; ++i) f << "Line " << i << " of a plain text file for less to page\n";
  }

  std::vector<program> programs = {
      {"less -X", {"/usr/bin/less", "-X", "first.txt"}, "First line of the file", {}},
      {"twreader", {TWREADER, "arcm1"}, "Tidewire Offline Message Reader", {}},
      {"twtxted", {TWTXTED}, "Editing", {}},
      {"twecho", {TWECHO, "1", "9600", "hi"}, "Tidewire Serial Echo Program", {}},
  };
  constexpr int rounds = 41;
  for (int round = 0; round < rounds; ++round) {
    for (program& p : programs) {
      const double ms = start_once(p, dir.string());
      if (ms < 0) {
        std::printf("bench_startup: %s showed no first frame\n", p.name);
        std::filesystem::remove_all(dir);
        return 1;
      }
      p.ms.push_back(ms);
    }
  }
  const double never = start_once(programs[1], dir.string(), false, 5000);
  std::filesystem::remove_all(dir);

  const double less_ms = median(programs[0].ms);
  std::printf("start-up, exec to first frame in an 80 x 25 pty (median of %d rounds, side by side)\n",
              rounds);
  bool met = true;
  for (const program& p : programs) {
    if (&p == &programs[0]) {
      std::printf("  %-9s %7.2f ms   the floor\n", p.name, less_ms);
      continue;
    }
    std::vector<double> ratios;
    for (int i = 0; i < rounds; ++i) ratios.push_back(p.ms[size_t(i)] / programs[0].ms[size_t(i)]);
    const double ratio = median(ratios);
    met = met && ratio <= 0.9;
    std::printf("  %-9s %7.2f ms   %.2f x less  goal <= 0.9 x  %s  (median of the rounds' ratios)\n",
                p.name, median(p.ms), ratio, ratio <= 0.9 ? "met" : "MISSED");
  }
  std::printf("  twreader on a pty that never answers the cursor question: %.0f ms\n", never);
  return 0;
}
