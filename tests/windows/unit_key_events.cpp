// The Windows console's key events as PC keystrokes: the mapping is pure, so it is tested here
// with the events Windows gives for each key.
#include <gtest/gtest.h>

#include "key_events.h"

namespace {

using tw::keystroke;
using tw::windows_keys::key_event;
using tw::windows_keys::mapper;
namespace state = tw::windows_keys::state;

constexpr uint32_t lctrl = state::left_ctrl, lalt = state::left_alt, ralt = state::right_alt,
                   shift = state::shift, enh = state::enhanced, numlock = state::num_lock;

struct key_case {
  const char* name;
  uint16_t virtual_key;
  uint16_t scan_code;
  char16_t unicode;
  uint32_t control_state;
  std::vector<keystroke> keys;
};

class KeyEvent : public testing::TestWithParam<key_case> {};

TEST_P(KeyEvent, GivesThePcKeystroke) {
  const key_case& c = GetParam();
  mapper m;
  std::vector<keystroke> out;
  m.map(key_event{true, 1, c.virtual_key, c.scan_code, c.unicode, c.control_state}, out);
  ASSERT_EQ(out.size(), c.keys.size());
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].character, c.keys[i].character) << i;
    EXPECT_EQ(out[i].scan, c.keys[i].scan) << i;
  }
}

const key_case cases[] = {
    // The cursor block (enhanced) and the keypad with Num Lock off give the same codes.
    {"up", 0x26, 72, 0, enh, {{0, 72}}},
    {"keypad_up", 0x26, 72, 0, 0, {{0, 72}}},
    {"down", 0x28, 80, 0, enh, {{0, 80}}},
    {"left", 0x25, 75, 0, enh, {{0, 75}}},
    {"right", 0x27, 77, 0, enh, {{0, 77}}},
    {"home", 0x24, 71, 0, enh, {{0, 71}}},
    {"end", 0x23, 79, 0, enh, {{0, 79}}},
    {"page_up", 0x21, 73, 0, enh, {{0, 73}}},
    {"page_down", 0x22, 81, 0, enh, {{0, 81}}},
    {"insert", 0x2D, 82, 0, enh, {{0, 82}}},
    {"delete", 0x2E, 83, 0, enh, {{0, 83}}},
    {"ctrl_left", 0x25, 75, 0, enh | lctrl, {{0, 115}}},
    {"ctrl_right", 0x27, 77, 0, enh | lctrl, {{0, 116}}},
    {"ctrl_home", 0x24, 71, 0, enh | lctrl, {{0, 119}}},
    {"ctrl_end", 0x23, 79, 0, enh | lctrl, {{0, 117}}},
    {"ctrl_page_up", 0x21, 73, 0, enh | lctrl, {{0, 132}}},
    {"ctrl_page_down", 0x22, 81, 0, enh | lctrl, {{0, 118}}},
    {"shift_up", 0x26, 72, 0, enh | shift, {{0, 72}}},
    {"alt_down", 0x28, 80, 0, enh | lalt, {{0, 80}}},
    {"f1", 0x70, 59, 0, 0, {{0, 59}}},
    {"f10", 0x79, 68, 0, 0, {{0, 68}}},
    {"f11", 0x7A, 87, 0, 0, {{0, 133}}},
    {"f12", 0x7B, 88, 0, 0, {{0, 134}}},
    {"shift_f1", 0x70, 59, 0, shift, {{0, 84}}},
    {"ctrl_f2", 0x71, 60, 0, lctrl, {{0, 95}}},
    {"alt_f3", 0x72, 61, 0, lalt, {{0, 106}}},
    {"shift_f12", 0x7B, 88, 0, shift, {{0, 136}}},
    // The keypad with Num Lock on gives its digit.
    {"keypad_8_numlock", 0x68, 72, u'8', numlock, {{'8', 72}}},
    // Characters, with the key's own scan code.
    {"letter", 'A', 30, u'a', 0, {{'a', 30}}},
    {"shifted_letter", 'A', 30, u'A', shift, {{'A', 30}}},
    {"enter", 0x0D, 28, u'\r', 0, {{13, 28}}},
    {"backspace", 0x08, 14, u'\b', 0, {{8, 14}}},
    {"tab", 0x09, 15, u'\t', 0, {{9, 15}}},
    {"shift_tab", 0x09, 15, u'\t', shift, {{0, 15}}},
    {"escape", 0x1B, 1, 0x1B, 0, {{27, 1}}},
    {"escape_without_character", 0x1B, 1, 0, 0, {{27, 1}}},
    {"enter_without_character", 0x0D, 28, 0, 0, {{13, 28}}},
    {"space", 0x20, 57, u' ', 0, {{' ', 57}}},
    // Ctrl combinations.
    {"ctrl_a", 'A', 30, 0x01, lctrl, {{1, 30}}},
    {"ctrl_z", 'Z', 44, 0x1A, lctrl, {{26, 44}}},
    {"ctrl_2", '2', 3, 0, lctrl, {{0, 3}}},
    {"ctrl_6", '6', 7, 0, lctrl | shift, {{0x1E, 7}}},
    {"ctrl_minus", 0xBD, 12, 0, lctrl | shift, {{0x1F, 12}}},
    {"ctrl_backslash", 0xDC, 43, 0x1C, lctrl, {{0x1C, 43}}},
    {"ctrl_enter", 0x0D, 28, u'\n', lctrl, {{10, 28}}},
    {"ctrl_j", 'J', 36, u'\n', lctrl, {{10, 36}}},
    {"ctrl_h", 'H', 35, u'\b', lctrl, {{8, 35}}},
    {"ctrl_m", 'M', 50, u'\r', lctrl, {{13, 50}}},
    {"ctrl_open_bracket", 0xDB, 26, 0x1B, lctrl, {{27, 26}}},
    // Alt combinations: the key's scan code, the digit row as 120-131.
    {"alt_x", 'X', 45, u'x', lalt, {{0, 45}}},
    {"alt_shift_x", 'X', 45, u'X', lalt | shift, {{0, 45}}},
    {"alt_1", '1', 2, u'1', lalt, {{0, 120}}},
    {"alt_0", '0', 11, u'0', lalt, {{0, 129}}},
    {"alt_equals", 0xBB, 13, u'=', lalt, {{0, 131}}},
    {"alt_letter_without_character", 'C', 46, 0, lalt, {{0, 46}}},
    // AltGr (right Alt with left Ctrl) gives the layout's character.
    {"altgr_at_german", 'Q', 16, u'@', ralt | lctrl, {{'@', 16}}},
    {"altgr_euro_not_in_cp437", 'E', 18, u'\u20AC', ralt | lctrl, {}},
    {"altgr_backslash", 0xDB, 12, u'\\', ralt | lctrl, {{'\\', 12}}},
    // Typed Unicode becomes code page 437.
    {"e_acute", 0xDE, 40, u'\u00E9', 0, {{0x82, 40}}},
    {"pound", '3', 4, u'\u00A3', shift, {{0x9C, 4}}},
    {"box_drawing_pasted", 0xE7, 0, u'\u2500', 0, {{0xC4, 0}}},
    {"greek_beta_as_sharp_s", 0, 0, u'\u00DF', 0, {{0xE1, 0}}},
    {"not_in_cp437", 0, 0, u'\u0416', 0, {}},
    // Modifiers and locks alone give nothing.
    {"shift_alone", 0x10, 42, 0, shift, {}},
    {"ctrl_alone", 0x11, 29, 0, lctrl, {}},
    {"alt_alone", 0x12, 56, 0, lalt, {}},
    {"caps_lock", 0x14, 58, 0, state::caps_lock, {}},
};

