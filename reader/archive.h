// The message archive: 128-byte blocks, conference blocks, message header blocks with numbers
// in Microsoft Binary Format, text blocks whose lines are separated by 0xE3.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace twreader {

constexpr int block_size = 128;
using block = std::array<uint8_t, block_size>;

constexpr uint8_t line_separator = 0xE3;
constexpr uint8_t conference_name_end = 0xE1;

// Every field of a message header block that the reader uses. Texts keep their full width.
struct message_header {
  int32_t message_number = 0;
  int32_t reference_number = 0;
  int block_count = 0;  // 0-255, the header block included
  std::string date_text;   // 8 bytes
  std::string time_text;   // 5 bytes
  std::string to_name;     // 25 bytes
  float reply_date = 0;    // YYMMDD
  std::string reply_time;  // 5 bytes
  std::string from_name;   // 25 bytes
  std::string subject;     // 25 bytes
  uint8_t echo_flag = 0;
};

// A 4-byte Microsoft Binary Format single (bytes in file order) as an IEEE-754 single, by moving
// the bits. Exponent bytes 0, 1 and 2 give +0; every other value is finite.
float decode_mbf_single(const uint8_t bytes[4]);

// The value rounded to the nearest integer (ties to the even one). Values beyond the signed
// 32-bit range are clamped to its ends.
int32_t round_to_int32(float value);

// True when the block begins with the marker "**TWIR**" exactly.
bool is_conference_block(const block& b);

// The conference name: the bytes from position 9 up to the first 0xE1 of the block. Throws
// bad_archive when the block holds no 0xE1 byte.
struct bad_archive {};
std::string read_conference_name(const block& b);

message_header decode_message_header(const block& b);

}  // namespace twreader
