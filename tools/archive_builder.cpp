/*
 * Turns a line-by-line text description into the bytes of a message archive built on 128-byte
 * blocks. build_archive reads the description once, top to bottom, and appends opening,
 * conference, plain and raw bytes to the output as their lines come. A message is gathered field
 * by field instead, and message_blocks lays it out only when a later line or the end of the
 * description closes it. The small parsers above it turn the rest of a line into text, bytes or
 * numbers, and report bad input as a build_error carrying the line number.
 */
#include "archive_builder.h"

#include <bit>
#include <cstdlib>
#include <cstring>

#include "cp437.h"

namespace twarc {

namespace {

constexpr size_t block_size = 128;

// The result has exactly width bytes: longer text is cut without an error, shorter text is filled.
// message_blocks relies on this to keep its later fields at their offsets.
std::string fixed(std::string_view s, size_t width, char fill) {
  std::string out(s.substr(0, width));
  out.resize(width, fill);
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A word of the description as a message quotes it: its first 40 bytes (cut before a UTF-8
// character's continuation bytes), "..." after them when there are more.
std::string quoted(std::string_view word) {
  constexpr size_t most = 40;
  if (word.size() <= most) return "\"" + std::string(word) + "\"";
  // word[cut] is the first byte left out. With a two-byte character at 39 and 40, word[40] is a
  // continuation byte, so cut drops to 39 and the whole character goes.
  size_t cut = most;
  while (cut > 0 && (static_cast<uint8_t>(word[cut]) & 0xC0) == 0x80) --cut;
  return "\"" + std::string(word.substr(0, cut)) + "...\"";
}

// One UTF-8 character at s[i] as its code page 437 byte; i moves to its last byte.
char cp437_byte(std::string_view s, size_t& i, int line) {
  const auto lead = static_cast<uint8_t>(s[i]);
  // A stray continuation byte (80h to BFh) gives length 0 and is refused below.
  const int length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (length == 0 || i + length > s.size()) throw build_error(line, "not UTF-8");
  // The mask keeps the lead byte's payload bits: 1Fh, 0Fh or 07h for 2, 3 or 4 bytes. For C2h B0h
  // that is 2, and the loop makes (2 << 6) | 30h = B0h, the degree sign.
  char32_t c = lead & (0x7F >> length);
  for (int k = 1; k < length; ++k) {
    const auto b = static_cast<uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) throw build_error(line, "not UTF-8");
    c = (c << 6) | (b & 0x3F);
  }
  const std::optional<uint8_t> code = tw::cp437::from_unicode(c);
  if (!code) throw build_error(line, "a character that code page 437 does not hold");
  // One less than the length, because the loop in unescape steps i once more.
  i += length - 1;
  return static_cast<char>(*code);
}

// UTF-8 characters become their code page 437 bytes; escapes \xHH, \\ and \" (and, when
// no_separator is given, a closing \c).
std::string unescape(std::string_view s, int line, bool* no_separator = nullptr) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (static_cast<uint8_t>(s[i]) >= 0x80) {
      out += cp437_byte(s, i, line);
      continue;
    }
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    if (i + 1 >= s.size()) throw build_error(line, "a lone backslash at the end of the line");
    const char c = s[i + 1];
    if (c == '\\' || c == '"') {
      out += c;
      ++i;
    } else if (c == 'x' && i + 3 < s.size() && hex_digit(s[i + 2]) >= 0 &&
               hex_digit(s[i + 3]) >= 0) {
      // The byte goes out as it is, without the code page lookup, so \xHH can give any value: \x41
      // is 4 * 16 + 1 = 65.
      out += static_cast<char>(hex_digit(s[i + 2]) * 16 + hex_digit(s[i + 3]));
      i += 3;
    } else if (c == 'c' && no_separator != nullptr && i + 2 == s.size()) {
      *no_separator = true;
      ++i;
    } else {
      // Also reached by \x without two hexadecimal digits, and by \c before the end of the line or
      // where the caller passed no flag for it.
      throw build_error(line, "unknown escape \\" + std::string(1, c));
    }
  }
  return out;
}

// The value of a keyword line: quoted (blanks kept) or the rest with trailing blanks dropped.
std::string text_value(std::string_view v, int line) {
  if (!v.empty() && v.front() == '"') {
    size_t end = 1;
    while (end < v.size() && v[end] != '"') end += v[end] == '\\' ? 2 : 1;
    // A backslash as the last character takes end one past the size, hence >= and not ==.
    if (end >= v.size()) throw build_error(line, "a text without its closing quote");
    return unescape(v.substr(1, end - 1), line);
  }
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
  // Trailing blanks went before the escapes were read, so a final blank written as \x20 stays.
  return unescape(v, line);
}

// The length is checked after unescaping, so \xE1 or one UTF-8 character counts as one byte. A
// blank has to be quoted, or it is trimmed away and refused as empty.
uint8_t byte_value(std::string_view v, int line) {
  const std::string t = text_value(v, line);
  if (t.size() != 1) throw build_error(line, "one byte expected");
  return static_cast<uint8_t>(t[0]);
}

// Takes either a decimal number to be encoded, or "mbf" and the four stored bytes in hexadecimal,
// first byte first: "10" and "mbf 00 00 20 84" give the same result.
std::array<uint8_t, 4> number_value(std::string_view v, int line) {
  const std::string t = text_value(v, line);
  if (t.rfind("mbf", 0) == 0) {
    std::array<uint8_t, 4> b{};
    const char* p = t.c_str() + 3;
    for (auto& x : b) {
      char* end = nullptr;
      const long n = std::strtol(p, &end, 16);
      if (end == p || n < 0 || n > 255) throw build_error(line, "mbf needs four hexadecimal bytes");
      x = static_cast<uint8_t>(n);
      p = end;
    }
    return b;
  }
  char* end = nullptr;
  const float f = std::strtof(t.c_str(), &end);
  if (t.empty() || *end != '\0') throw build_error(line, "a number expected, not " + quoted(t));
  try {
    // The encoder knows no line numbers, so its range_error is turned into a build_error here.
    return encode_mbf_single(f);
  } catch (const std::range_error&) {
    throw build_error(line, "number too large for the format");
  }
}

// Bytes written as pairs of hexadecimal digits, blanks between pairs optional.
std::string hex_value(std::string_view v, int line) {
  std::string out;
  // The loop header does not advance i; each branch does. A blank may not split a pair: "41 0A" is
  // two bytes, "4 1" an error.
  for (size_t i = 0; i < v.size();) {
    if (v[i] == ' ' || v[i] == '\t' || v[i] == '\r') {
      ++i;
      continue;
    }
    if (i + 1 >= v.size() || hex_digit(v[i]) < 0 || hex_digit(v[i + 1]) < 0)
      throw build_error(line, "hex needs pairs of hexadecimal digits");
    out += static_cast<char>(hex_digit(v[i]) * 16 + hex_digit(v[i + 1]));
    i += 2;
  }
  return out;
}

// Both limits are allowed values. Text after the digits is refused, and so is an empty value.
int integer_value(std::string_view v, int line, int low, int high) {
  const std::string t = text_value(v, line);
  char* end = nullptr;
  const long n = std::strtol(t.c_str(), &end, 10);
  if (t.empty() || *end != '\0' || n < low || n > high)
    throw build_error(line, "a whole number from " + std::to_string(low) + " to " +
                                std::to_string(high) + " expected");
  return static_cast<int>(n);
}

}  // namespace

