// Tones through the speaker's WAV output: frequencies and lengths measured from the file, and
// when play_tone returns, from condriver's log.
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>

#include "e2e_driver.h"

namespace {

using e2e::pty_run;
using e2e::script;
using e2e::tick_ms;

struct wav {
  int rate = 0;
  std::vector<int16_t> samples;
};

uint32_t le32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | uint8_t(s[at + size_t(i)]);
  return v;
}
uint16_t le16(const std::string& s, size_t at) {
  return uint16_t(uint8_t(s[at]) | uint8_t(s[at + 1]) << 8);
}

// A 16-bit mono PCM WAV file; rate 0 when it is not one.
wav read_wav(const std::string& path) {
  wav w;
  std::string f = e2e::read_file(path);
  if (f.size() < 12 || f.compare(0, 4, "RIFF") != 0 || f.compare(8, 4, "WAVE") != 0) return w;
  bool pcm16_mono = false;
  for (size_t at = 12; at + 8 <= f.size();) {
    std::string id = f.substr(at, 4);
    size_t size = le32(f, at + 4);
    size_t body = at + 8;
    if (id == "fmt " && body + 16 <= f.size()) {
      pcm16_mono = le16(f, body) == 1 && le16(f, body + 2) == 1 && le16(f, body + 14) == 16;
      w.rate = int(le32(f, body + 4));
    } else if (id == "data") {
      size = std::min(size, f.size() - body);  // a file still being written
      for (size_t i = 0; i + 1 < size; i += 2) w.samples.push_back(int16_t(le16(f, body + i)));
    }
    at = body + size + (size & 1);
  }
  if (!pcm16_mono) w.rate = 0;
  return w;
}

// A stretch of one steady frequency, found from the zero crossings.
struct segment {
  double hz, start_ms, end_ms;
  double length_ms() const { return end_ms - start_ms; }
};

std::vector<segment> segments(const wav& w) {
  // Sign changes between non-zero samples (exact zeros are silence and keep the last sign).
  std::vector<double> crossings;  // sample positions
  int last_sign = 0;
  for (size_t i = 0; i < w.samples.size(); ++i) {
    int s = w.samples[i] > 0 ? 1 : w.samples[i] < 0 ? -1 : 0;
    if (s == 0) continue;
    if (last_sign != 0 && s != last_sign) crossings.push_back(double(i));
    last_sign = s;
  }
  std::vector<segment> out;
  const double ms = 1000.0 / w.rate;
  size_t first = 0;
  auto close_run = [&](size_t last) {
    if (last < first + 6) return;  // too short to be a tone
    double half = (crossings[last] - crossings[first]) / double(last - first);
    // The tone begins half a period before its first crossing and ends half a period after its
    // last one.
    out.push_back({w.rate / (2 * half), (crossings[first] - half) * ms,
                   (crossings[last] + half) * ms});
  };
  for (size_t i = first + 1; i < crossings.size(); ++i) {
    double gap = crossings[i] - crossings[i - 1];
    double mean = i - first >= 2 ? (crossings[i - 1] - crossings[first]) / double(i - 1 - first)
                                 : gap;
    if (std::abs(gap - mean) > 0.15 * mean + 1.0) {
      close_run(i - 1);
      first = i;
      // A boundary crossing belongs to neither tone cleanly; start the next run after it.
    }
  }
  if (!crossings.empty()) close_run(crossings.size() - 1);
  return out;
}

std::string describe(const std::vector<segment>& s) {
  std::string d;
  for (auto& x : s) {
    char b[96];
    std::snprintf(b, sizeof b, "[%.0f Hz %.1f-%.1f ms] ", x.hz, x.start_ms, x.end_ms);
    d += b;
  }
  return d;
}

TEST(Tones, BackToBackWithTheirFrequenciesAndLengths) {
  e2e::scratch files;
  std::string wav_path = files.path("tones.wav");
  pty_run run("screen",
              script({"tone 1700 2", "tone 2300 3", "tone 900 4", "mark third-returned",
                      "sleep 700"}),
              {}, {{"TIDEWIRE_SPEAKER", "wav:" + wav_path}});
  ASSERT_TRUE(run.finish());
  wav w = read_wav(wav_path);
  ASSERT_GT(w.rate, 0) << "not a 16-bit mono PCM WAV file";
  auto found = segments(w);
  ASSERT_EQ(found.size(), 3u) << describe(found);
  const struct {
    double hz, ticks;
  } expected[] = {{1700, 2}, {2300, 3}, {900, 4}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_NEAR(found[i].hz, expected[i].hz, expected[i].hz * 0.02) << describe(found);
    EXPECT_NEAR(found[i].length_ms(), expected[i].ticks * tick_ms, 3.0) << describe(found);
  }
  EXPECT_NEAR(found[0].start_ms, 0.0, 3.0) << "the file begins with the first tone";
  for (size_t i = 1; i < 3; ++i)
    EXPECT_NEAR(found[i].start_ms, found[i - 1].end_ms, 1.5) << "back to back: " << describe(found);

  // The calls return at once but for waiting on the tone before: the third returns when the
  // second ends, with its own 4 ticks still to sound.
  int64_t t1 = e2e::stamp_of(run.log, "tone 1700"), t2 = e2e::stamp_of(run.log, "tone 2300"),
          t3 = e2e::stamp_of(run.log, "tone 900");
  ASSERT_GT(t1, 0);
  EXPECT_NEAR((t2 - t1) / 1000.0, 2 * tick_ms, 15.0);
  EXPECT_NEAR((t3 - t1) / 1000.0, 5 * tick_ms, 15.0);
}

