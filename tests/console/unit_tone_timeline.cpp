// The tone timeline on a time the test gives: which samples a file or a device gets, and when,
// checked sample by sample without a thread, a clock or a sleep.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "tone_timeline.h"

namespace {

// Takes every sample it is given.
class recording_output final : public tw::sample_output {
 public:
  bool open() override { return true; }
  int64_t write(const int16_t* samples, int64_t n) override {
    got.insert(got.end(), samples, samples + n);
    return n;
  }
  void finish() override {}
  std::vector<int16_t> got;
};

constexpr int64_t ms = 1000;
constexpr int64_t per_ms = tw::speaker_rate / 1000;

tw::tone_timeline::event tone(int64_t start_us, int hz, int64_t duration_us) {
  return {false, start_us, hz, duration_us, start_us};
}

int peak(const std::vector<int16_t>& s, int64_t from, int64_t to) {
  int p = 0;
  for (int64_t i = from; i < to && i < int64_t(s.size()); ++i) p = std::max(p, std::abs(int(s[size_t(i)])));
  return p;
}

TEST(ToneTimeline, FileGetsSamplesThirtyMillisecondsBehindTheTimeGiven) {
  recording_output out;
  tw::tone_timeline t(out, tw::file_pacing);
  const int64_t t0 = 5'000'000;
  t.take_tone(tone(t0, 1000, 100 * ms), t0);
  EXPECT_TRUE(t.produce(t0 + 50 * ms, false));
  EXPECT_EQ(int64_t(out.got.size()), 20 * per_ms);
  EXPECT_FALSE(t.produce(t0 + 200 * ms, false));
  EXPECT_EQ(int64_t(out.got.size()), 100 * per_ms);
  EXPECT_GT(peak(out.got, 10 * per_ms, 90 * per_ms), 8000);
  EXPECT_EQ(out.got.front(), 0);  // faded in from silence
}

TEST(ToneTimeline, TonesBackToBackJoinAndSilenceBetweenIsThere) {
  recording_output out;
  tw::tone_timeline t(out, tw::file_pacing);
  const int64_t t0 = 1'000'000;
  t.take_tone(tone(t0, 800, 50 * ms), t0);
  t.take_tone(tone(t0 + 50 * ms, 1200, 50 * ms), t0 + 10 * ms);
  t.take_tone(tone(t0 + 150 * ms, 800, 20 * ms), t0 + 60 * ms);
  t.produce(t0 + 400 * ms, false);
  ASSERT_EQ(int64_t(out.got.size()), 170 * per_ms);
  // No fade where the two tones meet; silence, exactly, between the second and the third.
  EXPECT_GT(peak(out.got, 50 * per_ms - 24, 50 * per_ms + 24), 8000);
  EXPECT_EQ(peak(out.got, 101 * per_ms, 149 * per_ms), 0);
  EXPECT_GT(peak(out.got, 155 * per_ms, 165 * per_ms), 8000);
}

// The longest run of samples near silence between from and to.
int64_t longest_quiet(const std::vector<int16_t>& s, int64_t from, int64_t to) {
  int64_t run = 0, longest = 0;
  for (int64_t i = from; i < to && i < int64_t(s.size()); ++i) {
    run = std::abs(int(s[size_t(i)])) < 2000 ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

// The console hands each tone over at its start, which is the previous one's end, and a loaded
// machine may hand it over later still: within the output's margin (a file is rendered 30 ms
// behind, a device 10 ms behind a tone's start) it joins on without a gap. The speaker's thread
// is played by producing every wake_us.
TEST(ToneTimeline, ToneHandedOverLateAtItsStartStillJoins) {
  struct {
    const char* output;
    tw::pacing pacing;
    int64_t late_us;
  } const cases[] = {{"file", tw::file_pacing, 25 * ms}, {"device", tw::device_pacing, 8 * ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    recording_output out;
    tw::tone_timeline t(out, c.pacing);
    const int64_t t0 = 4'000'000, length = 110 * ms;
    t.take_tone(tone(t0, 1700, length), t0);
    bool handed = false;
    for (int64_t now = t0; now <= t0 + 2 * length + 500 * ms; now += c.pacing.wake_us) {
      if (!handed && now >= t0 + length + c.late_us) {
        t.take_tone({false, t0 + length, 900, length, now}, now);
        handed = true;
      }
      t.produce(now, false);
    }
    const int64_t first = c.pacing.place_us / 1000 * per_ms;  // where the first tone begins
    ASSERT_GE(int64_t(out.got.size()), first + 220 * per_ms);
    EXPECT_LE(longest_quiet(out.got, first + per_ms, first + 219 * per_ms), 4) << "a gap";
    EXPECT_GT(peak(out.got, first + 110 * per_ms - 24, first + 110 * per_ms + 24), 8000);
  }
}

TEST(ToneTimeline, StopCutsTheToneWhereItWasAsked) {
  recording_output out;
  tw::tone_timeline t(out, tw::file_pacing);
  const int64_t t0 = 2'000'000;
  t.take_tone(tone(t0, 1000, 500 * ms), t0);
  t.produce(t0 + 40 * ms, false);
  t.take_stop(t0 + 30 * ms);  // a stop that comes a little late still cuts at its time
  t.produce(t0 + 1000 * ms, false);
  EXPECT_EQ(int64_t(out.got.size()), 30 * per_ms);
}

TEST(ToneTimeline, DeviceGetsEachToneTwentyFiveMillisecondsAfterItsStart) {
  recording_output out;
  tw::tone_timeline t(out, tw::device_pacing);
  const int64_t t0 = 3'000'000;
  t.take_tone(tone(t0, 1000, 20 * ms), t0);
  t.produce(t0, false);  // the device is kept 15 ms ahead of the time given
  EXPECT_EQ(int64_t(out.got.size()), 15 * per_ms);
  EXPECT_EQ(peak(out.got, 0, 15 * per_ms), 0);
  t.produce(t0 + 40 * ms, false);
  EXPECT_GT(peak(out.got, 27 * per_ms, 43 * per_ms), 8000);
  EXPECT_EQ(peak(out.got, 0, 25 * per_ms), 0);
  const auto onset = t.take_onset();
  ASSERT_TRUE(onset);
  EXPECT_EQ(onset->start_us, t0);
  EXPECT_EQ(onset->handed_us, t0 + 40 * ms);
}

}  // namespace