// The IEEE exponent has bias 127 with the leading 1 before the point; this format has bias 128
// with it after the point, so the stored exponent is 2 higher. The sign takes the top bit of the
// third byte. 10 is 41200000h with exponent 130, which gives 00 00 20 84.
std::array<uint8_t, 4> encode_mbf_single(float value) {
  const uint32_t bits = std::bit_cast<uint32_t>(value);
  const uint32_t exponent = (bits >> 23) & 0xFF;
  // Zero, negative zero and denormals all become four zero bytes, as exponent 0 means zero in this
  // format.
  if (exponent == 0) return {0, 0, 0, 0};
  // Refuses values from 2^127 up, and also infinity and NaN, whose exponent is 255.
  if (exponent + 2 > 255) throw std::range_error("too large for a Microsoft Binary Format single");
  const uint32_t sign = bits >> 31;
  return {static_cast<uint8_t>(bits & 0xFF), static_cast<uint8_t>((bits >> 8) & 0xFF),
          static_cast<uint8_t>(((bits >> 16) & 0x7F) | (sign << 7)),
          static_cast<uint8_t>(exponent + 2)};
}

std::string opening_block(std::string_view text) { return fixed(text, block_size, ' '); }

std::string conference_block(std::string_view name) {
  // The marker's 8 bytes and the closing E1h make 9, so a name is cut at 119 bytes and its end
  // mark still fits the block.
  std::string b = "**TWIR**" + std::string(name.substr(0, block_size - 9)) + "\xE1";
  return fixed(b, block_size, ' ');
}

