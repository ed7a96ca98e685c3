// PC keystrokes and the decoder that turns terminal input bytes into them.
//
// The decoder is given bytes and the time they arrived, never a file descriptor or the clock, so
// its timing (the lone Esc, a sequence split across reads) is tested without sleeping.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

// As the PC keyboard reports a key: the character code (0 for keys that give no character) and
// the scan code.
struct keystroke {
  uint8_t character = 0;
  uint8_t scan = 0;
  bool operator==(const keystroke&) const = default;
};

// PC scan codes of the keys that give no character.
namespace scan {
constexpr uint8_t up = 72, down = 80, left = 75, right = 77, home = 71, end = 79, page_up = 73,
                  page_down = 81, insert = 82, del = 83, f1 = 59, f10 = 68, f11 = 133, f12 = 134,
                  ctrl_left = 115, ctrl_right = 116, ctrl_home = 119, ctrl_end = 117,
                  ctrl_page_up = 132, ctrl_page_down = 118, shift_tab = 15;
// Not a PC key: a character that came in a bracketed paste (the character code is the byte to
// store, control codes' symbols included).
constexpr uint8_t pasted = 255;
}  // namespace scan

// How long the decoder waits for the rest of a key's bytes.
struct key_timing {
  int64_t lone_escape_us = 25'000;  // a bare ESC with nothing after it is the Esc key
  int64_t sequence_us = 500'000;    // once ESC [ or ESC O has come, wait this long for the rest
};

class key_decoder {
 public:
  using timing = key_timing;

  // utf8: input is UTF-8 (the locale's character set); otherwise bytes are taken as they are.
  explicit key_decoder(timing t = {}, bool utf8 = true);

  // Adds or replaces the key for one input sequence (as learnt from terminfo).
  void learn(const std::string& sequence, keystroke key);

  // Bytes that arrived at time now_us (microseconds on any monotonic scale). Decoded keys are
  // appended to out, oldest first.
  void feed(std::string_view bytes, int64_t now_us, std::vector<keystroke>& out);

  // Time has passed with no input: decides pending bytes whose wait is over.
  void advance(int64_t now_us, std::vector<keystroke>& out);

  // When advance() must next be called, if bytes are pending.
  std::optional<int64_t> deadline_us() const;

  // How many bytes wait for the rest of their key (never more than a sequence may be long).
  size_t pending_bytes() const { return pending_.size(); }

 private:
  void decode(bool timed_out, std::vector<keystroke>& out);
  timing timing_;
  bool utf8_;
  std::string pending_;
  int64_t pending_since_us_ = 0;
  bool in_paste_ = false;           // between ESC [ 200 ~ and ESC [ 201 ~
  bool paste_line_ended_ = false;   // a line end came: the rest of the paste is dropped
  std::map<std::string, keystroke> learnt_;
};

// The decoder's timing from the environment: ESCDELAY (milliseconds) sets the lone Esc wait; a
// session over ssh waits a little longer.
key_decoder::timing timing_from_environment();

// Teaches the decoder the key sequences terminfo knows for the terminal type term.
void learn_terminfo_keys(key_decoder& decoder, const char* term);

}  // namespace tw
