// The command-line rules of twecho: words split on blanks only, numbers read the old way.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace twecho {

// Splits text at its first blank (32): returns the part before it and leaves the part after it
// in text. Without a blank the whole text is the word and text becomes empty. Tabs belong to the
// word they stand in; two blanks in a row give an empty word.
std::string split_word(std::string& text);

// Reads a number from a word: leading blanks skipped, an optional minus sign, then digits (blanks
// among them skipped) up to the first other character. Built as value * 10 + digit in 32 bits,
// wrapping on overflow, negated after a minus sign. No digit gives 0; '+' is not a sign.
int32_t read_number(std::string_view word);

}  // namespace twecho
