// Code page 437 symbols, checked both ways for all 256 codes and against the system's own IBM437
// converter.
#include <gtest/gtest.h>
#include <iconv.h>

#include <cctype>
#include <set>
#include <string>

#include "cp437.h"

namespace {

using namespace tw;

// The system converter's UTF-8 for one code page byte.
std::string system_utf8(uint8_t code) {
  // iconv_open names the target encoding first, so this converts from the code page into UTF-8.
  iconv_t cd = iconv_open("UTF-8", "IBM437");
  // Failure is the value -1 cast to iconv_t, not null. The text returned here matches no symbol,
  // so each comparison fails and prints the reason.
  if (cd == reinterpret_cast<iconv_t>(-1)) return "(no IBM437 converter)";
  char in[1] = {static_cast<char>(code)};
  char out[8] = {};
  char* in_p = in;
  char* out_p = out;
  size_t in_left = 1, out_left = sizeof out;
  iconv(cd, &in_p, &in_left, &out_p, &out_left);
  iconv_close(cd);
  // iconv lowers out_left by the bytes it wrote: a three-byte symbol leaves 5 of 8, and 8 - 5 = 3
  // is the length.
  return std::string(out, sizeof out - out_left);
}

// Decodes one UTF-8 sequence strictly; 0xFFFFFFFF when it is not exactly one valid character.
char32_t decode_one(std::string_view s) {
  if (s.empty()) return 0xFFFFFFFF;
  auto b = [&s](size_t i) { return static_cast<uint8_t>(s[i]); };
  // The lead byte gives the length: 0xE2 & 0xF0 is 0xE0, so 3. Stray continuation bytes and
  // four-byte leads give 0 and are refused.
  size_t n = b(0) < 0x80 ? 1 : (b(0) & 0xE0) == 0xC0 ? 2 : (b(0) & 0xF0) == 0xE0 ? 3 : 0;
  if (n == 0 || s.size() != n) return 0xFFFFFFFF;
  char32_t c = n == 1 ? b(0) : n == 2 ? (b(0) & 0x1F) : (b(0) & 0x0F);
  // Each further byte adds six bits. For ♥, E2 99 A5: 0x02 becomes 0x99, then 0x2665.
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0xFFFFFFFF;
    c = (c << 6) | (b(i) & 0x3F);
  }
  // Indexed by length: the smallest code point that needs that many bytes. C0 80 decodes to 0,
  // below 0x80, and is refused.
  char32_t least[] = {0, 0, 0x80, 0x800};
  if (c < least[n]) return 0xFFFFFFFF;  // overlong
  return c;
}

TEST(Cp437, UpperHalfAgreesWithTheSystemConverter) {
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
  for (int c = 128; c < 256; ++c)
    EXPECT_EQ(cp437::to_utf8(static_cast<uint8_t>(c)), system_utf8(static_cast<uint8_t>(c)))
        << "code " << c;
}

TEST(Cp437, PrintableAsciiIsItself) {
  for (int c = 32; c < 127; ++c) {
    EXPECT_EQ(uint32_t(cp437::to_unicode(static_cast<uint8_t>(c))), uint32_t(c));
    EXPECT_EQ(cp437::to_utf8(static_cast<uint8_t>(c)), std::string(1, static_cast<char>(c)));
  }
}

TEST(Cp437, ControlCodesHaveTheirSymbols) {
  const std::string expected = "☺☻♥♦♣♠•◘○◙♂♀♪♫☼►◄↕‼¶§▬↨↑↓→←∟↔▲▼";
  std::string got;
  for (int c = 1; c < 32; ++c) got += cp437::to_utf8(static_cast<uint8_t>(c));
  EXPECT_EQ(got, expected);
  EXPECT_EQ(cp437::to_utf8(127), "⌂");
}

