/*
 * Plays 16-bit mono samples through waveOut from a ring of reusable blocks. No callback is
 * registered, so room(), write(), delay_us() and finish() first poll the headers through
 * collect_done() to learn which blocks have played. write() then fills blocks in ring order from
 * next_, and queued_ tracks how many the device holds.
 */
#include "waveout_output.h"

#include <algorithm>
#include <cstring>

#include "speaker.h"

namespace tw::windows_sound {

bool waveout_output::open() {
  WAVEFORMATEX format{};
  format.wFormatTag = WAVE_FORMAT_PCM;
  format.nChannels = 1;
  format.nSamplesPerSec = speaker_rate;
  format.wBitsPerSample = 16;
  format.nBlockAlign = 2;
  format.nAvgBytesPerSec = speaker_rate * 2;
  if (waveOutOpen(&device_, WAVE_MAPPER, &format, 0, 0, CALLBACK_NULL) != MMSYSERR_NOERROR) {
    device_ = nullptr;
    return false;
  }
  for (block& b : blocks_) {
    b.samples.assign(block_samples, 0);
    b.header = WAVEHDR{};
    // The header keeps this raw pointer, so samples must not be resized while the device is open.
    b.header.lpData = reinterpret_cast<LPSTR>(b.samples.data());
    b.header.dwBufferLength = block_samples * sizeof(int16_t);
    if (waveOutPrepareHeader(device_, &b.header, sizeof b.header) != MMSYSERR_NOERROR) {
      finish();
      return false;
    }
  }
  return true;
}

void waveout_output::collect_done() {
  for (block& b : blocks_) {
    // WHDR_DONE stays set until the block is reused; testing queued as well keeps a block from
    // being counted off twice.
    if (b.queued && (b.header.dwFlags & WHDR_DONE)) {
      b.queued = false;
      --queued_;
    }
  }
}

int64_t waveout_output::room() {
  if (device_ == nullptr) return 0;
  collect_done();
  // With 30 blocks queued, 2 * 240 = 480 samples fit.
  return int64_t(block_count - queued_) * block_samples;
}

int64_t waveout_output::write(const int16_t* samples, int64_t n) {
  if (device_ == nullptr) return -1;
  collect_done();
  int64_t taken = 0;
  // Whole blocks only: the caller renders what room() said, a multiple of the block.
  while (n - taken >= block_samples && !blocks_[next_].queued) {
    block& b = blocks_[next_];
    std::memcpy(b.samples.data(), samples + taken, block_samples * sizeof(int16_t));
    // Only the done bit is cleared: waveOutWrite needs WHDR_PREPARED kept.
    b.header.dwFlags &= ~DWORD(WHDR_DONE);
    if (waveOutWrite(device_, &b.header, sizeof b.header) != MMSYSERR_NOERROR) return -1;
    b.queued = true;
    ++queued_;
    next_ = (next_ + 1) % block_count;
    taken += block_samples;
  }
  return taken;
}

int64_t waveout_output::delay_us() {
  if (device_ == nullptr) return 0;
  collect_done();
  // Widened first, since a full queue gives 7,680,000,000 before the division, too much for 32
  // bits.
  return int64_t(queued_) * block_samples * 1'000'000 / speaker_rate;
}

void waveout_output::finish() {
  if (device_ == nullptr) return;
  // What is queued is at most block_count blocks: let it sound, then release the device.
  for (int waited = 0; waited < 400; ++waited) {
    collect_done();
    if (queued_ == 0) break;
    Sleep(1);
  }
  // Hands back blocks still pending after the wait, because a queued header cannot be unprepared.
  waveOutReset(device_);
  for (block& b : blocks_) waveOutUnprepareHeader(device_, &b.header, sizeof b.header);
  waveOutClose(device_);
  device_ = nullptr;
  queued_ = 0;
}

}  // namespace tw::windows_sound