TEST(Tones, SilencesAndStops) {
  // The calls that follow a sleep come when the sleep ends, however late that is on a loaded
  // machine: their times are taken from the log (each call returns at once here, the tone
  // before being silent or cut), counted from the first tone's.
  auto since_first = [](const std::string& log, const std::string& call) {
    return double(e2e::stamp_of(log, call) - e2e::stamp_of(log, "tone 1000 ")) / 1000.0;
  };
  struct {
    const char* name;
    std::string script;
    // Frequency, start and end in milliseconds, from the log.
    std::function<std::vector<segment>(const std::string&)> expected;
    double tolerance_ms;
  } cases[] = {
      {"frequency 0 is silence for its duration",
       script({"tone 1000 1", "tone 0 3", "tone 1000 1", "sleep 500"}),
       [](const std::string&) {
         return std::vector<segment>{{1000, 0, tick_ms}, {1000, 4 * tick_ms, 5 * tick_ms}};
       },
       3.0},
      {"duration 0 stops the tone in progress",
       script({"tone 1000 20", "sleep 200", "tone 1000 0", "sleep 300", "tone 500 2", "sleep 300"}),
       [&](const std::string& log) {
         const double stop = since_first(log, "tone 1000 0"), next = since_first(log, "tone 500");
         return std::vector<segment>{{1000, 0, stop}, {500, next, next + 2 * tick_ms}};
       },
       3.0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::scratch files;
    std::string wav_path = files.path("tones.wav");
    pty_run run("screen", c.script, {}, {{"TIDEWIRE_SPEAKER", "wav:" + wav_path}});
    ASSERT_TRUE(run.finish());
    wav w = read_wav(wav_path);
    ASSERT_GT(w.rate, 0);
    auto found = segments(w);
    const auto expected = c.expected(run.log);
    ASSERT_EQ(found.size(), expected.size()) << describe(found);
    for (size_t i = 0; i < found.size(); ++i) {
      EXPECT_NEAR(found[i].hz, expected[i].hz, expected[i].hz * 0.02) << describe(found);
      EXPECT_NEAR(found[i].start_ms, expected[i].start_ms, c.tolerance_ms) << describe(found);
      EXPECT_NEAR(found[i].end_ms, expected[i].end_ms, c.tolerance_ms) << describe(found);
    }
  }
}

// The default output on a machine without a sound device, or with one that fails while it plays:
// the program runs as it would with sound, its tones timed by the clock, nothing of the sound
// system's complaints on its screen, and it ends at once with status 0.
TEST(Tones, WithoutAWorkingSoundDevice) {
  const struct {
    const char* what;
    const char* asoundrc;
  } cases[] = {
      {"no device", "pcm.!default { type hw card 7 }\n"},
      {"device fails", "pcm.!default { type file slave.pcm \"null\" file \"/dev/full\" }\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    e2e::scratch home;
    {
      std::ofstream rc(home.path(".asoundrc"));
      rc << c.asoundrc;
    }
    pty_run run("screen",
                script({"text Hello", "tone 1700 2", "tone 2300 3", "tone 900 4",
                        "mark third-returned", "text  there"}),
                {}, {{"TIDEWIRE_SPEAKER", "auto"}, {"HOME", home.dir()}});
    ASSERT_TRUE(run.finish());
    EXPECT_EQ(run.session.exit_status(), 0);
    EXPECT_EQ(run.session.screen_text(), "Hello there\n" + std::string(24, '\n'));
    ASSERT_EQ(run.logged("mark third-returned").size(), 1u);
    int64_t t1 = e2e::stamp_of(run.log, "tone 1700"), t3 = e2e::stamp_of(run.log, "tone 900");
    ASSERT_GT(t1, 0);
    EXPECT_NEAR((t3 - t1) / 1000.0, 5 * tick_ms, 15.0) << "the tones keep the clock's time";
  }
}

}  // namespace

namespace {

bool maps_the_sound_library(pid_t pid) {
  return e2e::read_file("/proc/" + std::to_string(pid) + "/maps").find("libasound") !=
         std::string::npos;
}

// The sound library is loaded when the first tone is due: a program that plays none never maps
// it (nor needs it installed).
TEST(Tones, SoundLibraryIsLoadedWithTheFirstTone) {
  e2e::scratch home;
  std::ofstream(home.path(".asoundrc"))
      << "pcm.!default { type file slave.pcm \"null\" file \"" << home.path("capture.raw")
      << "\" format \"raw\" }\n";
  pty_run run("screen",
              script({"mark ready", "sleep 300", "tone 1700 2", "mark toned", "sleep 1500"}), {},
              {{"TIDEWIRE_SPEAKER", "auto"}, {"HOME", home.dir()}});
  ASSERT_TRUE(e2e::wait_logged(run.log, "mark ready"));
  EXPECT_FALSE(maps_the_sound_library(run.session.pid()));
  ASSERT_TRUE(e2e::wait_logged(run.log, "mark toned"));
  // The speaker's thread opens the device as the tone begins; the call has returned before.
  bool mapped = false;
  for (int i = 0; i < 100 && !(mapped = maps_the_sound_library(run.session.pid())); ++i)
    run.session.pause_ms(10);
  EXPECT_TRUE(mapped);
  ASSERT_TRUE(run.finish());
  EXPECT_GT(e2e::read_file(home.path("capture.raw")).size(), 0u);
}

}  // namespace
