// The speaker on Windows: the tone timeline (core/tone_timeline.h) fed by a thread of its own to
// the default wave output (waveOut) or to a WAV file. TIDEWIRE_SPEAKER: unset or "auto" (the
// default wave output, or silence where there is none), "none", "wav:PATH".
#include "speaker.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "files.h"
#include "monotonic.h"
#include "tone_timeline.h"
#include "waveout_output.h"

namespace tw {
namespace {

using windows_platform::monotonic_us;

// A 16-bit mono PCM WAV file. The RIFF and data sizes are brought up to date after every write,
// so the file is complete and readable at any moment, also when the program is killed.
class wav_output final : public sample_output {
 public:
  explicit wav_output(const std::string& path)
      : file_(_wfopen(files::wide_name(path).c_str(), L"wb")) {
    if (file_ == nullptr || !write_header()) {
      error_ = std::strerror(errno ? errno : EIO);
      if (file_ != nullptr) std::fclose(file_);
      file_ = nullptr;
    }
  }
  ~wav_output() override { finish(); }

  bool open() override { return file_ != nullptr; }
  const std::string& error() const { return error_; }

  int64_t write(const int16_t* samples, int64_t n) override {
    if (file_ == nullptr) return -1;
    std::string bytes(size_t(n) * 2, '\0');
    for (int64_t i = 0; i < n; ++i) {
      const auto v = uint16_t(samples[i]);
      bytes[size_t(2 * i)] = char(v & 0xFF);
      bytes[size_t(2 * i + 1)] = char(v >> 8);
    }
    std::fseek(file_, 0, SEEK_END);
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
      trouble_ = "TIDEWIRE_SPEAKER: the WAV file could not grow; it ends early.";
      return -1;
    }
    data_bytes_ += uint32_t(bytes.size());
    write_header();
    return n;
  }
  void finish() override {
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
  }
  std::string trouble() const override { return trouble_; }

 private:
  static void put16(unsigned char* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
  }
  static void put32(unsigned char* p, uint32_t v) {
    put16(p, v & 0xFFFF);
    put16(p + 2, v >> 16);
  }
  bool write_header() {
    unsigned char h[44];
    std::memcpy(h, "RIFF", 4);
    put32(h + 4, 36 + data_bytes_);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put32(h + 16, 16);
    put16(h + 20, 1);
    put16(h + 22, 1);
    put32(h + 24, speaker_rate);
    put32(h + 28, speaker_rate * 2);
    put16(h + 32, 2);
    put16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    put32(h + 40, data_bytes_);
    std::fseek(file_, 0, SEEK_SET);
    const bool ok = std::fwrite(h, 1, sizeof h, file_) == sizeof h;
    return std::fflush(file_) == 0 && ok;
  }
  std::FILE* file_;
  std::string error_, trouble_;
  uint32_t data_bytes_ = 0;
};

// The default wave output, kept fed in short blocks.
class waveout_sample_output final : public sample_output {
 public:
  bool open() override { return device_.open(); }
  int64_t write(const int16_t* samples, int64_t n) override { return device_.write(samples, n); }
  int64_t delay_us() override { return device_.delay_us(); }
  void finish() override { device_.finish(); }

 private:
  windows_sound::waveout_output device_;
};

class rendering_speaker final : public speaker {
  using event = tone_timeline::event;

 public:
  rendering_speaker(std::unique_ptr<sample_output> out, pacing p)
      : out_(std::move(out)), wake_us_(p.wake_us), timeline_(*out_, p) {
    thread_ = std::thread([this] { run(); });
  }
  ~rendering_speaker() override { close(); }

  void sound(int64_t start_us, int frequency, int64_t duration_us) override {
    post({false, start_us, frequency, std::max<int64_t>(duration_us, 0), monotonic_us()});
  }
  void stop(int64_t at_us) override { post({true, at_us, 0, 0, monotonic_us()}); }

