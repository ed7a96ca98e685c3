#include "key_events.h"

#include <array>
#include <optional>

#include "cp437.h"

namespace tw::windows_keys {
namespace {

// Virtual-key codes.
constexpr uint16_t vk_back = 0x08, vk_tab = 0x09, vk_return = 0x0D, vk_shift = 0x10,
                   vk_control = 0x11, vk_menu = 0x12, vk_pause = 0x13, vk_capital = 0x14,
                   vk_escape = 0x1B, vk_prior = 0x21, vk_next = 0x22,
                   vk_end = 0x23, vk_home = 0x24, vk_left = 0x25, vk_up = 0x26,
                   vk_right = 0x27, vk_down = 0x28, vk_insert = 0x2D, vk_delete = 0x2E,
                   vk_lwin = 0x5B, vk_rwin = 0x5C, vk_apps = 0x5D, vk_f1 = 0x70, vk_f12 = 0x7B,
                   vk_numlock = 0x90, vk_scroll = 0x91, vk_lshift = 0xA0, vk_rmenu = 0xA5,
                   vk_oem_minus = 0xBD, vk_oem_4 = 0xDB, vk_oem_5 = 0xDC, vk_oem_6 = 0xDD;

// The keys without a character, with their PC codes under each modifier: the same codes the
// terminal key decoder gives for the same keys.
struct named_key {
  uint16_t virtual_key;
  uint8_t plain, shift, ctrl, alt;
};
constexpr std::array<named_key, 22> named_keys = {{
    {vk_up, 72, 72, 141, 72},         {vk_down, 80, 80, 145, 80},
    {vk_left, 75, 75, 115, 75},       {vk_right, 77, 77, 116, 77},
    {vk_home, 71, 71, 119, 71},       {vk_end, 79, 79, 117, 79},
    {vk_prior, 73, 73, 132, 73},      {vk_next, 81, 81, 118, 81},
    {vk_insert, 82, 82, 146, 82},     {vk_delete, 83, 83, 147, 83},
    {vk_f1, 59, 84, 94, 104},         {vk_f1 + 1, 60, 85, 95, 105},
    {vk_f1 + 2, 61, 86, 96, 106},     {vk_f1 + 3, 62, 87, 97, 107},
    {vk_f1 + 4, 63, 88, 98, 108},     {vk_f1 + 5, 64, 89, 99, 109},
    {vk_f1 + 6, 65, 90, 100, 110},    {vk_f1 + 7, 66, 91, 101, 111},
    {vk_f1 + 8, 67, 92, 102, 112},    {vk_f1 + 9, 68, 93, 103, 113},
    {vk_f1 + 10, 133, 135, 137, 139}, {vk_f12, 134, 136, 138, 140},
}};

bool is_modifier_or_lock(uint16_t vk) {
  switch (vk) {
    case vk_shift: case vk_control: case vk_menu: case vk_capital: case vk_numlock:
    case vk_scroll: case vk_lwin: case vk_rwin: case vk_apps: case vk_pause:
      return true;
    default:
      return vk >= vk_lshift && vk <= vk_rmenu;
  }
}

// Whether the event's character is a typed one rather than an Alt combination: AltGr reports
// itself as right Alt with left Ctrl, and any Ctrl with Alt gives the layout's third-level
// characters.
bool ctrl_down(uint32_t s) { return (s & (state::left_ctrl | state::right_ctrl)) != 0; }
bool alt_down(uint32_t s) { return (s & (state::left_alt | state::right_alt)) != 0; }
bool shift_down(uint32_t s) { return (s & state::shift) != 0; }

// Alt with a key that gives a character: the PC's code is the key's scan code, and the digit
// row, minus and equals give 120-131.
keystroke alt_combination(uint8_t scan_code) {
  if (scan_code >= 2 && scan_code <= 13) return {0, uint8_t(scan_code + 118)};
  return {0, scan_code};
}

// The character a key gives, as the PC gives it for that key.
std::optional<keystroke> character_key(const key_event& e, char32_t c) {
  const auto scan_code = uint8_t(e.scan_code < 0x100 ? e.scan_code : 0);
  const uint32_t s = e.control_state;
  const bool alt_gr = ctrl_down(s) && alt_down(s);
  if (alt_down(s) && !alt_gr && c >= 0x20 && c != 0x7F) {
    if (c == ' ') return keystroke{' ', 57};  // Alt-Space is a space, as on the terminal
    return alt_combination(scan_code);
  }
  // The control characters with a key of their own come with the scan code of the key that
  // typed them: Backspace or Ctrl-H, Tab or Ctrl-I, Enter or Ctrl-M, Ctrl-Enter or Ctrl-J, Esc
  // or Ctrl-[.
  auto own_key = [&](uint8_t ch, uint8_t usual) {
    return keystroke{ch, scan_code != 0 ? scan_code : usual};
  };
  switch (c) {
    case 0x08: return own_key(8, 14);
    case 0x09: return shift_down(s) ? keystroke{0, scan::shift_tab} : own_key(9, 15);
    case 0x0D: return own_key(13, 28);
    case 0x0A: return own_key(10, 28);
    case 0x1B: return own_key(27, e.virtual_key == vk_escape ? 1 : 26);
    case 0x1C: return keystroke{0x1C, 43};
    case 0x1D: return keystroke{0x1D, 27};
    case 0x1E: return keystroke{0x1E, 7};
    case 0x1F: return keystroke{0x1F, 12};
    case 0x7F: return keystroke{8, 14};  // Ctrl-Backspace
    default: break;
  }
  const std::optional<uint8_t> code = cp437::from_unicode(c);
  if (!code) return std::nullopt;  // a character the code page lacks gives no key
  return keystroke{*code, scan_code};
}

// Ctrl with a key that gives no character of its own on Windows.
std::optional<keystroke> ctrl_without_character(uint16_t vk) {
  switch (vk) {
    case '2': return keystroke{0, 3};
    case '6': return keystroke{0x1E, 7};
    case vk_oem_minus: return keystroke{0x1F, 12};
    case vk_oem_4: return keystroke{0x1B, 26};
    case vk_oem_5: return keystroke{0x1C, 43};
    case vk_oem_6: return keystroke{0x1D, 27};
    default: return std::nullopt;
  }
}

}  // namespace

void mapper::map(const key_event& e, std::vector<keystroke>& out) {
  std::optional<keystroke> key;
  const uint32_t s = e.control_state;
  char32_t c = e.unicode;
  // A character typed as Alt + digits on the keypad (or pasted) arrives with the Alt key's
  // release; every other release gives nothing.
  if (!e.key_down && !(e.virtual_key == vk_menu && c != 0)) return;
  if (c >= 0xD800 && c <= 0xDBFF) {
    high_surrogate_ = char16_t(c);
    return;
  }
  if (c >= 0xDC00 && c <= 0xDFFF) {
    if (high_surrogate_ == 0) return;
    c = 0x10000 + ((char32_t(high_surrogate_) - 0xD800) << 10) + (c - 0xDC00);
  }
  high_surrogate_ = 0;

  if (!e.key_down) {
    key = character_key(key_event{true, 1, 0, 0, e.unicode, 0}, c);
  } else if (const named_key* n = [&]() -> const named_key* {
               for (const named_key& k : named_keys)
                 if (k.virtual_key == e.virtual_key) return &k;
               return nullptr;
             }();
             n != nullptr && (c == 0 || (s & state::enhanced) != 0)) {
    // The cursor block and the keypad with Num Lock off; a keypad key with Num Lock on gives its
    // digit as a character instead.
    const uint8_t code = ctrl_down(s) ? n->ctrl : alt_down(s) ? n->alt : shift_down(s) ? n->shift
                                                                                       : n->plain;
    key = keystroke{0, code};
  } else if (c != 0) {
    key = character_key(e, c);
  } else if (is_modifier_or_lock(e.virtual_key)) {
    return;
  } else if (!ctrl_down(s) && !alt_down(s) &&
             (e.virtual_key == vk_escape || e.virtual_key == vk_return ||
              e.virtual_key == vk_back || e.virtual_key == vk_tab)) {
    // The keys with a control character of their own, from a console that leaves it out.
    const char16_t own = e.virtual_key == vk_escape ? 0x1B : e.virtual_key == vk_return ? 0x0D
                         : e.virtual_key == vk_back ? 0x08 : 0x09;
    key = character_key(e, own);
  } else if (ctrl_down(s) && !alt_down(s)) {
    key = ctrl_without_character(e.virtual_key);
  } else if (alt_down(s) && !ctrl_down(s)) {
    // Alt with Enter, Esc, Backspace or Tab, where the console gives no character.
    switch (e.virtual_key) {
      case vk_return: case vk_escape: case vk_back: case vk_tab:
        key = alt_combination(uint8_t(e.scan_code));
        break;
      default: {
        // Alt with a letter or digit key on a console that does not put the character in.
        if ((e.virtual_key >= '0' && e.virtual_key <= '9') ||
            (e.virtual_key >= 'A' && e.virtual_key <= 'Z'))
          key = alt_combination(uint8_t(e.scan_code));
        break;
      }
    }
  }
  if (!key) return;
  const int times = e.repeat_count > 0 ? e.repeat_count : 1;
  for (int i = 0; i < times; ++i) out.push_back(*key);
}

}  // namespace tw::windows_keys
