// The speaker: a thread of its own turns the console's tone schedule into samples and hands them
// to a WAV file or an ALSA device; or a silent stand-in that keeps the same calls.
//
// Every output that renders samples follows one timeline: sample k belongs to the moment
// origin + k / rate on the monotonic clock. The thread produces samples a little ahead of that
// clock (a device) or a little behind it (a file), so the callers never wait for the output.
#include "speaker.h"

#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <numbers>
#include <string_view>
#include <thread>
#include <vector>

#include "monotonic.h"
#include "tone_timeline.h"

namespace tw {
namespace {

constexpr int rate = speaker_rate;

// ---- Outputs -----------------------------------------------------------------------------------

// A 16-bit mono PCM WAV file. The RIFF and data sizes are brought up to date after every write,
// so the file is complete and readable at any moment, also when the program is killed.
class wav_output final : public sample_output {
 public:
  explicit wav_output(const std::string& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ >= 0 && !write_header()) {
      const int error = errno ? errno : EIO;
      ::close(fd_);
      fd_ = -1;
      errno = error;
    }
    if (fd_ < 0) error_ = std::strerror(errno);
  }
  ~wav_output() override { finish(); }

  bool open() override { return fd_ >= 0; }
  // Why the file could not be made, or empty.
  const std::string& error() const { return error_; }

  int64_t write(const int16_t* samples, int64_t n) override {
    if (fd_ < 0) return -1;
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
    if (!write_at(bytes.data(), bytes.size(), 44 + data_bytes_)) return failed();
    data_bytes_ += taken * 2;
    unsigned char size[4];
    put32(size, uint32_t(36 + data_bytes_));
    if (!write_at(size, 4, 4)) return failed();
    put32(size, uint32_t(data_bytes_));
    if (!write_at(size, 4, 40)) return failed();
    return n;
  }

  std::string trouble() const override {
    if (failure_.empty()) return {};
    return "TIDEWIRE_SPEAKER: cannot write " + path_ + ": " + failure_ +
           "; the WAV file was cut short and the rest of the tones were silent.";
  }

  void finish() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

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

  bool write_at(const unsigned char* p, size_t n, int64_t offset) {
    while (n > 0) {
      const ssize_t r = ::pwrite(fd_, p, n, offset);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      p += r;
      n -= size_t(r);
      offset += r;
    }
    return true;
  }

  int64_t failed() {
    if (failure_.empty()) failure_ = std::strerror(errno ? errno : EIO);
    return -1;
  }

  std::string path_;
  int fd_ = -1;
  int64_t data_bytes_ = 0;
  std::string error_;
  std::string failure_;
};

void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}

// The ALSA library is loaded when the first tone is due, not when a program starts: a program
// that plays no tone (or plays to a file) never maps it, and a machine without it is silent.
#define TW_ALSA_FUNCTIONS(X)                                                                      \
  X(snd_lib_error_set_handler) X(snd_pcm_open) X(snd_pcm_close) X(snd_pcm_state)                 \
  X(snd_pcm_prepare) X(snd_pcm_writei) X(snd_pcm_recover) X(snd_pcm_delay) X(snd_pcm_drop)       \
  X(snd_pcm_hw_params_sizeof) X(snd_pcm_hw_params_any) X(snd_pcm_hw_params_set_access)           \
  X(snd_pcm_hw_params_set_format) X(snd_pcm_hw_params_set_channels)                              \
  X(snd_pcm_hw_params_set_rate_resample) X(snd_pcm_hw_params_set_rate)                           \
  X(snd_pcm_hw_params_set_buffer_time_near) X(snd_pcm_hw_params_set_period_time_near)            \
  X(snd_pcm_hw_params) X(snd_pcm_hw_params_get_period_size) X(snd_pcm_hw_params_get_buffer_size) \
  X(snd_pcm_sw_params_sizeof) X(snd_pcm_sw_params_current)                                       \
  X(snd_pcm_sw_params_set_start_threshold) X(snd_pcm_sw_params_set_avail_min) X(snd_pcm_sw_params)

struct alsa_library {
#define TW_ALSA_POINTER(name) decltype(&::name) name = nullptr;
  TW_ALSA_FUNCTIONS(TW_ALSA_POINTER)
#undef TW_ALSA_POINTER
};