  void close() override {
    {
      std::lock_guard lock(mutex_);
      if (!closing_) {
        closing_ = true;
        close_at_ = monotonic_us();
      }
    }
    wake_.notify_one();
    std::lock_guard join_lock(join_mutex_);
    if (thread_.joinable()) thread_.join();
  }

  std::optional<onset> last_onset() const override {
    std::lock_guard lock(mutex_);
    return onset_;
  }

  std::string trouble() const override {
    std::lock_guard join_lock(join_mutex_);
    return thread_.joinable() ? std::string() : out_->trouble();
  }

 private:
  void post(const event& e) {
    {
      std::lock_guard lock(mutex_);
      if (closing_) return;
      events_.push_back(e);
    }
    wake_.notify_one();
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      while (!events_.empty()) {
        const event e = events_.front();
        events_.pop_front();
        lock.unlock();
        if (e.is_stop)
          timeline_.take_stop(e.start_us);
        else
          timeline_.take_tone(e, monotonic_us());
        lock.lock();
      }
      if (closing_) break;
      lock.unlock();
      const bool busy = produce(false);
      lock.lock();
      if (!events_.empty() || closing_) continue;
      if (busy)
        wake_.wait_for(lock, std::chrono::microseconds(wake_us_));
      else
        wake_.wait(lock);
    }
    const int64_t close_at = close_at_;
    lock.unlock();
    // What was scheduled up to the close sounds; the rest is cut.
    timeline_.take_stop(close_at);
    const int64_t give_up = monotonic_us() + 100000;
    while (produce(true) && monotonic_us() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    out_->finish();
  }

  bool produce(bool final) {
    const bool more = timeline_.produce(monotonic_us(), final);
    if (auto o = timeline_.take_onset()) {
      std::lock_guard lock(mutex_);
      onset_ = o;
    }
    return more;
  }

  std::unique_ptr<sample_output> out_;
  const int64_t wake_us_;
  tone_timeline timeline_;  // the thread's own

  mutable std::mutex mutex_;  // guards events_, closing_, close_at_, onset_
  std::condition_variable wake_;
  std::deque<event> events_;
  bool closing_ = false;
  int64_t close_at_ = 0;
  std::optional<onset> onset_;
  mutable std::mutex join_mutex_;
  std::thread thread_;
};

// Silence: takes the calls and does nothing (the console keeps the timing).
class silent_speaker final : public speaker {
 public:
  void sound(int64_t, int, int64_t) override {}
  void stop(int64_t) override {}
  void close() override {}
};

std::unique_ptr<speaker> make_rendering_speaker(std::string_view s, std::string& problem) {
  if (s.empty() || s == "auto")
    return std::make_unique<rendering_speaker>(std::make_unique<waveout_sample_output>(),
                                               device_pacing);
  if (s.starts_with("wav:") && s.size() > 4) {
    const std::string path(s.substr(4));
    auto file = std::make_unique<wav_output>(path);
    if (!file->open()) {
      problem = "TIDEWIRE_SPEAKER: cannot write " + path + ": " + file->error() +
                "; the tones were silent.";
      return std::make_unique<silent_speaker>();
    }
    return std::make_unique<rendering_speaker>(std::move(file), file_pacing);
  }
  if (s != "none")
    problem = "TIDEWIRE_SPEAKER: \"" + std::string(s) +
              "\" is not auto, none or wav:PATH; the tones were silent.";
  return std::make_unique<silent_speaker>();
}

}  // namespace

std::unique_ptr<speaker> make_speaker(const char* setting, std::string* problem) {
  std::string ignored;
  std::string& why = problem ? *problem : ignored;
  why.clear();
  try {
    return make_rendering_speaker(setting ? setting : "", why);
  } catch (const std::exception&) {
    // No thread or no memory for one: the program goes on in silence.
    return std::make_unique<silent_speaker>();
  }
}

}  // namespace tw
