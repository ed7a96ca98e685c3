#include "archive.h"

#include <bit>
#include <cmath>
#include <cstring>

namespace twreader {

float decode_mbf_single(const uint8_t bytes[4]) {
  const uint32_t b0 = bytes[0], b1 = bytes[1], b2 = bytes[2], b3 = bytes[3];
  // Exponents 1 and 2 would fall below the smallest normal IEEE exponent: read them as zero.
  if (b3 <= 2) return 0.0f;
  const uint32_t sign = b2 >> 7;
  const uint32_t bits = (sign << 31) | ((b3 - 2) << 23) | ((b2 & 0x7F) << 16) | (b1 << 8) | b0;
  return std::bit_cast<float>(bits);
}

int32_t round_to_int32(float value) {
  // rint rounds ties to even under the default rounding mode.
  const double r = std::rint(static_cast<double>(value));
  if (r >= 2147483647.0) return INT32_MAX;
  if (r <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(r);
}

bool is_conference_block(const block& b) { return std::memcmp(b.data(), "**TWIR**", 8) == 0; }

std::string read_conference_name(const block& b) {
  for (int p = 0; p < block_size; ++p) {
    if (b[p] == conference_name_end) {
      if (p < 8) break;  // an 0xE1 inside the marker cannot happen: the marker is exact
      return std::string(reinterpret_cast<const char*>(b.data()) + 8, p - 8);
    }
  }
  throw bad_archive{};
}

namespace {
std::string field(const block& b, int offset, int width) {
  return std::string(reinterpret_cast<const char*>(b.data()) + offset, width);
}
}  // namespace

message_header decode_message_header(const block& b) {
  message_header h;
  h.message_number = round_to_int32(decode_mbf_single(b.data() + 1));
  h.reference_number = round_to_int32(decode_mbf_single(b.data() + 5));
  h.block_count = b[9];
  h.date_text = field(b, 10, 8);
  h.time_text = field(b, 18, 5);
  h.to_name = field(b, 23, 25);
  h.reply_date = decode_mbf_single(b.data() + 48);
  h.reply_time = field(b, 52, 5);
  h.from_name = field(b, 58, 25);
  h.subject = field(b, 83, 25);
  h.echo_flag = b[121];
  return h;
}

}  // namespace twreader
