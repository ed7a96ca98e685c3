// The Windows console's key events as PC keystrokes. Pure: no system header, so that the
// mapping is tested on any system. The fields and flag values are those of KEY_EVENT_RECORD.
#pragma once

#include <cstdint>
#include <vector>

#include "keys.h"

namespace tw::windows_keys {

struct key_event {
  bool key_down = true;
  uint16_t repeat_count = 1;
  uint16_t virtual_key = 0;
  uint16_t scan_code = 0;  // the PC's own scan code
  char16_t unicode = 0;    // the character the key gives (UTF-16), or 0
  uint32_t control_state = 0;
};

// dwControlKeyState's bits.
namespace state {
constexpr uint32_t right_alt = 0x0001, left_alt = 0x0002, right_ctrl = 0x0004,
                   left_ctrl = 0x0008, shift = 0x0010, num_lock = 0x0020, scroll_lock = 0x0040,
                   caps_lock = 0x0080, enhanced = 0x0100;
}  // namespace state

// Turns key events into keystrokes. Keeps the first half of a character outside the Basic
// Multilingual Plane until its second half comes.
class mapper {
 public:
  // Appends the keystrokes the event gives (none for a key release, a lone Shift, Ctrl or Alt,
  // or a character code page 437 lacks; repeat_count of them for a held key).
  void map(const key_event& e, std::vector<keystroke>& out);

 private:
  char16_t high_surrogate_ = 0;
};

}  // namespace tw::windows_keys
