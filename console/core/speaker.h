// The speaker: tones on a timeline, played by a thread of their own.
//
// The console owns the timing (when each tone starts and how long it lasts); the speaker only
// renders that schedule. The output is chosen by TIDEWIRE_SPEAKER:
//   unset or "auto"  the default sound device, or silence where there is none
//   "none"           silence
//   "wav:PATH"       a 16-bit mono PCM WAV file of what the speaker would have played, from the
//                    first tone to the last, silences between tones included
//   "alsa:DEVICE"    a named ALSA device
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tw {

class speaker {
 public:
  virtual ~speaker() = default;
  // A tone of frequency hertz (0 = silence) from start_us (monotonic clock, microseconds) for
  // duration_us. Tones arrive in time order; a tone's start is never before the previous end.
  virtual void sound(int64_t start_us, int frequency, int64_t duration_us) = 0;
  // Silence from at_us on: cuts the tone in progress short.
  virtual void stop(int64_t at_us) = 0;
  // Finishes the output (file closed, device released, thread joined). Nothing sounds after it.
  virtual void close() = 0;
  // After close(): a line for standard error when the output failed on the way (a WAV file that
  // could not grow is cut short there), else empty.
  virtual std::string trouble() const { return {}; }

  // For latency measurements: the latest tone that began after silence, once its first sample
  // was handed to the output. Empty for silence and before any tone has been written.
  struct onset {
    int64_t called_us;  // when sound() was called
    int64_t start_us;   // the start it was given
    int64_t handed_us;  // when its first sample went to the device or file
    int64_t delay_us;   // how long it then waited to sound (device delay, place in its block)
  };
  virtual std::optional<onset> last_onset() const { return std::nullopt; }
};

// The sample rate of every output that renders samples (WAV files and sound devices).
constexpr int speaker_rate = 48000;

// The speaker that the setting names (nullptr or empty means "auto"). Never fails: a setting it
// cannot honour gives silence, and problem (when given) is set to a line that says why; it is
// left empty when the setting is honoured, and when the default sound device is simply missing.
std::unique_ptr<speaker> make_speaker(const char* setting, std::string* problem = nullptr);

}  // namespace tw
