// Code page 437: the symbol of every code, in Unicode and UTF-8, the way back, and ASCII
// stand-ins for terminals that cannot show the symbols.
#include "cp437.h"

#include <algorithm>
#include <array>
#include <utility>

namespace tw::cp437 {
namespace {

// The symbol of every code. 0 and 32 are blanks; 255 is the no-break space, also a blank.
constexpr std::array<char32_t, 256> symbols = {
    // 0x00
    U' ', U'☺', U'☻', U'♥', U'♦', U'♣', U'♠', U'•', U'◘', U'○', U'◙', U'♂', U'♀', U'♪', U'♫', U'☼',
    // 0x10
    U'►', U'◄', U'↕', U'‼', U'¶', U'§', U'▬', U'↨', U'↑', U'↓', U'→', U'←', U'∟', U'↔', U'▲', U'▼',
    // 0x20
    U' ', U'!', U'"', U'#', U'$', U'%', U'&', U'\'', U'(', U')', U'*', U'+', U',', U'-', U'.', U'/',
    // 0x30
    U'0', U'1', U'2', U'3', U'4', U'5', U'6', U'7', U'8', U'9', U':', U';', U'<', U'=', U'>', U'?',
    // 0x40
    U'@', U'A', U'B', U'C', U'D', U'E', U'F', U'G', U'H', U'I', U'J', U'K', U'L', U'M', U'N', U'O',
    // 0x50
    U'P', U'Q', U'R', U'S', U'T', U'U', U'V', U'W', U'X', U'Y', U'Z', U'[', U'\\', U']', U'^', U'_',
    // 0x60
    U'`', U'a', U'b', U'c', U'd', U'e', U'f', U'g', U'h', U'i', U'j', U'k', U'l', U'm', U'n', U'o',
    // 0x70
    U'p', U'q', U'r', U's', U't', U'u', U'v', U'w', U'x', U'y', U'z', U'{', U'|', U'}', U'~', U'⌂',
    // 0x80
    U'Ç', U'ü', U'é', U'â', U'ä', U'à', U'å', U'ç', U'ê', U'ë', U'è', U'ï', U'î', U'ì', U'Ä', U'Å',
    // 0x90
    U'É', U'æ', U'Æ', U'ô', U'ö', U'ò', U'û', U'ù', U'ÿ', U'Ö', U'Ü', U'¢', U'£', U'¥', U'₧', U'ƒ',
    // 0xA0
    U'á', U'í', U'ó', U'ú', U'ñ', U'Ñ', U'ª', U'º', U'¿', U'⌐', U'¬', U'½', U'¼', U'¡', U'«', U'»',
    // 0xB0
    U'░', U'▒', U'▓', U'│', U'┤', U'╡', U'╢', U'╖', U'╕', U'╣', U'║', U'╗', U'╝', U'╜', U'╛', U'┐',
    // 0xC0
    U'└', U'┴', U'┬', U'├', U'─', U'┼', U'╞', U'╟', U'╚', U'╔', U'╩', U'╦', U'╠', U'═', U'╬', U'╧',
    // 0xD0
    U'╨', U'╤', U'╥', U'╙', U'╘', U'╒', U'╓', U'╫', U'╪', U'┘', U'┌', U'█', U'▄', U'▌', U'▐', U'▀',
    // 0xE0
    U'α', U'ß', U'Γ', U'π', U'Σ', U'σ', U'µ', U'τ', U'Φ', U'Θ', U'Ω', U'δ', U'∞', U'φ', U'ε', U'∩',
    // 0xF0
    U'≡', U'±', U'≥', U'≤', U'⌠', U'⌡', U'÷', U'≈', U'°', U'∙', U'·', U'√', U'ⁿ', U'²', U'■', U'\u00A0',
};

// Printable ASCII stand-ins, one per code: accented letters become their base letter, lines of
// the box-drawing set + - |, blocks #, and what has no good likeness '?'.
constexpr std::string_view ascii_stand_ins =
    " oo*****#o#????*><|!PS_|^v><L-^v"   // 0x00: faces, suits, bullets, notes, arrows
    " !\"#$%&'()*+,-./0123456789:;<=>?"  // 0x20
    "@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_"  // 0x40
    "`abcdefghijklmnopqrstuvwxyz{|}~^"   // 0x60, 0x7F the house
    "CueaaaaceeeiiiAAEaAooouuyOUcLYPf"   // 0x80: accented letters, currency
    "aiounNao?--?\?!<>###|++++++|+++++"  // 0xA0: letters, signs, shades, box drawing
    "++++-++++++++-+++++++++++++#####"   // 0xC0: box drawing, blocks
    "aBGpSsutFOOd?fen=+><||/~o..vn2# ";  // 0xE0: Greek letters, mathematical signs

static_assert(ascii_stand_ins.size() == 256);

// Up to four UTF-8 bytes of one symbol and how many there are.
struct utf8_symbol {
  std::array<char, 4> bytes{};
  uint8_t length = 0;
};

constexpr utf8_symbol encode(char32_t c) {
  utf8_symbol s;
  if (c < 0x80) {
    s.bytes[0] = static_cast<char>(c);
    s.length = 1;
  } else if (c < 0x800) {
    s.bytes[0] = static_cast<char>(0xC0 | (c >> 6));
    s.bytes[1] = static_cast<char>(0x80 | (c & 0x3F));
    s.length = 2;
  } else {  // every symbol of the code page lies in the Basic Multilingual Plane
    s.bytes[0] = static_cast<char>(0xE0 | (c >> 12));
    s.bytes[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s.bytes[2] = static_cast<char>(0x80 | (c & 0x3F));
    s.length = 3;
  }
  return s;
}

constexpr std::array<utf8_symbol, 256> utf8_symbols = [] {
  std::array<utf8_symbol, 256> table{};
  for (size_t i = 0; i < 256; ++i) table[i] = encode(symbols[i]);
  return table;
}();

// Code points that lead back to a code, sorted for a binary search. Code 0 is left out: its blank
// is the one of code 32. A few look-alikes that keyboards and other character sets produce for
// the code page's Greek and sign symbols are added.
struct way_back {
  char32_t code_point;
  uint8_t code;
};

constexpr std::array<way_back, 6> look_alikes = {{
    {U'\u03B2', 0xE1},  // Greek beta: the code page's sharp s stands for it too
    {U'\u03BC', 0xE6},  // Greek mu, beside the micro sign
    {U'\u2126', 0xEA},  // ohm sign, beside Greek omega
    {U'\u2205', 0xED},  // empty set, drawn like the code page's phi
    {U'\u2208', 0xEE},  // element of, drawn like the code page's epsilon
    {U'\u03D5', 0xED},  // the other form of phi
}};

constexpr auto ways_back = [] {
  std::array<way_back, 255 + look_alikes.size()> table{};
  size_t n = 0;
  for (size_t i = 1; i < 256; ++i) table[n++] = {symbols[i], static_cast<uint8_t>(i)};
  for (const way_back& w : look_alikes) table[n++] = w;
  std::sort(table.begin(), table.end(),
            [](const way_back& a, const way_back& b) { return a.code_point < b.code_point; });
  return table;
}();

constexpr bool each_code_point_once() {
  for (size_t i = 1; i < ways_back.size(); ++i)
    if (ways_back[i - 1].code_point == ways_back[i].code_point) return false;
  return true;
}
static_assert(each_code_point_once());

}  // namespace

std::string_view to_utf8(uint8_t code) {
  const utf8_symbol& s = utf8_symbols[code];
  return {s.bytes.data(), s.length};
}

char32_t to_unicode(uint8_t code) { return symbols[code]; }

std::optional<uint8_t> from_unicode(char32_t code_point) {
  // Typed control keys stay control characters rather than becoming the symbols of their codes.
  if (code_point < 0x20 || code_point == 0x7F) return static_cast<uint8_t>(code_point);
  auto it = std::lower_bound(
      ways_back.begin(), ways_back.end(), code_point,
      [](const way_back& w, char32_t c) { return w.code_point < c; });
  if (it == ways_back.end() || it->code_point != code_point) return std::nullopt;
  return it->code;
}

char to_ascii(uint8_t code) { return ascii_stand_ins[code]; }

}  // namespace tw::cp437
