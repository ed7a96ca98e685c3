// Terminal input bytes to PC keystrokes.
//
// The input is cut into units, each decided as soon as it is complete: one byte, one UTF-8
// character, one escape sequence, or one sequence learnt from terminfo. Only the last unit can be
// incomplete; it waits in pending_ until its remaining bytes come or its wait is over:
//  - a bare ESC waits lone_escape_us, then it is the Esc key;
//  - ESC [ and ESC O wait sequence_us for the rest of the sequence; a partial UTF-8 character and
//    a partial learnt sequence wait as long.
// When the long wait runs out, a sequence that never got past ESC [ or ESC O is Alt-[ or Alt-O
// (what xterm sends for those keys); a longer one is dropped whole. Its bytes come from a terminal
// whose answer was cut short, not from the user, and passing them on as an Esc and letters would
// end an edit or answer a prompt the user never answered.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>

#include "cp437.h"
#include "keys.h"

namespace tw {
namespace {

constexpr char esc = 0x1B;

// A sequence that runs longer than this without its final byte is not a terminal's key.
constexpr size_t longest_sequence = 64;

constexpr keystroke esc_key{27, 1};
constexpr keystroke enter_key{13, 28};

// The PC key (US layout) of every printable ASCII character; the shifted symbols share the key of
// their unshifted one.
constexpr std::array<uint8_t, 128> printable_scan = [] {
  std::array<uint8_t, 128> t{};
  auto put = [&t](std::string_view chars, uint8_t scan) {
    for (char c : chars) t[static_cast<uint8_t>(c)] = scan;
  };
  put("1!", 2), put("2@", 3), put("3#", 4), put("4$", 5), put("5%", 6), put("6^", 7);
  put("7&", 8), put("8*", 9), put("9(", 10), put("0)", 11), put("-_", 12), put("=+", 13);
  put("qQ", 16), put("wW", 17), put("eE", 18), put("rR", 19), put("tT", 20), put("yY", 21);
  put("uU", 22), put("iI", 23), put("oO", 24), put("pP", 25), put("[{", 26), put("]}", 27);
  put("aA", 30), put("sS", 31), put("dD", 32), put("fF", 33), put("gG", 34), put("hH", 35);
  put("jJ", 36), put("kK", 37), put("lL", 38), put(";:", 39), put("'\"", 40), put("`~", 41);
  put("\\|", 43), put("zZ", 44), put("xX", 45), put("cC", 46), put("vV", 47), put("bB", 48);
  put("nN", 49), put("mM", 50), put(",<", 51), put(".>", 52), put("/?", 53), put(" ", 57);
  return t;
}();

// One byte that is a whole key by itself: ASCII, or any byte when the input is not UTF-8.
keystroke byte_key(uint8_t b) {
  switch (b) {
    case 0x08:
    case 0x7F:
      return {8, 14};
    case 0x09:
      return {9, 15};
    case 0x0D:
      return enter_key;
    case 0x1B:
      return esc_key;
    case 0x00:  // Ctrl-@ (Ctrl-2 on the PC)
      return {0, 3};
    case 0x1C:
      return {0x1C, 43};  // Ctrl-backslash
    case 0x1D:
      return {0x1D, 27};  // Ctrl-]
    case 0x1E:
      return {0x1E, 7};  // Ctrl-^ (Ctrl-6)
    case 0x1F:
      return {0x1F, 12};  // Ctrl-_ (Ctrl-minus)
    default:
      break;
  }
  if (b >= 1 && b <= 26) return {b, printable_scan['a' + b - 1]};
  if (b < 0x80) return {b, printable_scan[b]};
  return {b, 0};
}

// ESC followed by a printable character: Alt and that key. Letters of either case give the
// letter's key; the digit row gives the PC's Alt codes 120-131.
keystroke alt_key(uint8_t c) {
  uint8_t key = printable_scan[c];
  if (c == ' ') return {' ', 57};
  if (key >= 2 && key <= 13) return {0, static_cast<uint8_t>(key + 118)};
  return {0, key};
}

// The keys without a character that sequences name, with their PC codes under each modifier.
struct named_key {
  uint8_t plain, shift, ctrl, alt;
};

enum key_name {
  k_up, k_down, k_left, k_right, k_home, k_end, k_page_up, k_page_down, k_insert, k_delete,
  k_f1, k_f2, k_f3, k_f4, k_f5, k_f6, k_f7, k_f8, k_f9, k_f10, k_f11, k_f12, k_count
};

// Shift and Alt with the cursor keys give the plain key; Ctrl gives the PC's Ctrl codes.
constexpr std::array<named_key, k_count> named_keys = {{
    {72, 72, 141, 72},   {80, 80, 145, 80},  {75, 75, 115, 75},  {77, 77, 116, 77},
    {71, 71, 119, 71},   {79, 79, 117, 79},  {73, 73, 132, 73},  {81, 81, 118, 81},
    {82, 82, 146, 82},   {83, 83, 147, 83},  {59, 84, 94, 104},  {60, 85, 95, 105},
    {61, 86, 96, 106},   {62, 87, 97, 107},  {63, 88, 98, 108},  {64, 89, 99, 109},
    {65, 90, 100, 110},  {66, 91, 101, 111}, {67, 92, 102, 112}, {68, 93, 103, 113},
    {133, 135, 137, 139}, {134, 136, 138, 140},
}};

// xterm's modifier parameter: 1 + (1 shift, 2 alt, 4 ctrl, 8 meta).
keystroke with_modifier(key_name k, int modifier) {
  const named_key& n = named_keys[k];
  int bits = modifier > 1 ? modifier - 1 : 0;
  if (bits & 4) return {0, n.ctrl};
  if (bits & (2 | 8)) return {0, n.alt};
  if (bits & 1) return {0, n.shift};
  return {0, n.plain};
}

// The numeric parameters of a sequence ("1;5" → 1, 5); an empty or odd one counts as 0. A
// sub-parameter after ':' is ignored.
std::array<int, 4> numbers_of(std::string_view params, size_t& count) {
  std::array<int, 4> n{};
  count = 0;
  if (params.empty()) return n;
  size_t i = 0;
  while (count < n.size()) {
    size_t end = params.find(';', i);
    std::string_view field = params.substr(i, end == std::string_view::npos ? end : end - i);
    field = field.substr(0, field.find(':'));
    int value = 0;
    for (char c : field) {
      if (c < '0' || c > '9' || value > 100000) {
        value = 0;
        break;
      }
      value = value * 10 + (c - '0');
    }
    n[count++] = value;
    if (end == std::string_view::npos) break;
    i = end + 1;
  }
  return n;
}

// The key of "CSI n ~" (VT220, Linux console, rxvt): n → key.
std::optional<key_name> tilde_key(int n) {
  switch (n) {
    case 1: case 7: return k_home;  // 1 is Find on the VT220 keypad, 7 is rxvt's Home
    case 2: return k_insert;
    case 3: return k_delete;
    case 4: case 8: return k_end;   // 4 is Select, 8 is rxvt's End
    case 5: return k_page_up;
    case 6: return k_page_down;
    case 11: return k_f1;
    case 12: return k_f2;
    case 13: return k_f3;
    case 14: return k_f4;
    case 15: return k_f5;
    case 17: return k_f6;
    case 18: return k_f7;
    case 19: return k_f8;
    case 20: return k_f9;
    case 21: return k_f10;
    case 23: return k_f11;
    case 24: return k_f12;
    default: return std::nullopt;
  }
}

std::optional<key_name> letter_key(char final_byte) {
  switch (final_byte) {
    case 'A': return k_up;
    case 'B': return k_down;
    case 'C': return k_right;
    case 'D': return k_left;
    case 'H': return k_home;
    case 'F': return k_end;
    case 'P': return k_f1;
    case 'Q': return k_f2;
    case 'R': return k_f3;
    case 'S': return k_f4;
    default: return std::nullopt;
  }
}

// A complete CSI sequence: parameter bytes, intermediate bytes, final byte.
std::optional<keystroke> csi_key(std::string_view params, std::string_view intermediates,
                                 char final_byte) {
  if (!params.empty() && params[0] >= '<') return std::nullopt;  // private: reports, mouse
  size_t count = 0;
  std::array<int, 4> n = numbers_of(params, count);
  if (!intermediates.empty()) {
    // rxvt's Shift with the editing and function keys: CSI n $, nothing after.
    if (intermediates == "$" && final_byte == 0 && count == 1)
      if (auto k = tilde_key(n[0])) return with_modifier(*k, 2);
    return std::nullopt;
  }
  switch (final_byte) {
    case '~':
    case '^':  // rxvt: Ctrl
    case '@':  // rxvt: Ctrl and Shift
      if (count == 0) return std::nullopt;
      if (auto k = tilde_key(n[0])) {
        int modifier = final_byte == '~' ? (count >= 2 ? n[1] : 1) : 5;
        return with_modifier(*k, modifier);
      }
      return std::nullopt;
    case 'Z':
      return keystroke{0, scan::shift_tab};
    case 'R':  // a cursor-position report, also the form of xterm's Shift-F3: taken as the report
      return std::nullopt;
    case 'a': case 'b': case 'c': case 'd':  // rxvt: Shift with an arrow
      return with_modifier(*letter_key(static_cast<char>(final_byte - 'a' + 'A')), 1);
    default:
      break;
  }
  if (auto k = letter_key(final_byte)) {
    // CSI A, CSI 1;5A, and the older CSI 5A
    int modifier = count >= 2 ? n[1] : (count == 1 && n[0] > 1 ? n[0] : 1);
    if (count >= 2 && n[0] > 1) return std::nullopt;
    return with_modifier(*k, modifier);
  }
  return std::nullopt;
}

// A complete SS3 sequence (ESC O, parameters, final byte).
std::optional<keystroke> ss3_key(std::string_view params, char final_byte) {
  size_t count = 0;
  std::array<int, 4> n = numbers_of(params, count);
  int modifier = count == 0 ? 1 : n[count - 1];
  if (auto k = letter_key(final_byte)) return with_modifier(*k, modifier);
  if (final_byte >= 'a' && final_byte <= 'd')  // rxvt: Ctrl with an arrow
    return with_modifier(*letter_key(static_cast<char>(final_byte - 'a' + 'A')), 5);
  if (final_byte == 'M') return enter_key;  // the keypad in application mode
  if (final_byte == 'X') return byte_key('=');
  if (final_byte >= 'j' && final_byte <= 'y')
    return byte_key(static_cast<uint8_t>("*+,-./0123456789"[final_byte - 'j']));
  return std::nullopt;
}

// The length of the UTF-8 character at the start of s: > 0 complete, 0 valid so far but cut
// short, -1 not valid UTF-8.
int utf8_length(std::string_view s, char32_t& code_point) {
  auto byte = [&s](size_t i) { return static_cast<uint8_t>(s[i]); };
  uint8_t lead = byte(0);
  int length;
  uint8_t low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code_point = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;  // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code_point = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return -1;
  }
  for (int i = 1; i < length; ++i) {
    if (static_cast<size_t>(i) >= s.size()) return 0;
    uint8_t b = byte(i);
    if (b < (i == 1 ? low : 0x80) || b > (i == 1 ? high : 0xBF)) return -1;
    code_point = (code_point << 6) | (b & 0x3F);
  }
  return length;
}

}  // namespace

