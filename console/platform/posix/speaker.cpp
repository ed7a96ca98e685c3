// The speaker on POSIX: the shared rendering thread (rendering_speaker.h) fed to a WAV file
// written with pwrite or to an ALSA device, loaded with the first tone. The thread is started
// with the program's own signals blocked.
#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "monotonic.h"
#include "rendering_speaker.h"
#include "speaker.h"
#include "tone_timeline.h"

namespace tw {
namespace {

constexpr int rate = speaker_rate;

// The WAV output's file: a descriptor written with pwrite.
class posix_wav_file final : public speaker_parts::wav_file {
 public:
  explicit posix_wav_file(int fd) : fd_(fd) {}
  ~posix_wav_file() override { ::close(fd_); }
  posix_wav_file(const posix_wav_file&) = delete;
  posix_wav_file& operator=(const posix_wav_file&) = delete;

  static std::unique_ptr<speaker_parts::wav_file> create(const std::string& path,
                                                         std::string& reason) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      reason = std::strerror(errno);
      return nullptr;
    }
    return std::make_unique<posix_wav_file>(fd);
  }

  bool write_at(const unsigned char* p, size_t n, int64_t offset, std::string& reason) override {
    while (n > 0) {
      const ssize_t r = ::pwrite(fd_, p, n, offset);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        reason = std::strerror(errno ? errno : EIO);
        return false;
      }
      p += r;
      n -= size_t(r);
      offset += r;
    }
    return true;
  }

 private:
  int fd_;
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

// Blocks, in the calling thread, the signals that end, stop or wake the program while start
// runs, so the speaker's thread (which inherits the mask) never takes them: their handlers give
// the terminal back and must run in the program's own thread, the one that writes to the
// terminal, not beside it. Crash signals stay open, so a fault there still reaches them.
void with_program_signals_blocked(const std::function<void()>& start) {
  sigset_t program_only, before;
  sigemptyset(&program_only);
  // SIGXFSZ too: a WAV file past the file-size limit must fail its write (and become silence),
  // not end the program; blocked in the thread, the signal stays with it and the write fails.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGCONT, SIGWINCH, SIGXCPU, SIGXFSZ,
                  SIGALRM, SIGVTALRM, SIGPROF, SIGUSR1, SIGUSR2})
    sigaddset(&program_only, sig);
  pthread_sigmask(SIG_BLOCK, &program_only, &before);
  struct unblock {
    const sigset_t& mask;
    ~unblock() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
  } restore_after{before};
  start();
}

const speaker_parts::speaker_platform& posix_speaker() {
  static const speaker_parts::speaker_platform p{
      posix::monotonic_us,
      "alsa",
      [](const std::string& name) -> std::unique_ptr<sample_output> {
        return std::make_unique<alsa_output>(name.empty() ? "default" : name);
      },
      posix_wav_file::create,
      with_program_signals_blocked,
  };
  return p;
}

}  // namespace

std::unique_ptr<speaker> make_speaker(const char* setting, std::string* problem) {
  return speaker_parts::make_speaker(setting, problem, posix_speaker());
}

}  // namespace tw
