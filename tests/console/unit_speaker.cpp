// The speaker's outputs, measured from the samples they produce: a WAV file, and the ALSA path
// captured by ALSA's file plugin (set up in a .asoundrc under a temporary HOME).
#include <gtest/gtest.h>
#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "speaker.h"

namespace {

namespace fs = std::filesystem;
constexpr double rate = tw::speaker_rate;
constexpr double tick_us = 65536.0 / 1193182.0 * 1e6;
constexpr double full_scale = 0.25 * 32767;  // the wave's nominal amplitude

struct tone {
  int hz;
  double ticks;
};

// A fresh directory under the build's temporary area, removed at the end of the test.
class speaker_test : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "twspeakerXXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir = templ;
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

std::vector<unsigned char> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

uint32_t le32(const std::vector<unsigned char>& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
         uint32_t(b[at + 3]) << 24;
}

std::vector<int16_t> to_samples(const std::vector<unsigned char>& b, size_t from, size_t bytes) {
  std::vector<int16_t> s(bytes / 2);
  for (size_t i = 0; i < s.size(); ++i)
    s[i] = static_cast<int16_t>(uint16_t(b[from + 2 * i]) | uint16_t(b[from + 2 * i + 1]) << 8);
  return s;
}

// The samples of a WAV file, after checking that its header describes what is there.
std::vector<int16_t> read_wav(const fs::path& p) {
  const auto b = read_bytes(p);
  EXPECT_GE(b.size(), 44u);
  if (b.size() < 44) return {};
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
  EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(le32(b, 24), uint32_t(rate));
  EXPECT_EQ(b[22], 1);   // mono
  EXPECT_EQ(b[34], 16);  // 16-bit
  const uint32_t data = le32(b, 40);
  EXPECT_EQ(le32(b, 4), 36 + data);
  EXPECT_LE(44 + size_t(data), b.size());
  return to_samples(b, 44, std::min<size_t>(data, b.size() - 44));
}

// Plays tones back to back from shortly after now: all of them are handed over at once with
// their start times, so that the samples depend on the schedule alone, not on when this thread
// or the speaker's gets the processor on a loaded machine. (How a tone handed over at its own
// start joins the one before is the timeline's, checked on a time the test gives in
// unit_tone_timeline.cpp.) Returns once the last one has ended; returns the first tone's start.
int64_t play(tw::speaker& s, const std::vector<tone>& tones) {
  const int64_t t0 = tw::clock::now_us() + 2000;
  int64_t start = t0;
  for (const tone& t : tones) {
    const auto length = std::llround(t.ticks * tick_us);
    s.sound(start, t.hz, length);
    start += length;
  }
  // Whatever is scheduled up to the close sounds: close after the end.
  std::this_thread::sleep_until(std::chrono::steady_clock::time_point(
      std::chrono::microseconds(start + 60000)));
  return t0;
}

// Waits until the file holds more than its header: the speaker's thread is writing it.
bool wait_for_samples(const fs::path& wav) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::error_code ignored;
  while (fs::file_size(wav, ignored) <= 44 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return fs::file_size(wav, ignored) > 44;
}

// One stretch of a single frequency, found from the zero crossings.
struct stretch {
  double begin, end;  // samples
  double hz;
};

struct analysis {
  int64_t first = -1, last = -1;  // first and last sample that is not silent
  std::vector<stretch> stretches;
  double shortest = 0, longest = 0;  // intervals between zero crossings, in samples
};

// Splits the sounding part of the samples into stretches of the expected frequencies: the
// intervals between zero crossings are sorted by the nearest expected half period, and a
// stretch ends where the kind changes.
analysis analyse(const std::vector<int16_t>& s, const std::vector<int>& expected) {
  analysis a;
  for (size_t i = 0; i < s.size(); ++i)
    if (s[i] != 0) {
      if (a.first < 0) a.first = int64_t(i);
      a.last = int64_t(i);
    }
  if (a.first < 0) return a;
  std::vector<double> crossings;
  for (int64_t i = a.first; i < a.last; ++i) {
    const double x = s[size_t(i)], y = s[size_t(i) + 1];
    if ((x >= 0) != (y >= 0) && x != y) crossings.push_back(double(i) + x / (x - y));
  }
  std::vector<int> kind;
  for (size_t i = 0; i + 1 < crossings.size(); ++i) {
    const double d = crossings[i + 1] - crossings[i];
    a.shortest = i == 0 ? d : std::min(a.shortest, d);
    a.longest = std::max(a.longest, d);
    int best = 0;
    for (size_t k = 1; k < expected.size(); ++k)
      if (std::abs(d - rate / 2 / expected[k]) < std::abs(d - rate / 2 / expected[size_t(best)]))
        best = int(k);
    kind.push_back(best);
  }
  size_t i = 0;
  while (i < kind.size()) {
    size_t j = i;
    while (j < kind.size() && kind[j] == kind[i]) ++j;
    // Interior crossings only: the first and last interval may hold part of a neighbour.
    if (j - i >= 6) {
      const double c0 = crossings[i + 1], c1 = crossings[j - 1];
      const double hz = rate * double(j - i - 2) / 2 / (c1 - c0);
      a.stretches.push_back({i == 0 ? double(a.first) : crossings[i],
                             j == kind.size() ? double(a.last + 1) : crossings[j], hz});
    }
    i = j;
  }
  return a;
}

double ms(double samples) { return samples / rate * 1000; }

// The checks shared by the file and the device: three tones back to back with the right
// frequencies and lengths, no gap inside, no click where they meet.
void expect_exit_tones(const std::vector<int16_t>& s) {
  const std::vector<tone> tones{{1700, 2}, {2300, 3}, {900, 4}};
  const analysis a = analyse(s, {1700, 2300, 900});
  ASSERT_EQ(a.stretches.size(), tones.size());
  for (size_t k = 0; k < tones.size(); ++k) {
    const stretch& st = a.stretches[k];
    EXPECT_NEAR(st.hz, tones[k].hz, tones[k].hz * 0.01) << "tone " << k;
    EXPECT_NEAR(ms(st.end - st.begin), tones[k].ticks * tick_us / 1000, 2.0) << "tone " << k;
  }
  // No gap: inside the sound (its fades aside) the wave never lingers near zero longer than an
  // edge of the square wave takes.
  int run = 0, longest = 0;
  for (int64_t i = a.first + 60; i < a.last - 60; ++i) {
    run = std::abs(s[size_t(i)]) < full_scale / 4 ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  EXPECT_LE(longest, 4) << "a gap in the sound";
  // The wave keeps its rhythm where the tones meet: no half period is cut short or drawn out
  // beyond those of the tones themselves.
  EXPECT_GE(a.shortest, rate / 2 / 2300 * 0.95);
  EXPECT_LE(a.longest, rate / 2 / 900 * 1.05);
  // No click: where two tones meet, no step between samples is larger than the largest step
  // inside either tone.
  auto largest_step = [&](double from, double to) {
    int m = 0;
    for (auto i = int64_t(from); i + 1 < int64_t(to); ++i)
      m = std::max(m, std::abs(int(s[size_t(i) + 1]) - int(s[size_t(i)])));
    return m;
  };
  for (size_t k = 0; k + 1 < a.stretches.size(); ++k) {
    const double b = a.stretches[k].end;
    const int normal = std::max(largest_step(a.stretches[k].begin + 100, b - 100),
                                largest_step(b + 100, a.stretches[k + 1].end - 100));
    EXPECT_LE(largest_step(b - 60, b + 60), normal * 1.05) << "a click between tones " << k;
  }
}

TEST_F(speaker_test, wav_exit_tones_back_to_back) {
  const fs::path wav = dir / "tones.wav";
  auto s = tw::make_speaker(("wav:" + wav.string()).c_str());
  play(*s, {{1700, 2}, {2300, 3}, {900, 4}});
  s->close();
  const auto samples = read_wav(wav);
  // The file runs from the first tone's start to the last one's end.
  EXPECT_NEAR(ms(double(samples.size())), 9 * tick_us / 1000, 2.0);
  expect_exit_tones(samples);
}

TEST_F(speaker_test, wav_is_valid_while_it_is_written_and_silence_counts) {
  const fs::path wav = dir / "gaps.wav";
  auto s = tw::make_speaker(("wav:" + wav.string()).c_str());
  const int64_t t0 = tw::clock::now_us();
  const int64_t two = std::llround(2 * tick_us), three = std::llround(3 * tick_us);
  s->sound(t0, 1000, two);
  s->sound(t0 + two, 0, three);  // frequency 0: silence for its length
  // A later tone after a pause of its own: the pause is in the file too.
  s->sound(t0 + two + three + 50000, 1000, two);
  // While it is written, the file is already a readable WAV holding what has sounded so far.
  ASSERT_TRUE(wait_for_samples(wav));
  const auto partial = read_wav(wav);
  EXPECT_GT(partial.size(), 0u);
  std::this_thread::sleep_until(std::chrono::steady_clock::time_point(
      std::chrono::microseconds(t0 + 2 * two + three + 50000 + 60000)));
  s->close();
  const auto samples = read_wav(wav);
  const double total = double(2 * two + three + 50000) / 1000;
  EXPECT_NEAR(ms(double(samples.size())), total, 2.0);
  // The silence in the middle: exact zeros, as long as the 0 Hz tone plus the pause. (The
  // wave itself passes through zero now and then, never for more than a sample.)
  size_t silence_from = 0, silence_to = 0;
  for (size_t i = 0; i < samples.size();) {
    size_t j = i;
    while (j < samples.size() && samples[j] == 0) ++j;
    if (j - i > silence_to - silence_from) silence_from = i, silence_to = j;
    i = j + 1;
  }
  EXPECT_NEAR(ms(double(silence_from)), double(two) / 1000, 2.0);
  EXPECT_NEAR(ms(double(silence_to - silence_from)), double(three + 50000) / 1000, 2.0);
}

// Sounds 1000 Hz for a number of ticks; once it sounds (sounding() waits until the output shows
// it), stops it 100 ms ahead of the clock, lets the output run on for run_on and
// closes it. Returns how long the tone had sounded when it was stopped.
//
// A stop cuts at its time when it reaches the speaker's thread before that has rendered past it
// (a file is rendered 30 ms behind the clock, a device 10 ms behind a tone's start): a run in
// which this thread lost the processor for longer, between reading the clock and handing the
// stop over, proves nothing and is played again (so is one in which the tone would have ended by
// then).
template <class Sounding>
int64_t sound_and_cut(const std::function<std::unique_ptr<tw::speaker>()>& make, double ticks,
                      Sounding sounding, int64_t lag_us, std::chrono::milliseconds run_on) {
  for (int attempt = 1;; ++attempt) {
    auto s = make();
    const int64_t t0 = tw::clock::now_us(), length = std::llround(ticks * tick_us);
    s->sound(t0, 1000, length);
    sounding();
    const int64_t cut = tw::clock::now_us() + 100000;
    s->stop(cut);
    const bool in_time = tw::clock::now_us() - lag_us <= cut && cut < t0 + length - 50000;
    if (!in_time && attempt < 5) {
      s->close();
      continue;
    }
    std::this_thread::sleep_until(std::chrono::steady_clock::time_point(
        std::chrono::microseconds(cut) + run_on));
    s->close();
    return cut - t0;
  }
}

TEST_F(speaker_test, wav_stop_cuts_the_tone_in_progress) {
  const fs::path wav = dir / "cut.wav";
  const int64_t played_us = sound_and_cut(
      [&] { return tw::make_speaker(("wav:" + wav.string()).c_str()); }, 10,
      [&] { EXPECT_TRUE(wait_for_samples(wav)); }, 30000, std::chrono::milliseconds(60));
  const auto samples = read_wav(wav);
  const analysis a = analyse(samples, {1000});
  ASSERT_EQ(a.stretches.size(), 1u);
  EXPECT_NEAR(a.stretches[0].hz, 1000, 10);
  EXPECT_NEAR(ms(double(a.last + 1)), double(played_us) / 1000, 2.0);
  EXPECT_NEAR(ms(double(samples.size())), double(played_us) / 1000, 2.0);
}

// Settings that give silence take the calls and return at once, also when closed twice. One that
// is not a setting says so; a sound device that is missing is found only when a tone is due.
TEST_F(speaker_test, silent_settings_take_the_calls) {
  struct {
    const char* setting;
    const char* problem;
  } cases[] = {
      {"none", ""},
      {"bogus",
       "TIDEWIRE_SPEAKER: \"bogus\" is not auto, none, wav:PATH or alsa:DEVICE; the tones were "
       "silent."},
      {"wav:", "TIDEWIRE_SPEAKER: \"wav:\" is not auto, none, wav:PATH or alsa:DEVICE; the tones "
               "were silent."},
      {"alsa:twspeaker-no-such-device", ""},
  };
  for (auto [setting, problem] : cases) {
    SCOPED_TRACE(setting);
    const auto before = std::chrono::steady_clock::now();
    std::string why = "stale";
    auto s = tw::make_speaker(setting, &why);
    EXPECT_EQ(why, problem);
    const int64_t t0 = tw::clock::now_us();
    s->sound(t0, 1700, 100000);
    s->sound(t0 + 100000, 900, 100000);
    s->stop(t0 + 50000);
    s->close();
    s->close();
    EXPECT_FALSE(s->last_onset().has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500));
  }
}

TEST_F(speaker_test, wav_in_an_unwritable_place_is_silence_and_says_so) {
  const std::string path = (dir / "missing" / "x.wav").string();
  std::string why;
  auto s = tw::make_speaker(("wav:" + path).c_str(), &why);
  s->sound(tw::clock::now_us(), 1700, 50000);
  s->close();
  EXPECT_FALSE(fs::exists(dir / "missing"));
  EXPECT_EQ(why, "TIDEWIRE_SPEAKER: cannot write " + path +
                     ": No such file or directory; the tones were silent.");
}

// The threads of this process, by id.
std::set<std::string> thread_ids() {
  std::set<std::string> ids;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) ids.insert(e.path().filename());
  return ids;
}

