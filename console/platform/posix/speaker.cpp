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

namespace tw {
namespace {

constexpr int rate = speaker_rate;

// The samples in a span of microseconds, rounded to the nearest.
int64_t to_samples(int64_t us) {
  const __int128 n = static_cast<__int128>(us) * rate;
  return static_cast<int64_t>(n >= 0 ? (n + 500000) / 1000000 : -((-n + 500000) / 1000000));
}

int64_t samples_to_us(int64_t samples) { return samples * 1000000 / rate; }

// ---- The waveform ------------------------------------------------------------------------------

constexpr double amplitude = 0.25 * 32767;  // about -12 dBFS
constexpr int ramp_samples = rate / 1000;   // 1 ms fade where a tone meets silence
constexpr double full_band_hz = 10000;      // harmonics at full strength up to here,
constexpr double top_hz = 20000;            // fading out to nothing here

bool audible(int hz) { return hz > 0 && hz <= top_hz; }

// Strength of a harmonic: a smooth fade between full_band_hz and top_hz, so that the wave has no
// component that would fold back below the Nyquist frequency, and neighbouring frequencies get
// nearly the same shape (no jump when one tone follows another).
double harmonic_gain(double hz) {
  if (hz <= full_band_hz) return 1;
  if (hz >= top_hz) return 0;
  const double c = std::cos((hz - full_band_hz) / (top_hz - full_band_hz) * std::numbers::pi / 2);
  return c * c;
}

// A band-limited square wave: the sum of its odd harmonics. The phase (0..1) carries on across a
// change of frequency, so tones back to back join without a break in the wave.
class square_wave {
 public:
  void set_frequency(int hz) {
    hz_ = hz;
    weights_.clear();
    if (!audible(hz)) return;
    for (int k = 1; double(k) * hz < top_hz; k += 2) {
      const double g = k == 1 ? 1.0 : harmonic_gain(double(k) * hz);
      weights_.push_back(amplitude * 4 / std::numbers::pi * g / k);
    }
  }
  void reset_phase() { phase_ = 0; }

  // Adds n samples of the wave to out, advancing the phase.
  void render(double* out, int64_t n) {
    const double step = double(hz_) / rate;
    // Each harmonic is a point turning round the unit circle, a fixed angle per sample; its
    // height is the sine. Started afresh from the phase for every block, so no error builds up.
    for (size_t i = 0; i < weights_.size(); ++i) {
      const double k = double(2 * i + 1);
      const double a = 2 * std::numbers::pi * k * phase_, t = 2 * std::numbers::pi * k * step;
      double re = std::cos(a), im = std::sin(a);
      const double turn_re = std::cos(t), turn_im = std::sin(t);
      const double w = weights_[i];
      for (int64_t j = 0; j < n; ++j) {
        out[j] += w * im;
        const double r = re * turn_re - im * turn_im;
        im = re * turn_im + im * turn_re;
        re = r;
      }
    }
    phase_ = std::fmod(phase_ + step * double(n), 1.0);
  }