key_decoder::key_decoder(timing t, bool utf8) : timing_(t), utf8_(utf8) {}

void key_decoder::learn(const std::string& sequence, keystroke key) {
  // A sequence that is a mere start of others would swallow every key that begins with it.
  if (sequence.empty() || sequence == "\x1b" || sequence == "\x1b[" || sequence == "\x1bO")
    return;
  learnt_[sequence] = key;
}

void key_decoder::feed(std::string_view bytes, int64_t now_us, std::vector<keystroke>& out) {
  // Bytes already pending whose wait ran out before these came are decided on their own.
  advance(now_us, out);
  size_t before = pending_.size();
  pending_.append(bytes);
  size_t total = pending_.size();
  decode(false, out);
  // The wait of a unit counts from the arrival of its first byte: when the unit that waited was
  // decided, what is left began with these bytes.
  if (before == 0 || pending_.size() < total) pending_since_us_ = now_us;
}

void key_decoder::advance(int64_t now_us, std::vector<keystroke>& out) {
  std::optional<int64_t> due = deadline_us();
  if (due && now_us >= *due) decode(true, out);
}

std::optional<int64_t> key_decoder::deadline_us() const {
  if (pending_.empty()) return std::nullopt;
  if (pending_ == "\x1b") return pending_since_us_ + timing_.lone_escape_us;
  return pending_since_us_ + timing_.sequence_us;
}