// The library's functions, or nullptr when it cannot be loaded whole. Loaded once; never
// unloaded, as ALSA's own plugins may still be mapped by it.
const alsa_library* alsa() {
  static const alsa_library* const loaded = []() -> const alsa_library* {
    void* handle = ::dlopen("libasound.so.2", RTLD_NOW | RTLD_LOCAL);
    if (!handle) return nullptr;
    static alsa_library lib;
    bool whole = true;
#define TW_ALSA_LOAD(name)                                                   \
  lib.name = reinterpret_cast<decltype(lib.name)>(::dlsym(handle, #name)); \
  whole = whole && lib.name != nullptr;
    TW_ALSA_FUNCTIONS(TW_ALSA_LOAD)
#undef TW_ALSA_LOAD
    if (!whole) return nullptr;
    // The program's screen is the terminal: ALSA must not print its complaints on it.
    lib.snd_lib_error_set_handler(quiet_alsa);
    return &lib;
  }();
  return loaded;
}

// An ALSA playback device, used without ever blocking: it stays in non-blocking mode, and a
// device that takes nothing just makes the thread try again at its next wake.
class alsa_output final : public sample_output {
 public:
  explicit alsa_output(std::string device) : device_(std::move(device)) {}
  ~alsa_output() override { release(); }

  bool open() override {
    a_ = alsa();
    if (!a_) return false;
    if (a_->snd_pcm_open(&pcm_, device_.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0) {
      pcm_ = nullptr;
      return false;
    }
    if (!configure()) {
      release();
      return false;
    }
    return true;
  }

  bool begin_run() override {
    if (!pcm_) return false;
    const snd_pcm_state_t state = a_->snd_pcm_state(pcm_);
    if (state == SND_PCM_STATE_PREPARED) return true;
    return a_->snd_pcm_prepare(pcm_) >= 0;
  }

  int64_t write(const int16_t* samples, int64_t n) override {
    if (!pcm_) return -1;
    snd_pcm_sframes_t r = a_->snd_pcm_writei(pcm_, samples, snd_pcm_uframes_t(n));
    if (r == -EAGAIN) return 0;
    if (r < 0) {
      // An underrun or a suspend is recovered; anything else means the device is gone.
      if (a_->snd_pcm_recover(pcm_, int(r), 1) < 0) return fail();
      r = a_->snd_pcm_writei(pcm_, samples, snd_pcm_uframes_t(n));
      if (r == -EAGAIN) return 0;
      if (r < 0) return fail();
    }
    return r;
  }

  int64_t delay_us() override {
    snd_pcm_sframes_t frames = 0;
    if (!pcm_ || a_->snd_pcm_delay(pcm_, &frames) < 0 || frames < 0) return 0;
    return samples_to_us(frames);
  }

  void end_run() override {
    if (pcm_) a_->snd_pcm_drop(pcm_);
  }

  void finish() override {
    // Let what the device holds play out, but never wait longer than its buffer lasts.
    const int64_t limit = posix::monotonic_us() + buffer_us_;
    while (pcm_ && posix::monotonic_us() < limit) {
      const snd_pcm_state_t state = a_->snd_pcm_state(pcm_);
      if (state != SND_PCM_STATE_RUNNING) break;
      const int64_t d = delay_us();
      if (d <= 0) break;
      std::this_thread::sleep_for(std::chrono::microseconds(std::min<int64_t>(d, 5000)));
    }
    release();
  }

 private:
  bool configure() {
    std::vector<unsigned char> hw_space(a_->snd_pcm_hw_params_sizeof());
    auto* hw = reinterpret_cast<snd_pcm_hw_params_t*>(hw_space.data());
    unsigned period_us = 5000, buffer_us = 30000;
    int dir = 0;
    if (a_->snd_pcm_hw_params_any(pcm_, hw) < 0 ||
        a_->snd_pcm_hw_params_set_access(pcm_, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0 ||
        a_->snd_pcm_hw_params_set_format(pcm_, hw, SND_PCM_FORMAT_S16) < 0 ||
        a_->snd_pcm_hw_params_set_channels(pcm_, hw, 1) < 0 ||
        a_->snd_pcm_hw_params_set_rate_resample(pcm_, hw, 1) < 0 ||
        a_->snd_pcm_hw_params_set_rate(pcm_, hw, rate, 0) < 0 ||
        a_->snd_pcm_hw_params_set_buffer_time_near(pcm_, hw, &buffer_us, &dir) < 0 ||
        a_->snd_pcm_hw_params_set_period_time_near(pcm_, hw, &period_us, &dir) < 0 ||
        a_->snd_pcm_hw_params(pcm_, hw) < 0)
      return false;
    snd_pcm_uframes_t period = 0, buffer = 0;
    a_->snd_pcm_hw_params_get_period_size(hw, &period, &dir);
    a_->snd_pcm_hw_params_get_buffer_size(hw, &buffer);
    buffer_us_ = samples_to_us(int64_t(buffer));
    std::vector<unsigned char> sw_space(a_->snd_pcm_sw_params_sizeof());
    auto* sw = reinterpret_cast<snd_pcm_sw_params_t*>(sw_space.data());
    // Start as soon as one period is there: the thread keeps the device only a little ahead.
    if (a_->snd_pcm_sw_params_current(pcm_, sw) < 0 ||
        a_->snd_pcm_sw_params_set_start_threshold(pcm_, sw, std::max<snd_pcm_uframes_t>(period, 1)) < 0 ||
        a_->snd_pcm_sw_params_set_avail_min(pcm_, sw, std::max<snd_pcm_uframes_t>(period, 1)) < 0 ||
        a_->snd_pcm_sw_params(pcm_, sw) < 0)
      return false;
    return a_->snd_pcm_prepare(pcm_) >= 0;
  }

  int64_t fail() {
    release();
    return -1;
  }

  void release() {
    if (!pcm_) return;
    a_->snd_pcm_drop(pcm_);
    a_->snd_pcm_close(pcm_);
    pcm_ = nullptr;
  }

  std::string device_;
  const alsa_library* a_ = nullptr;  // set by open(), before pcm_
  snd_pcm_t* pcm_ = nullptr;
  int64_t buffer_us_ = 30000;
};

// ---- The rendering thread ----------------------------------------------------------------------

class rendering_speaker final : public speaker {
  using event = tone_timeline::event;

 public:
  rendering_speaker(std::unique_ptr<sample_output> out, pacing p)
      : out_(std::move(out)), wake_us_(p.wake_us), timeline_(*out_, p) {
    // The thread takes none of the signals that end, stop or wake the program: their handlers
    // give the terminal back and must run in the program's own thread, the one that writes to
    // the terminal, not beside it. Crash signals stay open, so a fault here still reaches them.
    sigset_t program_only, before;
    sigemptyset(&program_only);
    // SIGXFSZ too: a WAV file past the file-size limit must fail its write (and become silence),
    // not end the program; blocked here, the signal stays with this thread and the write fails.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGCONT, SIGWINCH, SIGXCPU, SIGXFSZ,
                    SIGALRM, SIGVTALRM, SIGPROF, SIGUSR1, SIGUSR2})
      sigaddset(&program_only, sig);
    pthread_sigmask(SIG_BLOCK, &program_only, &before);
    struct unblock {
      const sigset_t& mask;
      ~unblock() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
    } restore_after{before};
    thread_ = std::thread([this] { run(); });
  }
  ~rendering_speaker() override { close(); }

  void sound(int64_t start_us, int frequency, int64_t duration_us) override {
    post({false, start_us, frequency, std::max<int64_t>(duration_us, 0), posix::monotonic_us()});
  }

  void stop(int64_t at_us) override { post({true, at_us, 0, 0, posix::monotonic_us()}); }

  void close() override {
    {
      std::lock_guard lock(mutex_);
      if (!closing_) {
        closing_ = true;
        close_at_ = posix::monotonic_us();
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
          timeline_.take_tone(e, posix::monotonic_us());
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
    const int64_t give_up = posix::monotonic_us() + 100000;
    while (produce(true) && posix::monotonic_us() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    out_->finish();
  }

  // Produces what is due now, and keeps the latest onset for last_onset().
  bool produce(bool final) {
    const bool more = timeline_.produce(posix::monotonic_us(), final);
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

// The speaker that a setting names.
std::unique_ptr<speaker> make_rendering_speaker(std::string_view s, std::string& problem) {
  if (s.empty() || s == "auto")
    return std::make_unique<rendering_speaker>(std::make_unique<alsa_output>("default"),
                                               device_pacing);
  if (s.starts_with("alsa:")) {
    std::string device(s.substr(5));
    if (device.empty()) device = "default";
    return std::make_unique<rendering_speaker>(std::make_unique<alsa_output>(device),
                                               device_pacing);
  }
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
              "\" is not auto, none, wav:PATH or alsa:DEVICE; the tones were silent.";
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
