/*
 * Cuts words off the front of a text and turns a word into a signed 32-bit number.
 */
#include "command_line.h"

namespace twecho {

std::string split_word(std::string& text) {
  const auto blank = text.find(' ');
  if (blank == std::string::npos) {
    std::string word = std::move(text);
    // A moved-from string has an unspecified value; clearing it makes the empty remainder certain.
    text.clear();
    return word;
  }
  std::string word = text.substr(0, blank);
  text.erase(0, blank + 1);
  return word;
}

int32_t read_number(std::string_view word) {
  std::size_t i = 0;
  while (i < word.size() && word[i] == ' ') ++i;
  bool negative = false;
  if (i < word.size() && word[i] == '-') {
    negative = true;
    ++i;
  }
  // Unsigned arithmetic gives the wrap modulo 2^32 without undefined behaviour.
  uint32_t value = 0;
  // For "-12" value goes 0, 1, 12; the negation below makes it FFFFFFF4h, which is -12.
  for (; i < word.size(); ++i) {
    const char c = word[i];
    if (c == ' ') continue;
    if (c < '0' || c > '9') break;
    value = value * 10u + static_cast<uint32_t>(c - '0');
  }
  if (negative) value = 0u - value;
  return static_cast<int32_t>(value);
}

}  // namespace twecho
