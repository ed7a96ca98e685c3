// The speaker on Windows: the tones rendered by a thread of their own into the default wave
// output, or into a WAV file. TIDEWIRE_SPEAKER: unset or "auto" (the default wave output, or
// silence where there is none), "none", "wav:PATH".
#include "speaker.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <numbers>
#include <string>
#include <string_view>
#include <thread>

#include "clock.h"
#include "waveout_output.h"

namespace tw {
namespace {

constexpr int rate = speaker_rate;
constexpr double amplitude = 0.25 * 32767;  // about -12 dBFS
constexpr int ramp_samples = rate / 1000;   // 1 ms fade where a tone meets silence
constexpr double top_hz = 20000;            // no harmonic at or above this

int64_t to_samples(int64_t us) { return (us * rate + 500000) / 1000000; }

bool audible(int hz) { return hz > 0 && hz <= top_hz; }

// A band-limited square wave (its odd harmonics below top_hz); the phase carries on across a
// change of frequency, so tones back to back join without a break in the wave.
class square_wave {
 public:
  void set_frequency(int hz) {
    if (hz == hz_) return;
    hz_ = hz;
    weights_.clear();
    if (!audible(hz)) return;
    for (int k = 1; double(k) * hz < top_hz; k += 2)
      weights_.push_back(amplitude * 4 / std::numbers::pi / k);
  }
  double next() {
    double v = 0;
    for (size_t i = 0; i < weights_.size(); ++i)
      v += weights_[i] * std::sin(2 * std::numbers::pi * double(2 * i + 1) * phase_);
    phase_ = std::fmod(phase_ + double(hz_) / rate, 1.0);
    return v;
  }
  void reset_phase() { phase_ = 0; }

 private:
  int hz_ = -1;
  double phase_ = 0;
  std::vector<double> weights_;
};

// A 16-bit mono PCM WAV file; the sizes in its header are brought up to date after each write,
// so the file is whole at any moment.
class wav_file {
 public:
  explicit wav_file(const std::string& path) : file_(std::fopen(path.c_str(), "wb")) {
    if (file_ == nullptr) error_ = std::strerror(errno);
    else write_header();
  }
  ~wav_file() {
    if (file_ != nullptr) std::fclose(file_);
  }
  bool is_open() const { return file_ != nullptr; }
  const std::string& error() const { return error_; }
  void write(const int16_t* samples, int64_t n) {
    if (file_ == nullptr || n <= 0) return;
    unsigned char bytes[2];
    std::fseek(file_, 0, SEEK_END);
    for (int64_t i = 0; i < n; ++i) {
      const auto v = uint16_t(samples[i]);
      bytes[0] = uint8_t(v & 0xFF);
      bytes[1] = uint8_t(v >> 8);
      std::fwrite(bytes, 1, 2, file_);
    }
    data_bytes_ += uint32_t(n * 2);
    write_header();
  }

 private:
  static void put16(unsigned char* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
  }
  static void put32(unsigned char* p, uint32_t v) {
    put16(p, v & 0xFFFF);
    put16(p + 2, v >> 16);
  }
  void write_header() {
    unsigned char h[44];
    std::memcpy(h, "RIFF", 4);
    put32(h + 4, 36 + data_bytes_);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put32(h + 16, 16);
    put16(h + 20, 1);
    put16(h + 22, 1);
    put32(h + 24, rate);
    put32(h + 28, rate * 2);
    put16(h + 32, 2);
    put16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    put32(h + 40, data_bytes_);
    std::fseek(file_, 0, SEEK_SET);
    std::fwrite(h, 1, sizeof h, file_);
    std::fflush(file_);
  }
  std::FILE* file_;
  std::string error_;
  uint32_t data_bytes_ = 0;
};

struct tone {
  int64_t start_us, end_us;
  int hz;
};

// Renders the schedule of tones on a thread of its own. A file gets samples 30 ms behind the
// clock (a stop that comes a little late still cuts where it was asked to) and every silence
// between the first tone and the last; the device gets each tone 25 ms after its start and is
// kept fed with silence after the last until 0.4 s have passed.
class rendering_speaker final : public speaker {
 public:
  explicit rendering_speaker(std::unique_ptr<wav_file> file) : file_(std::move(file)) { start(); }
  rendering_speaker() : device_(std::make_unique<windows_sound::waveout_output>()) { start(); }
  ~rendering_speaker() override { close(); }

  void sound(int64_t start_us, int frequency, int64_t duration_us) override {
    if (duration_us <= 0) return;
    std::lock_guard lock(mutex_);
    tones_.push_back({start_us, start_us + duration_us, frequency});
    last_end_us_ = start_us + duration_us;
    wake_.notify_one();
  }
  void stop(int64_t at_us) override {
    std::lock_guard lock(mutex_);
    while (!tones_.empty() && tones_.back().start_us >= at_us) tones_.pop_back();
    if (!tones_.empty() && tones_.back().end_us > at_us) tones_.back().end_us = at_us;
    last_end_us_ = std::min(last_end_us_, at_us);
    wake_.notify_one();
  }
  void close() override {
    {
      std::lock_guard lock(mutex_);
      if (closing_) return;
      closing_ = true;
      wake_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
    if (device_) device_->finish();
  }

 private:
  static constexpr int64_t file_behind_us = 30000, device_place_us = 25000,
                           device_ahead_us = 15000, device_idle_us = 400000;

  void start() { thread_ = std::thread([this] { run(); }); }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (closing_) {
        // A file gets every tone to its end; a device what is due now.
        produce(lock, file_ ? INT64_MAX / 4 : clock::now_us() + device_ahead_us, true);
        return;
      }
      if (tones_.empty() && !running_) {
        wake_.wait(lock);
        continue;
      }
      const int64_t now = clock::now_us();
      produce(lock, file_ ? now - file_behind_us : now + device_ahead_us, false);
      wake_.wait_for(lock, std::chrono::milliseconds(5));
    }
  }

