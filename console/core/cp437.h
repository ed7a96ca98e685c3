// Code page 437: the PC character set, every code 0-255 with its symbol.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tw::cp437 {

// The UTF-8 form of the symbol for a code (0, 32 and 255 are blanks).
std::string_view to_utf8(uint8_t code);

// The Unicode code point of the symbol for a code.
char32_t to_unicode(uint8_t code);

// The code whose symbol is the code point, if code page 437 holds it. Control characters below 32
// and 127 map to themselves.
std::optional<uint8_t> from_unicode(char32_t code_point);

// A plain ASCII stand-in for a code, for terminals whose character set is not UTF-8.
char to_ascii(uint8_t code);

}  // namespace tw::cp437
