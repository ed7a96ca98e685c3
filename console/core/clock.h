// The PC clock: 18.2 ticks a second (65536 / 1193182 s each), on a monotonic clock.
#pragma once

#include <cstdint>

namespace tw::clock {

constexpr double tick_seconds = 65536.0 / 1193182.0;

// Microseconds on the monotonic clock.
int64_t now_us();

// The tick count: whole ticks since an arbitrary start.
int64_t tick_count(int64_t at_us);

// The first microsecond of tick number tick.
int64_t tick_start_us(int64_t tick);

}  // namespace tw::clock
