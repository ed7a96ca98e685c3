#include "clock.h"

#include "internal.h"

namespace tw::clock {

int64_t now_us() { return detail::system_platform().now_us(); }

int64_t console_now_us() { return detail::sys().now_us(); }

// A tick is 65536 / 1193182 s; counting in integer arithmetic keeps tick edges exact.
int64_t tick_count(int64_t at_us) {
  return static_cast<int64_t>((static_cast<__int128>(at_us) * 1193182) / (int64_t(65536) * 1'000'000));
}

int64_t tick_start_us(int64_t tick) {
  // The first microsecond at or after the tick's start.
  const __int128 num = static_cast<__int128>(tick) * 65536 * 1'000'000;
  return static_cast<int64_t>((num + 1193182 - 1) / 1193182);
}

}  // namespace tw::clock