 private:
  int hz_ = 0;
  double phase_ = 0;
  std::vector<double> weights_;
};

// A fade from 0 to 1 as x goes from 0 to 1 (raised cosine).
double fade(double x) {
  const double s = std::sin(std::clamp(x, 0.0, 1.0) * std::numbers::pi / 2);
  return s * s;
}

// ---- Outputs -----------------------------------------------------------------------------------

// Where the samples go.
class output {
 public:
  virtual ~output() = default;
  // Called once, when the first tone is due; false means silence from then on.
  virtual bool open() = 0;
  // A run of continuous samples begins (after the output was idle).
  virtual bool begin_run() { return true; }
  // Hands over samples without waiting; the number taken, or -1 when the output has failed.
  virtual int64_t write(const int16_t* samples, int64_t n) = 0;
  // How long a sample handed over now waits before it sounds.
  virtual int64_t delay_us() { return 0; }
  // The run is over: the output may stop until the next one.
  virtual void end_run() {}
  // Lets what was handed over sound (briefly at most) and releases the output.
  virtual void finish() = 0;
  // A line for standard error when the output failed after it was opened, else empty.
  virtual std::string trouble() const { return {}; }
};

// A 16-bit mono PCM WAV file. The RIFF and data sizes are brought up to date after every write,
// so the file is complete and readable at any moment, also when the program is killed.
class wav_output final : public output {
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
class alsa_output final : public output {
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

// How an output runs its timeline.
struct pacing {
  int64_t place_us;    // a tone's first sample belongs to its start plus this (the output's latency)
  int64_t ahead_us;    // samples are produced up to now plus this (negative: behind now)
  int64_t keep_us;     // after the last tone, silence keeps the output this far ahead (< 0: none)
  int64_t idle_us;     // a run ends this long after its last tone (0: never)
  int64_t wake_us;     // how often the thread wakes while it has samples to produce
  bool origin_at_first_tone;  // sample 0 is the first tone's start (else: the run's start)
};

// A file: samples 30 ms behind the clock, so that a stop that comes a little late still cuts
// the tone where it was asked to, and a tone that follows is known before the previous one
// ends. Nothing after the last tone; the silences between tones are all there.
constexpr pacing file_pacing{0, -30000, -1, 0, 10000, true};

// A device: each tone sounds 25 ms after its start. The device is kept 15 ms ahead of the clock
// (its buffer holds about that), and after the last tone it gets silence so that it never runs
// dry, until the run ends 0.4 s later and the device is stopped. A tone that arrives up to 10 ms
// after its start still sounds in full, and one that follows back to back joins without a gap.
constexpr pacing device_pacing{25000, 15000, 5000, 400000, 5000, false};

class rendering_speaker final : public speaker {
 public:
  rendering_speaker(std::unique_ptr<output> out, pacing p) : out_(std::move(out)), pacing_(p) {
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
  struct event {
    bool is_stop;
    int64_t start_us;
    int frequency;
    int64_t duration_us;
    int64_t called_us;
  };
  // A tone on the run's timeline, in samples.
  struct segment {
    int64_t begin, end;
    int frequency;
    bool entered = false;
    bool fade_in = false;
  };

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
          take_stop(e.start_us);
        else
          take_tone(e);
        lock.lock();
      }
      if (closing_) break;
      lock.unlock();
      const bool busy = produce(posix::monotonic_us(), false);
      lock.lock();
      if (!events_.empty() || closing_) continue;
      if (busy)
        wake_.wait_for(lock, std::chrono::microseconds(pacing_.wake_us));
      else
        wake_.wait(lock);
    }
    const int64_t close_at = close_at_;
    lock.unlock();
    // What was scheduled up to the close sounds; the rest is cut.
    take_stop(close_at);
    const int64_t give_up = posix::monotonic_us() + 100000;
    while (produce(posix::monotonic_us(), true) && posix::monotonic_us() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    out_->finish();
  }

  void take_tone(const event& e) {
    if (!usable_) return;
    if (!opened_) {
      opened_ = true;
      if (!out_->open()) {
        usable_ = false;
        return;
      }
    }
    if (!running_) {
      if (!out_->begin_run()) {
        fail();
        return;
      }
      running_ = true;
      origin_us_ = pacing_.origin_at_first_tone ? e.start_us : posix::monotonic_us();
      pos_ = 0;
      segments_.clear();
      pending_.clear();
      have_previous_ = false;
      shift_ = 0;
      audible_end_ = -1;
    }
    const int64_t ideal = to_samples(e.start_us + pacing_.place_us - origin_us_);
    int64_t begin = have_previous_ && e.start_us == previous_end_us_ ? previous_end_ : ideal;
    begin = std::max(begin, pos_);
    if (have_previous_) begin = std::max(begin, previous_end_);
    // A tone that comes late is moved, whole; tones back to back after it keep joining on.
    shift_ = begin - ideal;
    const int64_t end = std::max(
        begin, to_samples(e.start_us + e.duration_us + pacing_.place_us - origin_us_) + shift_);
    const bool joined = segments_.empty()
                            ? audible_end_ == begin
                            : audible(segments_.back().frequency) && segments_.back().end == begin;
    if (end > begin) {
      segments_.push_back({begin, end, e.frequency});
      if (audible(e.frequency) && !joined) {
        watch_ = true;
        watch_begin_ = begin;
        watch_event_ = e;
      }
    }
    have_previous_ = true;
    previous_end_us_ = e.start_us + e.duration_us;
    previous_end_ = end;
  }

  void take_stop(int64_t at_us) {
    if (!running_ || !have_previous_) return;
    const int64_t cut = std::max(pos_, to_samples(at_us + pacing_.place_us - origin_us_) + shift_);
    while (!segments_.empty() && segments_.back().begin >= cut) segments_.pop_back();
    if (!segments_.empty()) segments_.back().end = std::min(segments_.back().end, cut);
    if (previous_end_ > cut) {
      previous_end_ = cut;
      previous_end_us_ = at_us;
    }
    if (watch_ && watch_begin_ >= cut) watch_ = false;
  }

  // Produces the samples that are due; true while there is more to do later.
  bool produce(int64_t now, bool final) {
    if (!running_) return false;
    if (!flush()) return running_;
    const int64_t scheduled_end = have_previous_ ? previous_end_ : pos_;
    int64_t limit = scheduled_end;
    if (!final) {
      limit = std::min(limit, to_samples(now + pacing_.ahead_us - origin_us_));
      if (pacing_.keep_us >= 0)
        limit = std::max(limit, to_samples(now + pacing_.keep_us - origin_us_));
    }
    while (pos_ < limit && pending_.empty()) {
      const int64_t n = std::min<int64_t>(limit - pos_, 1024);
      render(n);
      if (!flush()) return running_;
    }
    if (!running_) return false;
    if (!final && pacing_.idle_us > 0 && pending_.empty() &&
        pos_ >= scheduled_end + to_samples(pacing_.idle_us)) {
      out_->end_run();
      running_ = false;
      return false;
    }
    if (final) return !pending_.empty();
    return !pending_.empty() || pos_ < scheduled_end || pacing_.keep_us >= 0;
  }

