// The speaker's parts that both platforms share: the thread that feeds the tone timeline, the
// WAV file output, silence, and the reading of the TIDEWIRE_SPEAKER setting. Portable C++ (no
// system header): the clock, the sound device and the file writes come from the platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "speaker.h"
#include "tone_timeline.h"

namespace tw::speaker_parts {

// A file made for a WAV output, written at given places; the platform's own kind of file.
class wav_file {
 public:
  virtual ~wav_file() = default;
  // Writes all n bytes at offset; false when that fails, with the system's words for it in
  // reason.
  virtual bool write_at(const unsigned char* bytes, std::size_t n, int64_t offset,
                        std::string& reason) = 0;
};

// What a platform gives the shared speaker.
struct speaker_platform {
  // The monotonic clock in microseconds (the one the console's tone times are on).
  int64_t (*now_us)();
  // The setting's name for a sound device of this platform ("alsa" for "alsa:DEVICE"), or
  // nullptr where a device cannot be named.
  const char* device_scheme;
  // The sound device: the default one when name is empty, else the one named.
  std::function<std::unique_ptr<sample_output>(const std::string& name)> device;
  // Creates (or empties) the file at path for a WAV output; nullptr with the system's words in
  // reason when it cannot.
  std::function<std::unique_ptr<wav_file>(const std::string& path, std::string& reason)> create_file;
  // Runs start, which starts the speaker's thread, in the way the platform needs (empty: just
  // runs it).
  std::function<void(const std::function<void()>& start)> around_start;
};

// make_speaker on the platform p (see speaker.h).
std::unique_ptr<speaker> make_speaker(const char* setting, std::string* problem,
                                      const speaker_platform& p);

}  // namespace tw::speaker_parts
