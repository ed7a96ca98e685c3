// The system's monotonic clock in microseconds: the one scale every time in the console uses.
#pragma once

#include <windows.h>

#include <cstdint>

namespace tw::windows_platform {

inline int64_t monotonic_us() {
  static const int64_t frequency = [] {
    LARGE_INTEGER f{};
    QueryPerformanceFrequency(&f);
    return int64_t(f.QuadPart);
  }();
  LARGE_INTEGER t{};
  QueryPerformanceCounter(&t);
  return int64_t((static_cast<__int128>(t.QuadPart) * 1'000'000) / frequency);
}

}  // namespace tw::windows_platform
