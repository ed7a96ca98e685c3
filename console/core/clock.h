// The PC clock: 18.2 ticks a second (65536 / 1193182 s each), on a monotonic clock.
#pragma once

#include <cstdint>

namespace tw::clock {

constexpr double tick_seconds = 65536.0 / 1193182.0;

// Microseconds on the system's monotonic clock (the scale speaker times are given on).
int64_t now_us();

// Microseconds on the clock the console runs on: the system's, or, under a console started
// in-process, one that moves only when the program waits (a pause or a tone moves it to its end
// at once). Timing that a test should check without sleeping reads this one.
int64_t console_now_us();

// The tick count: whole ticks since an arbitrary start.
int64_t tick_count(int64_t at_us);

// The first microsecond of tick number tick.
int64_t tick_start_us(int64_t tick);

}  // namespace tw::clock