  // Hands the rendered samples to the output; false when some are still waiting.
  bool flush() {
    while (pending_from_ < pending_.size()) {
      const int64_t n = int64_t(pending_.size() - pending_from_);
      const int64_t first = pos_ - n;  // timeline position of the first waiting sample
      const bool watching = watch_ && watch_begin_ >= first && watch_begin_ < pos_;
      const int64_t delay = watching ? out_->delay_us() : 0;
      const int64_t taken = out_->write(pending_.data() + pending_from_, n);
      if (taken < 0) {
        fail();
        return false;
      }
      if (watching && watch_begin_ < first + taken) {
        watch_ = false;
        std::lock_guard lock(mutex_);
        onset_ = onset{watch_event_.called_us, watch_event_.start_us, posix::monotonic_us(),
                       delay + samples_to_us(watch_begin_ - first)};
      }
      pending_from_ += size_t(taken);
      if (taken < n) return false;
    }
    pending_.clear();
    pending_from_ = 0;
    return true;
  }

  // The output failed: silence from now on, and the thread carries on taking calls.
  void fail() {
    usable_ = false;
    running_ = false;
    segments_.clear();
    pending_.clear();
    pending_from_ = 0;
    watch_ = false;
  }

  // Renders the next n samples of the timeline into pending_.
  void render(int64_t n) {
    mix_.assign(size_t(n), 0.0);
    const int64_t from = pos_, to = pos_ + n;
    int64_t p = from;
    while (p < to) {
      while (!segments_.empty() && segments_.front().end <= p) segments_.pop_front();
      if (segments_.empty() || segments_.front().begin > p) {
        p = segments_.empty() ? to : std::min(to, segments_.front().begin);
        continue;
      }
      segment& s = segments_.front();
      const int64_t e = std::min(to, s.end);
      if (!s.entered) {
        s.entered = true;
        const bool joined = audible(s.frequency) && audible_end_ == p;
        wave_.set_frequency(s.frequency);
        if (!joined) wave_.reset_phase();
        s.fade_in = !joined;
      }
      if (!audible(s.frequency)) {
        audible_end_ = -1;
        p = e;
        continue;
      }
      double* out = mix_.data() + (p - from);
      wave_.render(out, e - p);
      // Fade out where silence follows (as far as is known now).
      const bool followed = segments_.size() > 1 && segments_[1].begin == s.end &&
                            audible(segments_[1].frequency);
      for (int64_t j = p; j < e; ++j) {
        double g = 1;
        if (s.fade_in && j - s.begin < ramp_samples)
          g = fade((double(j - s.begin) + 0.5) / ramp_samples);
        if (!followed && s.end - j <= ramp_samples)
          g = std::min(g, fade((double(s.end - j) - 0.5) / ramp_samples));
        out[j - p] *= g;
      }
      audible_end_ = e;
      p = e;
    }
    for (double v : mix_)
      pending_.push_back(static_cast<int16_t>(std::clamp(std::lrint(v), -32767L, 32767L)));
    pos_ = to;
  }

  std::unique_ptr<output> out_;
  const pacing pacing_;

  mutable std::mutex mutex_;  // guards events_, closing_, close_at_, onset_
  std::condition_variable wake_;
  std::deque<event> events_;
  bool closing_ = false;
  int64_t close_at_ = 0;
  std::optional<onset> onset_;
  mutable std::mutex join_mutex_;
  std::thread thread_;

  // The thread's own state.
  bool usable_ = true, opened_ = false, running_ = false;
  int64_t origin_us_ = 0;
  int64_t pos_ = 0;  // timeline position of the next sample to render
  std::deque<segment> segments_;
  bool have_previous_ = false;
  int64_t previous_end_us_ = 0;  // end of the latest tone as given
  int64_t previous_end_ = 0;     // and on the timeline
  int64_t shift_ = 0;            // how far the latest tone was moved because it came late
  int64_t audible_end_ = -1;     // where the last rendered sounding stretch ended
  square_wave wave_;
  std::vector<double> mix_;
  std::vector<int16_t> pending_;  // rendered, not yet taken by the output
  size_t pending_from_ = 0;
  bool watch_ = false;  // a tone after silence whose first sample is still to be handed over
  int64_t watch_begin_ = 0;
  event watch_event_{};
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