// A thread's blocked signals, from its status file.
uint64_t blocked_signals(const std::string& tid) {
  std::ifstream in("/proc/self/task/" + tid + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("SigBlk:")) return std::stoull(line.substr(7), nullptr, 16);
  return 0;
}

// The speaker's thread leaves the signals that end, stop or wake the program to its own thread,
// whose handlers give the terminal back while nothing else writes to it; a crash in the speaker's
// thread still reaches the handlers. Closing the speaker ends its thread.
TEST_F(speaker_test, thread_leaves_signals_to_the_program_and_ends_at_close) {
  const auto before = thread_ids();
  const fs::path wav = dir / "t.wav";
  auto s = tw::make_speaker(("wav:" + wav.string()).c_str());
  // The thread is under way once it has written samples (while it starts, every signal is
  // blocked in it).
  s->sound(tw::clock::now_us(), 1000, 20000);
  ASSERT_TRUE(wait_for_samples(wav));
  auto after = thread_ids();
  std::vector<std::string> added;
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                      std::back_inserter(added));
  ASSERT_EQ(added.size(), 1u);
  const uint64_t blocked = blocked_signals(added[0]);
  auto bit = [](int sig) { return uint64_t(1) << (sig - 1); };
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGCONT, SIGWINCH, SIGXCPU, SIGALRM,
                  SIGVTALRM, SIGPROF, SIGUSR1, SIGUSR2})
    EXPECT_NE(blocked & bit(sig), 0u) << strsignal(sig);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT})
    EXPECT_EQ(blocked & bit(sig), 0u) << strsignal(sig);
  s->close();
  EXPECT_EQ(thread_ids(), before);
}