std::string message_blocks(const message& m) {
  // Rounds up: 0 bytes need no block, 128 need one, 129 need two.
  const size_t text_blocks = (m.text.size() + block_size - 1) / block_size;
  // The count byte includes the header, so 254 text blocks make 255, the most it can hold. A count
  // set by hand lifts this limit.
  if (!m.blocks && text_blocks > 254) throw std::length_error("a message text of more than 254 blocks");
  // The fields below cover all 128 bytes without a gap, so each replace has to put in as many
  // bytes as it takes out.
  std::string h(block_size, '\0');
  h[0] = static_cast<char>(m.status);
  std::memcpy(&h[1], m.number.data(), 4);
  std::memcpy(&h[5], m.refer.data(), 4);
  h[9] = static_cast<char>(m.blocks ? *m.blocks : static_cast<int>(text_blocks + 1));
  h.replace(10, 8, fixed(m.date, 8, ' '));
  h.replace(18, 5, fixed(m.time, 5, ' '));
  h.replace(23, 25, fixed(m.to, 25, ' '));
  std::memcpy(&h[48], m.reply_date.data(), 4);
  h.replace(52, 5, fixed(m.reply_time, 5, ' '));
  h[57] = ' ';
  h.replace(58, 25, fixed(m.from, 25, ' '));
  h.replace(83, 25, fixed(m.subject, 25, ' '));
  h.replace(108, 12, std::string(12, ' '));
  h[120] = ' ';
  h[121] = static_cast<char>(m.echo);
  h.replace(122, 6, std::string(6, ' '));
  // Patches come after the fields so that they win over them. One running past the header's end
  // would lengthen it; build_archive checks for that before storing a patch.
  for (const auto& [offset, bytes] : m.patches) h.replace(offset, bytes.size(), bytes);
  std::string text = m.text;
  text.resize(text_blocks * block_size, static_cast<char>(m.pad));
  return h + text;
}

