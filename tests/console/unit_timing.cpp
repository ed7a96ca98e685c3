// Pauses and tones on the in-process console's clock, which moves only when the program waits:
// their lengths are checked exactly, and nothing sleeps.
#include <gtest/gtest.h>

#include <cmath>

#include "clock.h"
#include "console.h"

namespace {

int64_t ticks_us(int64_t ticks) {
  return int64_t(double(ticks) * tw::clock::tick_seconds * 1'000'000.0 + 0.5);
}

TEST(Timing, ScreenPauseLastsItsTicks) {
  struct row {
    int seconds;
    int64_t ticks;  // 18.2 a second, as the PC counted: 18 x s + (s + 2) / 5
  } rows[] = {{1, 18}, {2, 36}, {3, 55}, {10, 182}};
  for (const row& r : rows) {
    tw::start_in_process_console(tw::console_kind::screen, {}, "", nullptr);
    const int64_t t0 = tw::clock::console_now_us();
    tw::pause_for_key(r.seconds);
    EXPECT_EQ(tw::clock::console_now_us() - t0, ticks_us(r.ticks)) << r.seconds;
  }
  // No limit and no keyboard: nothing can end the wait, and nothing is waited for in-process.
  const int64_t t0 = tw::clock::console_now_us();
  tw::pause_for_key(0);
  EXPECT_EQ(tw::clock::console_now_us(), t0);
}

TEST(Timing, StreamPauseEndsOnATickEdge) {
  for (int seconds : {1, 3}) {
    tw::start_in_process_console(tw::console_kind::stream, {}, "", nullptr);
    const int64_t t0 = tw::clock::console_now_us();
    tw::pause_for_key(seconds);
    const int64_t t1 = tw::clock::console_now_us();
    EXPECT_EQ(t1, tw::clock::tick_start_us(tw::clock::tick_count(t0) + 18 * seconds)) << seconds;
  }
}

TEST(Timing, TonesBackToBackReturnWhileTheirToneSounds) {
  tw::start_in_process_console(tw::console_kind::screen, {}, "", nullptr);
  const int64_t t0 = tw::clock::console_now_us();
  tw::play_tone(440, 5);  // the first returns at once
  EXPECT_EQ(tw::clock::console_now_us(), t0);
  tw::play_tone(880, 2.5f);  // the second when the first has ended
  EXPECT_EQ(tw::clock::console_now_us(), t0 + ticks_us(5));
  tw::play_tone(0, 1);  // silence counts as a tone
  EXPECT_EQ(tw::clock::console_now_us(), t0 + ticks_us(5) + int64_t(2.5 * tw::clock::tick_seconds * 1e6 + 0.5));
  // The bell waits for the tone before it.
  const int64_t before_bell = tw::clock::console_now_us();
  tw::write_text("\a");
  EXPECT_EQ(tw::clock::console_now_us(), before_bell + ticks_us(1));
  // A tone of no length stops the one in progress: what follows does not wait.
  tw::play_tone(440, 10);
  tw::play_tone(440, 0);
  const int64_t stopped = tw::clock::console_now_us();
  tw::play_tone(440, 1);
  EXPECT_EQ(tw::clock::console_now_us(), stopped);
}

}  // namespace