  // The sample a time belongs to, from the run's origin.
  int64_t sample_at(int64_t us) const { return to_samples(us - origin_us_); }

  // Renders samples up to the time until_us (output time) with the tones known.
  void produce(std::unique_lock<std::mutex>& lock, int64_t until_us, bool final) {
    if (!running_) {
      if (tones_.empty()) return;
      if (device_ && !device_failed_ && !device_opened_) {
        device_opened_ = true;
        device_failed_ = !device_->open();
      }
      if (device_ && device_failed_) {
        tones_.clear();
        return;
      }
      running_ = true;
      // A file's sample 0 is the first tone's start; a device's run begins at the first tone of
      // the run, placed a little later so that it sounds whole.
      if (!file_ || !origin_set_) {
        origin_us_ = tones_.front().start_us + (device_ ? device_place_us : 0);
        origin_set_ = true;
        written_ = 0;
        previous_end_ = -1;
      }
    }
    const int64_t offset = device_ ? device_place_us : 0;
    int64_t target = sample_at(until_us);
    // A file ends with the last tone: the silence after it is not written.
    if (file_) target = std::min(final ? INT64_MAX : target, sample_at(last_end_us_));
    if (final && device_ && !tones_.empty()) target = sample_at(tones_.back().end_us + offset);
    if (device_) {
      const int64_t room = device_->room();
      target = std::min(target, written_ + room - room % windows_sound::waveout_output::block_samples);
      target = written_ + (target - written_) / windows_sound::waveout_output::block_samples *
                              windows_sound::waveout_output::block_samples;
    }
    if (target <= written_) {
      end_run_if_idle(until_us);
      return;
    }
    std::vector<int16_t> block(size_t(target - written_), 0);
    for (int64_t s = written_; s < target; ++s) {
      double v = 0;
      // Tones that ended before this sample are done with.
      while (!tones_.empty() && sample_at(tones_.front().end_us + offset) <= s) {
        previous_end_ = sample_at(tones_.front().end_us + offset);
        tones_.pop_front();
      }
      if (!tones_.empty()) {
        const tone& t = tones_.front();
        const int64_t first = sample_at(t.start_us + offset), last = sample_at(t.end_us + offset);
        if (s >= first && audible(t.hz)) {
          wave_.set_frequency(t.hz);
          if (s == first && previous_end_ != first) wave_.reset_phase();
          double gain = 1;
          if (previous_end_ != first && s - first < ramp_samples)
            gain = double(s - first) / ramp_samples;
          const bool followed = tones_.size() > 1 && tones_[1].start_us == t.end_us;
          if (!followed && last - s <= ramp_samples) gain = std::min(gain, double(last - s) / ramp_samples);
          v = wave_.next() * gain;
        }
      }
      block[size_t(s - written_)] = int16_t(std::clamp(v, -32767.0, 32767.0));
    }
    std::vector<int16_t> out = std::move(block);
    const int64_t n = int64_t(out.size());
    written_ = target;
    lock.unlock();
    if (file_) file_->write(out.data(), n);
    if (device_ && device_->write(out.data(), n) < 0) device_failed_ = true;
    lock.lock();
    end_run_if_idle(until_us);
  }

  // A device's run ends when no tone has sounded for a while; the next tone begins a new one.
  void end_run_if_idle(int64_t until_us) {
    if (device_ && tones_.empty() && until_us > last_end_us_ + device_place_us + device_idle_us)
      running_ = false;
  }

  std::unique_ptr<wav_file> file_;
  std::unique_ptr<windows_sound::waveout_output> device_;
  bool device_opened_ = false, device_failed_ = false;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<tone> tones_;
  bool closing_ = false, running_ = false, origin_set_ = false;
  int64_t origin_us_ = 0, written_ = 0, previous_end_ = -1, last_end_us_ = 0;
  square_wave wave_;
  std::thread thread_;
};

class silent_speaker final : public speaker {
 public:
  void sound(int64_t, int, int64_t) override {}
  void stop(int64_t) override {}
  void close() override {}
};

}  // namespace

std::unique_ptr<speaker> make_speaker(const char* setting, std::string* problem) {
  std::string ignored;
  std::string& why = problem ? *problem : ignored;
  why.clear();
  const std::string_view s = setting ? setting : "";
  try {
    if (s.empty() || s == "auto") return std::make_unique<rendering_speaker>();
    if (s.starts_with("wav:") && s.size() > 4) {
      const std::string path(s.substr(4));
      auto file = std::make_unique<wav_file>(path);
      if (!file->is_open()) {
        why = "TIDEWIRE_SPEAKER: cannot write " + path + ": " + file->error() +
              "; the tones were silent.";
        return std::make_unique<silent_speaker>();
      }
      return std::make_unique<rendering_speaker>(std::move(file));
    }
    if (s != "none")
      why = "TIDEWIRE_SPEAKER: \"" + std::string(s) +
            "\" is not auto, none or wav:PATH; the tones were silent.";
    return std::make_unique<silent_speaker>();
  } catch (const std::exception&) {
    return std::make_unique<silent_speaker>();
  }
}

}  // namespace tw
