// The tone timeline: the console's schedule of tones (start, frequency, length) turned into
// samples at the speaker's rate, for an output that takes them (a file, a sound device).
//
// Every output follows one timeline: sample k belongs to the moment origin + k / rate on the
// clock the times are given on. The timeline is driven by the time it is given (produce(now)),
// never by a clock of its own, so it is tested by moving that time by hand. The speaker's thread
// (on the platform) calls it as time passes.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "speaker.h"

namespace tw {

// The samples in a span of microseconds, rounded to the nearest.
inline int64_t to_samples(int64_t us) {
  const __int128 n = static_cast<__int128>(us) * speaker_rate;
  return static_cast<int64_t>(n >= 0 ? (n + 500000) / 1000000 : -((-n + 500000) / 1000000));
}

inline int64_t samples_to_us(int64_t samples) { return samples * 1000000 / speaker_rate; }

// ---- The waveform ------------------------------------------------------------------------------

constexpr double tone_amplitude = 0.25 * 32767;  // about -12 dBFS
constexpr int ramp_samples = speaker_rate / 1000;  // 1 ms fade where a tone meets silence

// A band-limited square wave: the sum of its odd harmonics. The phase (0..1) carries on across a
// change of frequency, so tones back to back join without a break in the wave.
class square_wave {
 public:
  void set_frequency(int hz);
  void reset_phase() { phase_ = 0; }
  // Adds n samples of the wave to out, advancing the phase.
  void render(double* out, int64_t n);

 private:
  int hz_ = 0;
  double phase_ = 0;
  std::vector<double> weights_;
};

// ---- Outputs -----------------------------------------------------------------------------------

// Where the samples go.
class sample_output {
 public:
  virtual ~sample_output() = default;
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
inline constexpr pacing file_pacing{0, -30000, -1, 0, 10000, true};

// A device: each tone sounds 25 ms after its start. The device is kept 15 ms ahead of the clock
// (its buffer holds about that), and after the last tone it gets silence so that it never runs
// dry, until the run ends 0.4 s later and the device is stopped. A tone that arrives up to 10 ms
// after its start still sounds in full, and one that follows back to back joins without a gap.
inline constexpr pacing device_pacing{25000, 15000, 5000, 400000, 5000, false};

class tone_timeline {
 public:
  struct event {
    bool is_stop;
    int64_t start_us;
    int frequency;
    int64_t duration_us;
    int64_t called_us;
  };

  tone_timeline(sample_output& out, pacing p) : out_(out), pacing_(p) {}

  // A tone (is_stop false), taken at now_us; the output is opened with the first one.
  void take_tone(const event& e, int64_t now_us);
  // Silence from at_us on: the tone in progress is cut there.
  void take_stop(int64_t at_us);
  // Produces the samples due at now (all that is scheduled when final); true while there is
  // more to do later.
  bool produce(int64_t now, bool final);
  // The latest tone after silence whose first sample went to the output since the last call.
  std::optional<speaker::onset> take_onset() {
    auto o = onset_;
    onset_.reset();
    return o;
  }

 private:
  // A tone on the run's timeline, in samples.
  struct segment {
    int64_t begin, end;
    int frequency;
    bool entered = false;
    bool fade_in = false;
  };

  bool flush(int64_t now_us);
  void fail();
  void render(int64_t n);

  sample_output& out_;
  const pacing pacing_;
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
  std::optional<speaker::onset> onset_;
};

}  // namespace tw
