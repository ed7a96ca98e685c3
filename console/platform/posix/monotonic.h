// The system's monotonic clock, for the platform's own timing (waits, the speaker's thread).
#pragma once

#include <time.h>

#include <cstdint>

namespace tw::posix {

inline int64_t monotonic_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

}  // namespace tw::posix
