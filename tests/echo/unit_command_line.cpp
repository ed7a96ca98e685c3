// The word split on blanks and the old number reading rule.
#include <gtest/gtest.h>

#include <climits>

#include "command_line.h"

namespace {

struct split_case {
  const char* text;
  const char* word;
  const char* rest;
};

TEST(CommandLine, SplitsAtTheFirstBlankOnly) {
  const split_case cases[] = {
      {"", "", ""},
      {"1", "1", ""},
      {"1 38400 hi", "1", "38400 hi"},
      {"1  38400", "1", " 38400"},       // two blanks: the next word is empty
      {" 1", "", "1"},
      {"38400 ", "38400", ""},           // a trailing blank leaves nothing after it
      {"1\t38400 hi", "1\t38400", "hi"},  // a tab is part of the word
      {"38400  two  blanks ", "38400", " two  blanks "},
  };
  for (const split_case& c : cases) {
    std::string text = c.text;
    const std::string word = twecho::split_word(text);
    EXPECT_EQ(word, c.word) << "splitting \"" << c.text << "\"";
    EXPECT_EQ(text, c.rest) << "splitting \"" << c.text << "\"";
  }
}

struct number_case {
  const char* word;
  int32_t value;
};

TEST(CommandLine, ReadsNumbersTheOldWay) {
  const number_case cases[] = {
      {"", 0},
      {"1", 1},
      {"0038400", 38400},
      {"2abc", 2},
      {"x", 0},
      {"x5", 0},
      {"+5", 0},             // no plus sign
      {"-1", -1},
      {"-", 0},
      {"--1", 0},
      {"-x5", 0},
      {"  12", 12},          // leading blanks skipped
      {"1 2", 12},           // blanks among the digits skipped
      {"\t5", 0},            // a tab ends the reading
      {"5\t6", 5},
      {"2147483647", INT32_MAX},
      {"2147483648", INT32_MIN},  // 32-bit wrap
      {"4294967295", -1},
      {"4294967297", 1},
      {"-2147483648", INT32_MIN},
      {"-4294967295", 1},
      {"99999999999", 1215752191},  // 99999999999 mod 2^32
  };
  for (const number_case& c : cases) {
    EXPECT_EQ(twecho::read_number(c.word), c.value) << "reading \"" << c.word << "\"";
  }
}

}  // namespace