void key_decoder::decode(bool timed_out, std::vector<keystroke>& out) {
  std::string_view input = pending_;
  size_t at = 0;
  auto byte = [&input](size_t i) { return static_cast<uint8_t>(input[i]); };

  while (at < input.size()) {
    std::string_view s = input.substr(at);

    // Bracketed paste: every character between the two marks is a pasted character (its code
    // page 437 code), up to the first line end; what follows the line end is dropped.
    constexpr std::string_view paste_start = "\x1b[200~", paste_end = "\x1b[201~";
    if (s.starts_with(paste_start)) {
      in_paste_ = true;
      paste_line_ended_ = false;
      at += paste_start.size();
      continue;
    }
    if (in_paste_) {
      if (s.starts_with(paste_end)) {
        in_paste_ = false;
        at += paste_end.size();
        continue;
      }
      const uint8_t b = byte(at);
      // Either mark cut short waits for the rest: both are taken here whole.
      if (b == esc && (paste_end.starts_with(s) || paste_start.starts_with(s)) && !timed_out) break;
      size_t length = 1;
      std::optional<uint8_t> code = b;
      if (b >= 0x80 && utf8_) {
        char32_t code_point = 0;
        const int n = utf8_length(s, code_point);
        if (n == 0 && !timed_out) break;
        if (n > 0) {
          length = static_cast<size_t>(n);
          code = cp437::from_unicode(code_point);
        }
      }
      if (b == '\r' || b == '\n') paste_line_ended_ = true;
      if (!paste_line_ended_ && code) out.push_back({*code, scan::pasted});
      at += length;
      continue;
    }

    // Sequences learnt from terminfo come first; the longest one that matches wins.
    if (!learnt_.empty()) {
      size_t matched = 0;
      keystroke key;
      bool could_grow = false;
      for (auto it = learnt_.lower_bound(std::string(1, s[0]));
           it != learnt_.end() && it->first[0] == s[0]; ++it) {
        const std::string& seq = it->first;
        if (seq.size() <= s.size()) {
          if (s.starts_with(seq) && seq.size() > matched) matched = seq.size(), key = it->second;
        } else if (std::string_view(seq).starts_with(s)) {
          could_grow = true;
        }
      }
      if (could_grow && !timed_out) break;
      if (matched > 0) {
        out.push_back(key);
        at += matched;
        continue;
      }
    }

    uint8_t b = byte(at);
    if (b != esc) {
      if (b < 0x80 || !utf8_) {
        out.push_back(byte_key(b));
        ++at;
        continue;
      }
      char32_t code_point = 0;
      int length = utf8_length(s, code_point);
      if (length == 0 && !timed_out) break;
      if (length <= 0) {  // not UTF-8, or cut short for good: the byte stands for itself
        out.push_back(byte_key(b));
        ++at;
        continue;
      }
      if (std::optional<uint8_t> code = cp437::from_unicode(code_point))
        out.push_back({*code, 0});
      at += static_cast<size_t>(length);  // a character the code page lacks gives no key
      continue;
    }

    // ESC
    if (s.size() == 1) {
      if (!timed_out) break;
      out.push_back(esc_key);
      ++at;
      continue;
    }
    uint8_t second = byte(at + 1);
    if (second == '[' || second == 'O') {
      bool csi = second == '[';
      if (s.size() == 2) {
        if (!timed_out) break;
        out.push_back(alt_key(second));  // Alt-[ or Alt-O, which send just these two bytes
        at += 2;
        continue;
      }
      if (csi && s[2] == '[') {  // the Linux console's F1-F5: ESC [ [ A .. E
        if (s.size() == 3) {
          if (!timed_out) break;
          at += 3;
          continue;
        }
        if (s[3] >= 'A' && s[3] <= 'E') {
          out.push_back(with_modifier(static_cast<key_name>(k_f1 + (s[3] - 'A')), 1));
          at += 4;
        } else {
          at += 3;  // a CSI whose final byte is '['
        }
        continue;
      }
      size_t i = 2;
      size_t end = std::min(s.size(), longest_sequence);
      while (i < end && byte(at + i) >= 0x30 && byte(at + i) <= 0x3F) ++i;
      size_t params_end = i;
      std::string_view params = s.substr(2, params_end - 2);
      // rxvt's "CSI n $" ends at its '$', whatever comes next: deciding it there gives the same
      // key whether the bytes after it arrive with it or later.
      const bool rxvt_dollar = csi && !params.empty() &&
                               params.find_first_not_of("0123456789") == std::string_view::npos &&
                               i < end && byte(at + i) == '$';
      if (rxvt_dollar)
        ++i;
      else
        while (csi && i < end && byte(at + i) >= 0x20 && byte(at + i) <= 0x2F) ++i;
      std::string_view intermediates = s.substr(params_end, i - params_end);
      if (rxvt_dollar) {
        if (auto key = csi_key(params, intermediates, 0)) out.push_back(*key);
        at += i;  // rxvt sends nothing after the '$'
        continue;
      }
      if (i == longest_sequence) {  // too long to be a key: dropped, the rest decided anew
        at += i;
        continue;
      }
      if (i == s.size()) {
        if (!timed_out) break;
        at += i;  // cut short for good: dropped
        continue;
      }
      uint8_t last = byte(at + i);
      if (last >= 0x40 && last <= 0x7E) {
        std::optional<keystroke> key = csi ? csi_key(params, intermediates, static_cast<char>(last))
                                           : ss3_key(params, static_cast<char>(last));
        if (key) out.push_back(*key);
        at += i + 1;
        continue;
      }
      // Broken off by a byte that cannot be part of a sequence. ESC [ or ESC O with nothing more
      // was Alt-[ or Alt-O; a longer broken sequence is dropped. The byte is decided on its own.
      if (i == 2) out.push_back(alt_key(second));
      at += i;
      continue;
    }
    if (second >= 0x20 && second < 0x7F) {
      out.push_back(alt_key(second));
      at += 2;
      continue;
    }
    // Alt with Backspace, Enter or Tab, which terminals send as ESC and the key's byte: the PC's
    // Alt codes for them (no character).
    if (second == 0x7F || second == 0x08 || second == '\r' || second == '\t') {
      out.push_back({0, uint8_t(second == '\r' ? 28 : second == '\t' ? 165 : 14)});
      at += 2;
      continue;
    }
    // ESC ESC, or ESC before another control or a non-ASCII byte: the Esc key, then that byte
    // decided on its own.
    out.push_back(esc_key);
    ++at;
  }
  pending_.erase(0, at);
}

key_decoder::timing timing_from_environment() {
  key_decoder::timing t;
  const char* ssh_connection = std::getenv("SSH_CONNECTION");
  const char* ssh_tty = std::getenv("SSH_TTY");
  bool over_ssh = (ssh_connection && *ssh_connection) || (ssh_tty && *ssh_tty);
  t.lone_escape_us = over_ssh ? 60'000 : 25'000;
  // ESCDELAY as curses reads it: a whole number of milliseconds; anything else is ignored.
  if (const char* delay = std::getenv("ESCDELAY"); delay && *delay) {
    char* end = nullptr;
    long ms = std::strtol(delay, &end, 10);
    if (end && *end == '\0' && ms >= 0) {
      // Too short a wait splits real sequences into Esc and letters; too long makes Esc feel dead.
      ms = std::clamp(ms, 5L, 1000L);
      t.lone_escape_us = ms * 1000;
    }
  }
  t.sequence_us = std::max<int64_t>(t.sequence_us, t.lone_escape_us);
  return t;
}

}  // namespace tw
