// The tone timeline and its waveform (see tone_timeline.h).
#include "tone_timeline.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tw {
namespace {

// The sine and cosine of x, to within a few units in the last place for the angles met here
// (below about 10^4), computed here so that the programs need no maths library at all: a
// quarter-turn reduction, then the Taylor series on [-pi/4, pi/4].
void sin_cos(double x, double& sine, double& cosine) {
  constexpr double half_pi = std::numbers::pi / 2;
  const double q = x / half_pi;
  const int64_t quadrant = int64_t(q >= 0 ? q + 0.5 : q - 0.5);
  const double r = x - double(quadrant) * half_pi, r2 = r * r;
  double s = 0, c = 0, term_s = r, term_c = 1;
  for (int k = 1; k <= 19; k += 2) {
    s += term_s;
    c += term_c;
    term_s *= -r2 / double((k + 1) * (k + 2));
    term_c *= -r2 / double(k * (k + 1));
  }
  switch (quadrant & 3) {
    case 0: sine = s, cosine = c; break;
    case 1: sine = c, cosine = -s; break;
    case 2: sine = -s, cosine = -c; break;
    default: sine = -c, cosine = s; break;
  }
}

double sine_of(double x) {
  double s, c;
  sin_cos(x, s, c);
  return s;
}

double cosine_of(double x) {
  double s, c;
  sin_cos(x, s, c);
  return c;
}

constexpr double full_band_hz = 10000;      // harmonics at full strength up to here,
constexpr double top_hz = 20000;            // fading out to nothing here

bool audible(int hz) { return hz > 0 && hz <= top_hz; }

// Strength of a harmonic: a smooth fade between full_band_hz and top_hz, so that the wave has no
// component that would fold back below the Nyquist frequency, and neighbouring frequencies get
// nearly the same shape (no jump when one tone follows another).
double harmonic_gain(double hz) {
  if (hz <= full_band_hz) return 1;
  if (hz >= top_hz) return 0;
  const double c = cosine_of((hz - full_band_hz) / (top_hz - full_band_hz) * std::numbers::pi / 2);
  return c * c;
}

// A fade from 0 to 1 as x goes from 0 to 1 (raised cosine).
double fade(double x) {
  const double s = sine_of(std::clamp(x, 0.0, 1.0) * std::numbers::pi / 2);
  return s * s;
}

}  // namespace

void square_wave::set_frequency(int hz) {
  hz_ = hz;
  weights_.clear();
  if (!audible(hz)) return;
  for (int k = 1; double(k) * hz < top_hz; k += 2) {
    const double g = k == 1 ? 1.0 : harmonic_gain(double(k) * hz);
    weights_.push_back(tone_amplitude * 4 / std::numbers::pi * g / k);
  }
}

void square_wave::render(double* out, int64_t n) {
  const double step = double(hz_) / speaker_rate;
  // Each harmonic is a point turning round the unit circle, a fixed angle per sample; its
  // height is the sine. Started afresh from the phase for every block, so no error builds up.
  for (size_t i = 0; i < weights_.size(); ++i) {
    const double k = double(2 * i + 1);
    const double a = 2 * std::numbers::pi * k * phase_, t = 2 * std::numbers::pi * k * step;
    double re, im, turn_re, turn_im;
    sin_cos(a, im, re);
    sin_cos(t, turn_im, turn_re);
    const double w = weights_[i];
    for (int64_t j = 0; j < n; ++j) {
      out[j] += w * im;
      const double r = re * turn_re - im * turn_im;
      im = re * turn_im + im * turn_re;
      re = r;
    }
  }
  const double turned = phase_ + step * double(n);  // never negative
  phase_ = turned - double(int64_t(turned));
}

void tone_timeline::take_tone(const event& e, int64_t now_us) {
  if (!usable_) return;
  if (!opened_) {
    opened_ = true;
    if (!out_.open()) {
      usable_ = false;
      return;
    }
  }
  if (!running_) {
    if (!out_.begin_run()) {
      fail();
      return;
    }
    running_ = true;
    origin_us_ = pacing_.origin_at_first_tone ? e.start_us : now_us;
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

void tone_timeline::take_stop(int64_t at_us) {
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
bool tone_timeline::produce(int64_t now, bool final) {
  if (!running_) return false;
  if (!flush(now)) return running_;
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
    if (!flush(now)) return running_;
  }
  if (!running_) return false;
  if (!final && pacing_.idle_us > 0 && pending_.empty() &&
      pos_ >= scheduled_end + to_samples(pacing_.idle_us)) {
    out_.end_run();
    running_ = false;
    return false;
  }
  if (final) return !pending_.empty();
  return !pending_.empty() || pos_ < scheduled_end || pacing_.keep_us >= 0;
}

// Hands the rendered samples to the output; false when some are still waiting.
bool tone_timeline::flush(int64_t now_us) {
  while (pending_from_ < pending_.size()) {
    const int64_t n = int64_t(pending_.size() - pending_from_);
    const int64_t first = pos_ - n;  // timeline position of the first waiting sample
    const bool watching = watch_ && watch_begin_ >= first && watch_begin_ < pos_;
    const int64_t delay = watching ? out_.delay_us() : 0;
    const int64_t taken = out_.write(pending_.data() + pending_from_, n);
    if (taken < 0) {
      fail();
      return false;
    }
    if (watching && watch_begin_ < first + taken) {
      watch_ = false;
      onset_ = speaker::onset{watch_event_.called_us, watch_event_.start_us, now_us,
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
void tone_timeline::fail() {
  usable_ = false;
  running_ = false;
  segments_.clear();
  pending_.clear();
  pending_from_ = 0;
  watch_ = false;
}

// Renders the next n samples of the timeline into pending_.
void tone_timeline::render(int64_t n) {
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
  for (double v : mix_) {
    // Rounded to the nearest (halves away from zero), within the 16-bit range.
    const double clamped = std::clamp(v, -32767.0, 32767.0);
    pending_.push_back(static_cast<int16_t>(clamped >= 0 ? clamped + 0.5 : clamped - 0.5));
  }
  pos_ = to;
}

}  // namespace tw
