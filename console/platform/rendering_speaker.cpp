// The speaker: a thread of its own turns the console's tone schedule into samples and hands them
// to a WAV file or the platform's sound device; or a silent stand-in that keeps the same calls.
//
// Every output that renders samples follows one timeline: sample k belongs to the moment
// origin + k / rate on the monotonic clock. The thread produces samples a little ahead of that
// clock (a device) or a little behind it (a file), so the callers never wait for the output.
#include "rendering_speaker.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tw::speaker_parts {
namespace {

constexpr int rate = speaker_rate;

// A 16-bit mono PCM WAV file. The RIFF and data sizes are brought up to date after every write,
// so the file is complete and readable at any moment, also when the program is killed.
class wav_output final : public sample_output {
 public:
  wav_output(const std::string& path, const speaker_platform& p) : path_(path) {
    file_ = p.create_file(path, error_);
    if (file_ && !write_header()) {
      error_ = failure_;
      file_.reset();
    }
  }
  ~wav_output() override { finish(); }

  bool open() override { return file_ != nullptr; }
  // Why the file could not be made, or empty.
  const std::string& error() const { return error_; }

  int64_t write(const int16_t* samples, int64_t n) override {
    if (!file_) return -1;
    // The sizes are 32-bit: a file that reaches 4 GiB keeps what it has and takes no more.
    const int64_t room = (int64_t(0xFFFFFFFF) - 36 - data_bytes_) / 2;
    const int64_t taken = std::min(n, room);
    if (taken <= 0) return n;
    std::vector<unsigned char> bytes(size_t(taken) * 2);
    for (int64_t i = 0; i < taken; ++i) {
      const auto v = static_cast<uint16_t>(samples[i]);
      bytes[size_t(i) * 2] = static_cast<unsigned char>(v & 0xFF);
      bytes[size_t(i) * 2 + 1] = static_cast<unsigned char>(v >> 8);
    }
    // A write that fails (a full disk, the file-size limit) ends the file where it stands: its
    // header still describes the samples it holds.
    if (!write_at(bytes.data(), bytes.size(), 44 + data_bytes_)) return -1;
    data_bytes_ += taken * 2;
    unsigned char size[4];
    put32(size, uint32_t(36 + data_bytes_));
    if (!write_at(size, 4, 4)) return -1;
    put32(size, uint32_t(data_bytes_));
    if (!write_at(size, 4, 40)) return -1;
    return n;
  }

  std::string trouble() const override {
    if (failure_.empty() || !error_.empty()) return {};
    return "TIDEWIRE_SPEAKER: cannot write " + path_ + ": " + failure_ +
           "; the WAV file was cut short and the rest of the tones were silent.";
  }

  void finish() override { file_.reset(); }

 private:
  static void put16(unsigned char* p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v & 0xFF);
    p[1] = static_cast<unsigned char>(v >> 8);
  }
  static void put32(unsigned char* p, uint32_t v) {
    put16(p, uint16_t(v & 0xFFFF));
    put16(p + 2, uint16_t(v >> 16));
  }

  bool write_header() {
    unsigned char h[44];
    std::memcpy(h, "RIFF", 4);
    put32(h + 4, 36);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put32(h + 16, 16);
    put16(h + 20, 1);  // PCM
    put16(h + 22, 1);  // mono
    put32(h + 24, rate);
    put32(h + 28, rate * 2);
    put16(h + 32, 2);
    put16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    put32(h + 40, 0);
    return write_at(h, sizeof h, 0);
  }

  // The first failure's words are kept; the file takes nothing after it.
  bool write_at(const unsigned char* p, size_t n, int64_t offset) {
    std::string reason;
    if (file_->write_at(p, n, offset, reason)) return true;
    if (failure_.empty()) failure_ = reason.empty() ? "Input/output error" : reason;
    file_.reset();
    return false;
  }

  std::string path_;
  std::unique_ptr<wav_file> file_;
  int64_t data_bytes_ = 0;
  std::string error_;
  std::string failure_;
};

// ---- The rendering thread ----------------------------------------------------------------------

class rendering_speaker final : public speaker {
  using event = tone_timeline::event;

 public:
  rendering_speaker(std::unique_ptr<sample_output> out, pacing p, const speaker_platform& platform)
      : now_us_(platform.now_us), out_(std::move(out)), wake_us_(p.wake_us), timeline_(*out_, p) {
    const auto start = [this] { thread_ = std::thread([this] { run(); }); };
    if (platform.around_start)
      platform.around_start(start);
    else
      start();
  }
  ~rendering_speaker() override { close(); }

  void sound(int64_t start_us, int frequency, int64_t duration_us) override {
    post({false, start_us, frequency, std::max<int64_t>(duration_us, 0), now_us_()});
  }

  void stop(int64_t at_us) override { post({true, at_us, 0, 0, now_us_()}); }

  void close() override {
    {
      std::lock_guard lock(mutex_);
      if (!closing_) {
        closing_ = true;
        close_at_ = now_us_();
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
          timeline_.take_tone(e, now_us_());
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
    const int64_t give_up = now_us_() + 100000;
    while (produce(true) && now_us_() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    out_->finish();
  }

  // Produces what is due now, and keeps the latest onset for last_onset().
  bool produce(bool final) {
    const bool more = timeline_.produce(now_us_(), final);
    if (auto o = timeline_.take_onset()) {
      std::lock_guard lock(mutex_);
      onset_ = o;
    }
    return more;
  }

  int64_t (*const now_us_)();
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

// The speaker that a setting names.
std::unique_ptr<speaker> make_rendering_speaker(std::string_view s, std::string& problem,
                                                const speaker_platform& p) {
  if (s.empty() || s == "auto")
    return std::make_unique<rendering_speaker>(p.device(std::string()), device_pacing, p);
  const std::string scheme = p.device_scheme ? std::string(p.device_scheme) + ":" : std::string();
  if (!scheme.empty() && s.starts_with(scheme))
    return std::make_unique<rendering_speaker>(p.device(std::string(s.substr(scheme.size()))),
                                               device_pacing, p);
  if (s.starts_with("wav:") && s.size() > 4) {
    const std::string path(s.substr(4));
    auto file = std::make_unique<wav_output>(path, p);
    if (!file->open()) {
      problem = "TIDEWIRE_SPEAKER: cannot write " + path + ": " + file->error() +
                "; the tones were silent.";
      return std::make_unique<silent_speaker>();
    }
    return std::make_unique<rendering_speaker>(std::move(file), file_pacing, p);
  }
  if (s != "none") {
    const std::string named = scheme.empty() ? "auto, none or wav:PATH"
                                             : "auto, none, wav:PATH or " + scheme + "DEVICE";
    problem = "TIDEWIRE_SPEAKER: \"" + std::string(s) + "\" is not " + named +
              "; the tones were silent.";
  }
  return std::make_unique<silent_speaker>();
}

}  // namespace

std::unique_ptr<speaker> make_speaker(const char* setting, std::string* problem,
                                      const speaker_platform& p) {
  std::string ignored;
  std::string& why = problem ? *problem : ignored;
  why.clear();
  try {
    return make_rendering_speaker(setting ? setting : "", why, p);
  } catch (const std::exception&) {
    // No thread or no memory for one: the program goes on in silence.
    return std::make_unique<silent_speaker>();
  }
}

}  // namespace tw::speaker_parts