INSTANTIATE_TEST_SUITE_P(Windows, KeyEvent, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<key_case>& param) {
                           return std::string(param.param.name);
                         });

TEST(KeyEvents, ReleaseGivesNothingButAnAltKeypadCharacterComesWithTheAltRelease) {
  mapper m;
  std::vector<keystroke> out;
  m.map(key_event{false, 1, 'A', 30, u'a', 0}, out);
  EXPECT_TRUE(out.empty());
  // Alt + 1 3 0 on the keypad: the character arrives with the release of Alt.
  m.map(key_event{false, 1, 0x12, 56, u'\u00E9', 0}, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], (keystroke{0x82, 0}));
}

TEST(KeyEvents, AHeldKeyGivesItsRepeatCount) {
  mapper m;
  std::vector<keystroke> out;
  m.map(key_event{true, 3, 0x28, 80, 0, enh}, out);
  EXPECT_EQ(out, (std::vector<keystroke>{{0, 80}, {0, 80}, {0, 80}}));
}

TEST(KeyEvents, ASurrogatePairIsOneCharacter) {
  mapper m;
  std::vector<keystroke> out;
  // U+1F600 is not in code page 437: the pair gives nothing, and neither half alone does.
  m.map(key_event{true, 1, 0xE7, 0, u'\xD83D', 0}, out);
  m.map(key_event{true, 1, 0xE7, 0, u'\xDE00', 0}, out);
  m.map(key_event{true, 1, 0xE7, 0, u'\xDE00', 0}, out);
  EXPECT_TRUE(out.empty());
  // What follows a pair is typed as itself.
  m.map(key_event{true, 1, 'B', 48, u'b', 0}, out);
  EXPECT_EQ(out, (std::vector<keystroke>{{'b', 48}}));
}

}  // namespace
