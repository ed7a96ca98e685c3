// The default wave output of Windows (waveOut), as a queue of short blocks that is kept fed, so
// that tones back to back play without a gap. Self-contained: the speaker hands it 16-bit mono
// samples at speaker_rate and asks how many it can take without waiting.
#pragma once

#include <windows.h>
#include <mmsystem.h>

#include <cstdint>
#include <vector>

namespace tw::windows_sound {

class waveout_output {
 public:
  waveout_output() = default;
  ~waveout_output() { finish(); }
  waveout_output(const waveout_output&) = delete;
  waveout_output& operator=(const waveout_output&) = delete;

  // Opens the default device; false when there is none (the tones are then silent).
  bool open();
  // How many samples write() takes now without waiting.
  int64_t room();
  // Hands over up to n samples; the number taken, or -1 when the device has failed.
  int64_t write(const int16_t* samples, int64_t n);
  // How long a sample handed over now waits before it sounds.
  int64_t delay_us();
  // Lets what was handed over sound (at most a moment) and closes the device.
  void finish();

  static constexpr int block_samples = 240;  // 5 ms
  static constexpr int block_count = 32;

 private:
  struct block {
    WAVEHDR header{};
    std::vector<int16_t> samples;
    bool queued = false;
  };
  void collect_done();

  HWAVEOUT device_ = nullptr;
  block blocks_[block_count];
  int next_ = 0;     // the block written next
  int queued_ = 0;   // blocks with the device
};

}  // namespace tw::windows_sound
