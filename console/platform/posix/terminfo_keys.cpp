// The key sequences that terminfo knows for a terminal type, taught to the key decoder, and what
// its entry says the writer may use.
//
// <term.h> defines a macro for every capability (lines, columns, tab, ...); it is included here
// only, after everything else, and what it defines goes no further than this file.
#include <array>
#include <string>

#include "keys.h"
#include "terminfo.h"

#include <term.h>

#undef lines
#undef columns
#undef tab
#undef bell

namespace tw {
namespace {

struct capability {
  const char* name;
  keystroke key;
};

constexpr std::array<capability, 30> key_capabilities = {{
    {"kcuu1", {0, scan::up}},        {"kcud1", {0, scan::down}},
    {"kcub1", {0, scan::left}},      {"kcuf1", {0, scan::right}},
    {"khome", {0, scan::home}},      {"kend", {0, scan::end}},
    {"kpp", {0, scan::page_up}},     {"knp", {0, scan::page_down}},
    {"kich1", {0, scan::insert}},    {"kdch1", {0, scan::del}},
    {"kf1", {0, 59}},                {"kf2", {0, 60}},
    {"kf3", {0, 61}},                {"kf4", {0, 62}},
    {"kf5", {0, 63}},                {"kf6", {0, 64}},
    {"kf7", {0, 65}},                {"kf8", {0, 66}},
    {"kf9", {0, 67}},                {"kf10", {0, 68}},
    {"kf11", {0, scan::f11}},        {"kf12", {0, scan::f12}},
    {"kcbt", {0, scan::shift_tab}},  {"kLFT5", {0, scan::ctrl_left}},
    {"kRIT5", {0, scan::ctrl_right}}, {"kHOM5", {0, scan::ctrl_home}},
    {"kEND5", {0, scan::ctrl_end}},  {"kPRV5", {0, scan::ctrl_page_up}},
    {"kNXT5", {0, scan::ctrl_page_down}}, {"kDC5", {0, 147}},
}};

// A sequence worth learning: an escape sequence. Terminal types that describe a key as a single
// control byte (Backspace for Left, DEL for Delete) would otherwise take those keys away.
bool is_escape_sequence(const char* s) {
  return s != nullptr && s != reinterpret_cast<const char*>(-1) && s[0] == '\x1b' && s[1] != '\0';
}

}  // namespace

void learn_terminfo_keys(key_decoder& decoder, const char* term) {
  if (term == nullptr || *term == '\0') return;
  // setupterm makes its entry the current one; whatever was current before is put back after.
  // With an error out-parameter a missing entry is reported here instead of ending the program.
  TERMINAL* before = cur_term;
  int error = 0;
  if (setupterm(term, -1, &error) != 0) {  // 0 is curses' OK
    set_curterm(before);
    return;
  }
  for (const capability& c : key_capabilities) {
    const char* sequence = tigetstr(c.name);
    if (is_escape_sequence(sequence)) decoder.learn(sequence, c.key);
  }
  TERMINAL* ours = set_curterm(before);
  if (ours != before) del_curterm(ours);
}

namespace detail {

bool read_terminfo_caps(const char* term, terminal_caps& caps) {
  TERMINAL* before = cur_term;
  int error = 0;
  if (setupterm(term, -1, &error) != 0) {
    set_curterm(before);
    return false;
  }
  auto has = [](const char* name) {
    const char* s = tigetstr(name);
    return s != nullptr && s != reinterpret_cast<const char*>(-1);
  };
  caps.addressing = has("cup");
  caps.bce = tigetflag("bce") > 0;
  caps.erase_characters = has("ech");
  caps.erase_line = has("el");
  caps.erase_display = has("ed");
  caps.scroll_region = has("csr");
  caps.to_column = has("hpa");
  caps.to_row = has("vpa");
  caps.late_wrap = tigetflag("xenl") > 0;
  caps.style = has("Ss") ? cursor_style::decscusr : cursor_style::none;
  TERMINAL* ours = set_curterm(before);
  if (ours != before) del_curterm(ours);
  return true;
}

}  // namespace detail
}  // namespace tw
