// The speaker on Windows: the shared rendering thread (rendering_speaker.h) fed to the default
// wave output (waveOut) or to a WAV file. TIDEWIRE_SPEAKER: unset or "auto" (the default wave
// output, or silence where there is none), "none", "wav:PATH".
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "files.h"
#include "monotonic.h"
#include "rendering_speaker.h"
#include "speaker.h"
#include "tone_timeline.h"
#include "waveout_output.h"

namespace tw {
namespace {

// The WAV output's file, written through the C library; flushed after every write, so what the
// header describes is in the file.
class windows_wav_file final : public speaker_parts::wav_file {
 public:
  explicit windows_wav_file(std::FILE* file) : file_(file) {}
  ~windows_wav_file() override { std::fclose(file_); }
  windows_wav_file(const windows_wav_file&) = delete;
  windows_wav_file& operator=(const windows_wav_file&) = delete;

  static std::unique_ptr<speaker_parts::wav_file> create(const std::string& path,
                                                         std::string& reason) {
    std::FILE* file = _wfopen(files::wide_name(path).c_str(), L"wb");
    if (file == nullptr) {
      reason = std::strerror(errno ? errno : EIO);
      return nullptr;
    }
    return std::make_unique<windows_wav_file>(file);
  }

  bool write_at(const unsigned char* p, size_t n, int64_t offset, std::string& reason) override {
    errno = 0;
    const bool ok = _fseeki64(file_, offset, SEEK_SET) == 0 && std::fwrite(p, 1, n, file_) == n &&
                    std::fflush(file_) == 0;
    if (!ok) reason = std::strerror(errno ? errno : EIO);
    return ok;
  }

 private:
  std::FILE* file_;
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

const speaker_parts::speaker_platform& windows_speaker() {
  static const speaker_parts::speaker_platform p{
      windows_platform::monotonic_us,
      nullptr,  // the default wave output only
      [](const std::string&) -> std::unique_ptr<sample_output> {
        return std::make_unique<waveout_sample_output>();
      },
      windows_wav_file::create,
      {},
  };
  return p;
}

}  // namespace

std::unique_ptr<speaker> make_speaker(const char* setting, std::string* problem) {
  return speaker_parts::make_speaker(setting, problem, windows_speaker());
}

}  // namespace tw