std::string build_archive(std::string_view description) {
  std::string out;
  std::optional<message> current;
  int current_line = 0;
  bool in_text = false;
  // Where the last opening, conference or block line's block begins, for "at".
  size_t last_block = std::string::npos;
  // Does nothing when no message is open, so any line that starts something new can call it first.
  auto finish_message = [&] {
    if (!current) return;
    try {
      out += message_blocks(*current);
    } catch (const std::length_error& e) {
      throw build_error(current_line, e.what());
    }
    current.reset();
  };

  // A byte order mark, which some Windows editors put before UTF-8 text, is no part of it.
  if (description.starts_with("\xEF\xBB\xBF")) description.remove_prefix(3);
  int line_number = 0;
  while (!description.empty()) {
    ++line_number;
    const size_t nl = description.find('\n');
    std::string_view line = description.substr(0, nl);
    description = nl == description.npos ? std::string_view{} : description.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    if (in_text) {
      // Compared before blanks are trimmed, so an indented "end text" is message text. Blank lines
      // and lines starting with # are text here too.
      if (line == "end text") {
        in_text = false;
        continue;
      }
      bool no_separator = false;
      current->text += unescape(line, line_number, &no_separator);
      // E3h ends each text line. After "ab\c" and "cd" the text holds "abcd" and a single E3h.
      if (!no_separator) current->text += '\xE3';
      continue;
    }

    size_t start = line.find_first_not_of(" \t");
    if (start == line.npos || line[start] == '#') continue;
    line.remove_prefix(start);
    const size_t gap = line.find_first_of(" \t");
    const std::string_view keyword = line.substr(0, gap);
    std::string_view value;
    if (gap != line.npos) {
      value = line.substr(gap);
      // For an all-blank value the search gives npos; min limits it to the size, which
      // remove_prefix must not exceed.
      value.remove_prefix(std::min(value.size(), value.find_first_not_of(" \t")));
    }

    if (keyword == "opening" || keyword == "conference" || keyword == "block") {
      finish_message();
      const std::string t = text_value(value, line_number);
      // Taken after finish_message, which may append a message, and before this block is added, so
      // it is the block's own start.
      last_block = out.size();
      out += keyword == "opening"      ? opening_block(t)
             : keyword == "conference" ? conference_block(t)
                                       : fixed(t, block_size, '\0');
    } else if (keyword == "raw" || keyword == "hex") {
      finish_message();
      // Raw bytes may have any length, so no block is left for "at" to count from.
      last_block = std::string::npos;
      out += keyword == "raw" ? text_value(value, line_number) : hex_value(value, line_number);
    } else if (keyword == "at") {
      const size_t gap2 = value.find_first_of(" \t");
      const int offset = integer_value(value.substr(0, gap2), line_number, 0, block_size - 1);
      std::string_view rest = gap2 == value.npos ? std::string_view{} : value.substr(gap2);
      rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(" \t")));
      const std::string bytes = text_value(rest, line_number);
      if (bytes.empty() || offset + bytes.size() > block_size)
        throw build_error(line_number, "at needs bytes that end within the block");
      if (current) {
        // The open message is not in out yet, so the patch waits for message_blocks and counts
        // from the header's start, even when it follows the text.
        current->patches.emplace_back(offset, bytes);
      } else if (last_block != std::string::npos) {
        out.replace(last_block + offset, bytes.size(), bytes);
      } else {
        throw build_error(line_number, "\"at\" with no block before it");
      }
    } else if (keyword == "message") {
      finish_message();
      last_block = std::string::npos;
      current.emplace();
      // Kept for the error about too long a text, which shows only when the message is closed,
      // many lines later.
      current_line = line_number;
    } else if (!current) {
      throw build_error(line_number, quoted(keyword) + " outside a message");
    } else if (keyword == "text") {
      if (!current->text.empty()) throw build_error(line_number, "a second text for one message");
      in_text = true;
    } else if (keyword == "number") {
      current->number = number_value(value, line_number);
    } else if (keyword == "refer") {
      current->refer = number_value(value, line_number);
    } else if (keyword == "reply_date") {
      current->reply_date = number_value(value, line_number);
    } else if (keyword == "date") {
      current->date = text_value(value, line_number);
    } else if (keyword == "time") {
      current->time = text_value(value, line_number);
    } else if (keyword == "to") {
      current->to = text_value(value, line_number);
    } else if (keyword == "from") {
      current->from = text_value(value, line_number);
    } else if (keyword == "subject") {
      current->subject = text_value(value, line_number);
    } else if (keyword == "reply_time") {
      current->reply_time = text_value(value, line_number);
    } else if (keyword == "echo") {
      current->echo = byte_value(value, line_number);
    } else if (keyword == "status") {
      current->status = byte_value(value, line_number);
    } else if (keyword == "pad") {
      current->pad = byte_value(value, line_number);
    } else if (keyword == "blocks") {
      // Written to the count byte as given, whatever the text's real size.
      current->blocks = integer_value(value, line_number, 0, 255);
    } else {
      throw build_error(line_number, "unknown keyword " + quoted(keyword));
    }
  }
  if (in_text) throw build_error(line_number, "a text without its \"end text\"");
  // The last message has no following line to close it.
  finish_message();
  return out;
}

}  // namespace twarc