TEST(Cp437, BlanksAreZeroSpaceAndNoBreakSpace) {
  EXPECT_EQ(cp437::to_utf8(0), " ");
  EXPECT_EQ(cp437::to_utf8(32), " ");
  EXPECT_EQ(cp437::to_utf8(255), "\u00A0");
  // Codes 0 and 32 both show a space, so the way back has to pick one: 32.
  EXPECT_EQ(cp437::from_unicode(U' '), 32);
  EXPECT_EQ(cp437::from_unicode(0xA0), 255);
}

TEST(Cp437, EveryCodeIsOneValidCharacterMatchingItsCodePoint) {
  std::set<char32_t> seen;
  for (int c = 0; c < 256; ++c) {
    auto code = static_cast<uint8_t>(c);
    EXPECT_EQ(uint32_t(decode_one(cp437::to_utf8(code))), uint32_t(cp437::to_unicode(code)))
        << "code " << c;
    // Code 0 shares U+0020 with code 32 and would count as a duplicate. The other 255 must differ,
    // or the way back could not tell them apart.
    if (c != 0) {
      EXPECT_TRUE(seen.insert(cp437::to_unicode(code)).second) << "code " << c;
    }
  }
}

TEST(Cp437, RoundTripsEveryCodeButTheBlankOfZero) {
  for (int c = 1; c < 256; ++c) {
    auto code = static_cast<uint8_t>(c);
    EXPECT_EQ(cp437::from_unicode(cp437::to_unicode(code)), code) << "code " << c;
  }
  EXPECT_EQ(cp437::from_unicode(cp437::to_unicode(0)), 32);
}

TEST(Cp437, TypedControlsStayControls) {
  // These are the control characters themselves, not their symbols: U+0001 and ☺ (U+263A) both
  // lead to code 1.
  for (char32_t c : {0U, 1U, 8U, 9U, 13U, 27U, 31U, 127U})
    EXPECT_EQ(cp437::from_unicode(c), static_cast<uint8_t>(c)) << "U+" << uint32_t(c);
}

TEST(Cp437, CharactersOutsideTheCodePage) {
  // Code points are not code page bytes: U+0080 is a control character, though byte 0x80 is Ç.
  // 0x110000 lies just past the last Unicode code point.
  for (char32_t c : {0x80U, 0x9BU, 0x20ACU, 0x4E2DU, 0x1F600U, 0x110000U})
    EXPECT_FALSE(cp437::from_unicode(c).has_value()) << "U+" << std::hex << uint32_t(c);
  EXPECT_EQ(cp437::from_unicode(U'β'), 0xE1);  // the sharp s doubles as beta
  // The micro sign U+00B5 and the Greek mu U+03BC look alike but are two code points; both must
  // reach 0xE6.
  EXPECT_EQ(cp437::from_unicode(U'µ'), 0xE6);
  EXPECT_EQ(cp437::from_unicode(U'μ'), 0xE6);
}

TEST(Cp437, AsciiStandInsArePrintable) {
  for (int c = 0; c < 256; ++c) {
    char a = cp437::to_ascii(static_cast<uint8_t>(c));
    EXPECT_TRUE(a >= 0x20 && a < 0x7F) << "code " << c;
    if (c >= 32 && c < 127) {
      EXPECT_EQ(a, c);
    }
  }
  // Samples by kind of symbol: blanks, accented letters without their accent, single and double
  // lines, crossings and corners, shades and blocks, arrows.
  const std::pair<uint8_t, char> samples[] = {
      {0, ' '},    {255, ' '},  {0x80, 'C'}, {0x82, 'e'}, {0x99, 'O'}, {0xA4, 'n'},
      {0xB3, '|'}, {0xBA, '|'}, {0xC4, '-'}, {0xCD, '-'}, {0xC5, '+'}, {0xC9, '+'},
      {0xDA, '+'}, {0xB0, '#'}, {0xDB, '#'}, {0xFE, '#'}, {0x18, '^'}, {0x1A, '>'}};
  for (auto [code, ascii] : samples) EXPECT_EQ(cp437::to_ascii(code), ascii) << "code " << int(code);
}

}  // namespace