// Runs body in a child process whose HOME is home, so that alsa-lib reads that .asoundrc (it
// reads its configuration once per process). Returns the child's exit status.
template <class F>
int in_child_with_home(const fs::path& home, F body) {
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("HOME", home.c_str(), 1);
    // Drop what an earlier test in this process may have read.
    snd_config_update_free_global();
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void write_asoundrc(const fs::path& home, const fs::path& capture) {
  std::ofstream(home / ".asoundrc") << "pcm.!default {\n  type file\n  slave.pcm \"null\"\n"
                                    << "  file \"" << capture.string() << "\"\n  format \"raw\"\n}\n";
}

TEST_F(speaker_test, alsa_default_device_plays_the_exit_tones) {
  const fs::path capture = dir / "capture.raw";
  write_asoundrc(dir, capture);
  const int status = in_child_with_home(dir, [] {
    auto s = tw::make_speaker("auto");
    play(*s, {{1700, 2}, {2300, 3}, {900, 4}});
    s->close();
    return s->last_onset().has_value() ? 0 : 3;
  });
  ASSERT_EQ(status, 0) << "no tone reached the device";
  const auto b = read_bytes(capture);
  const auto samples = to_samples(b, 0, b.size());
  expect_exit_tones(samples);
}

TEST_F(speaker_test, alsa_duration_zero_cuts_at_once) {
  const fs::path capture = dir / "capture.raw";
  write_asoundrc(dir, capture);
  int64_t played_us = 0;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const int status = in_child_with_home(dir, [&] {
    // The file plugin writes what reaches the device: the tone sounds once the file grows.
    const int64_t played = sound_and_cut(
        [] { return tw::make_speaker("auto"); }, 20,
        [&] {
          const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
          std::error_code ignored;
          while (fs::file_size(capture, ignored) == 0 && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        },
        10000, std::chrono::milliseconds(100));
    return write(fds[1], &played, sizeof played) == sizeof played ? 0 : 3;
  });
  ASSERT_EQ(status, 0);
  ASSERT_EQ(read(fds[0], &played_us, sizeof played_us), ssize_t(sizeof played_us));
  ::close(fds[0]);
  ::close(fds[1]);
  const auto b = read_bytes(capture);
  const analysis a = analyse(to_samples(b, 0, b.size()), {1000});
  ASSERT_EQ(a.stretches.size(), 1u);
  EXPECT_NEAR(a.stretches[0].hz, 1000, 10);
  // It sounded as long as it had been sounding when the stop came, not its full 20 ticks.
  EXPECT_NEAR(ms(double(a.last + 1 - a.first)), double(played_us) / 1000, 2.0);
}

// Without a sound device "auto" falls back to silence, and a device that fails while a tone
// plays goes silent: either way quietly (nothing on stderr, which is the program's screen) and
// without holding anything up.
TEST_F(speaker_test, missing_or_failing_device_is_quiet_silence) {
  struct {
    const char* what;
    const char* asoundrc;
  } const cases[] = {
      {"no device", "pcm.!default { type hw card 7 }\n"},
      {"device fails", "pcm.!default { type file slave.pcm \"null\" file \"/dev/full\" }\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(dir / ".asoundrc") << c.asoundrc;
    const fs::path errors = dir / "stderr.txt";
    const int status = in_child_with_home(dir, [&] {
      const int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 2);
      const auto before = std::chrono::steady_clock::now();
      auto s = tw::make_speaker("auto");
      const int64_t t0 = tw::clock::now_us();
      s->sound(t0, 1700, 1000000);
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      s->stop(tw::clock::now_us());
      s->sound(tw::clock::now_us(), 900, 100000);
      s->close();
      // A generous bound: it only catches a wait for a device that is not there.
      const auto spent = std::chrono::steady_clock::now() - before;
      return spent < std::chrono::milliseconds(150 + 300) ? 0 : 4;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(fs::file_size(errors), 0u);
  }
}

}  // namespace
