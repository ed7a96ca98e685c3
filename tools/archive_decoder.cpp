// twarc decode: any file as a description that builds back into the same bytes.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archive.h"
#include "archive_builder.h"
#include "archive_reading.h"
#include "cp437.h"

namespace twarc {

namespace {

constexpr size_t block_size = twreader::block_size;

// Whether a byte is written as its code page 437 symbol: the symbol must lead back to the byte.
// The zero byte (a blank, like 32) and 255 (a no-break space, easily taken for a blank) are
// written as \xHH instead.
const std::array<bool, 256>& symbol_leads_back() {
  static const std::array<bool, 256> table = [] {
    std::array<bool, 256> t{};
    for (int b = 0; b < 256; ++b) {
      const auto code = static_cast<uint8_t>(b);
      t[b] = b != 0xFF && tw::cp437::from_unicode(tw::cp437::to_unicode(code)) == code;
    }
    return t;
  }();
  return table;
}

void append_hex_byte(std::string& out, uint8_t b) {
  static constexpr char digits[] = "0123456789ABCDEF";
  out += "\\x";
  out += digits[b >> 4];
  out += digits[b & 15];
}

// Bytes as description text: symbols in UTF-8, \xHH, \\ and (when quote is set) \".
std::string escaped(std::string_view bytes, bool quote) {
  std::string out;
  for (const char c : bytes) {
    const auto b = static_cast<uint8_t>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else if (symbol_leads_back()[b]) {
      out += tw::cp437::to_utf8(b);
    } else {
      append_hex_byte(out, b);
    }
  }
  return out;
}

std::string_view without_trailing_blanks(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// A keyword's value for a field padded with blanks: its trailing blanks go (the builder puts
// them back); quoted when empty or when it begins with a blank, which the builder would drop.
std::string field_value(std::string_view bytes) {
  bytes = without_trailing_blanks(bytes);
  if (bytes.empty() || bytes.front() == ' ') return "\"" + escaped(bytes, true) + "\"";
  return escaped(bytes, true);
}

// A keyword's value for bytes that no blanks follow: quoted when its blanks at either end would
// be dropped.
std::string exact_value(std::string_view bytes) {
  if (bytes.empty() || bytes.front() == ' ' || bytes.back() == ' ')
    return "\"" + escaped(bytes, true) + "\"";
  return escaped(bytes, true);
}

std::string quoted(std::string_view bytes) { return "\"" + escaped(bytes, true) + "\""; }

// A 4-byte number: decimal when that builds the same bytes, else "mbf" and the four bytes.
std::string number_value(const uint8_t* b) {
  if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return "0";
  if (b[3] > 2) {
    const float f = twreader::decode_mbf_single(b);
    char digits[48];
    const std::to_chars_result r = std::to_chars(digits, digits + sizeof digits - 1, f);
    *r.ptr = '\0';
    const std::array<uint8_t, 4> again = encode_mbf_single(std::strtof(digits, nullptr));
    if (std::memcmp(again.data(), b, 4) == 0) return digits;
  }
  char text[32];
  std::snprintf(text, sizeof text, "mbf %02X %02X %02X %02X", b[0], b[1], b[2], b[3]);
  return text;
}

void hex_lines(std::string& out, std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  for (size_t i = 0; i < bytes.size(); i += 16) {
    out += "hex";
    for (size_t k = i; k < std::min(bytes.size(), i + 16); ++k) {
      const auto b = static_cast<uint8_t>(bytes[k]);
      out += ' ';
      out += digits[b >> 4];
      out += digits[b & 15];
    }
    out += '\n';
  }
}

// Bytes that no description word holds: whole blocks of zeros as "block", the rest in hex.
void raw_bytes(std::string& out, std::string_view bytes) {
  while (!bytes.empty()) {
    const std::string_view piece = bytes.substr(0, block_size);
    if (piece.size() == block_size && piece.find_first_not_of('\0') == piece.npos) {
      out += "block \"\"\n";
    } else {
      hex_lines(out, piece);
    }
    bytes.remove_prefix(piece.size());
  }
}

bool is_plain_text(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

// An "at" line for the bytes of a block's area that are not the blanks the builder leaves there
// (nothing when all are).
std::string at_line(std::string_view block, size_t offset, size_t width, std::string_view indent) {
  std::string_view bytes = without_trailing_blanks(block.substr(offset, width));
  const size_t first = bytes.find_first_not_of(' ');
  if (first == bytes.npos) return "";
  bytes.remove_prefix(first);
  return std::string(indent) + "at " + std::to_string(offset + first) + " " + quoted(bytes) + "\n";
}

// One line of a message's text, as the text section holds it.
std::string text_line(std::string_view bytes, bool last_without_separator) {
  std::string line = escaped(bytes, false);
  // A blank at the end would be lost to an editor that trims lines: written as \x20.
  if (!line.empty() && line.back() == ' ') {
    line.pop_back();
    line += "\\x20";
  }
  if (line == "end text") line = "\\x65nd text";
  if (last_without_separator) line += "\\c";
  return line;
}

// The header block's bytes that no field holds, and their builder's defaults (blanks).
struct unused_area {
  size_t offset, width;
};
constexpr std::array<unused_area, 4> unused_areas = {{{57, 1}, {108, 12}, {120, 1}, {122, 6}}};

void message_description(std::string& out, std::string_view header, std::string_view text,
                         size_t header_block) {
  const auto* h = reinterpret_cast<const uint8_t*>(header.data());
  out += "# block " + std::to_string(header_block) + "\n";
  out += "message\n";
  out += "  number " + number_value(h + 1) + "\n";
  if (std::memcmp(h + 5, "\0\0\0\0", 4) != 0) out += "  refer " + number_value(h + 5) + "\n";
  out += "  date " + field_value(header.substr(10, 8)) + "\n";
  out += "  time " + field_value(header.substr(18, 5)) + "\n";
  out += "  to " + field_value(header.substr(23, 25)) + "\n";
  out += "  from " + field_value(header.substr(58, 25)) + "\n";
  out += "  subject " + field_value(header.substr(83, 25)) + "\n";
  if (std::memcmp(h + 48, "\0\0\0\0", 4) != 0) out += "  reply_date " + number_value(h + 48) + "\n";
  if (!without_trailing_blanks(header.substr(52, 5)).empty())
    out += "  reply_time " + field_value(header.substr(52, 5)) + "\n";
  if (h[121] != ' ') out += "  echo " + quoted(header.substr(121, 1)) + "\n";
  if (h[0] != ' ') out += "  status " + quoted(header.substr(0, 1)) + "\n";
  for (const unused_area& a : unused_areas) out += at_line(header, a.offset, a.width, "  ");

  const size_t text_blocks = text.size() / block_size;
  // The fill of the last block, a run of blanks or of zero bytes, comes back from "pad"; any
  // other bytes stay in the last line. At least one byte of the last block stays, so that the
  // text still takes as many blocks.
  std::string_view kept = text;
  uint8_t pad = ' ';
  if (!text.empty() && (text.back() == ' ' || text.back() == '\0')) {
    pad = static_cast<uint8_t>(text.back());
    const size_t floor = (text_blocks - 1) * block_size + 1;
    size_t end = text.size();
    while (end > floor && text[end - 1] == static_cast<char>(pad)) --end;
    kept = text.substr(0, end);
  }
  if (static_cast<size_t>(h[9]) != 1 + text_blocks) out += "  blocks " + std::to_string(h[9]) + "\n";
  if (pad != ' ') out += "  pad " + quoted(std::string(1, static_cast<char>(pad))) + "\n";
  if (text.empty()) return;
  out += "  text\n";
  std::string_view rest = kept;
  while (!rest.empty()) {
    const size_t p = rest.find(static_cast<char>(twreader::line_separator));
    if (p == rest.npos) {
      out += text_line(rest, true) + "\n";
      break;
    }
    out += text_line(rest.substr(0, p), false) + "\n";
    rest.remove_prefix(p + 1);
  }
  out += "end text\n";
}

}  // namespace

std::string decode_archive(std::string_view bytes, std::string_view name) {
  // The file's name goes into a comment line: a control byte in it (a line end) is written as
  // \xHH, so that it cannot end the comment and begin a line of the description.
  std::string out = "# twarc decode of ";
  for (const char c : name) {
    if (static_cast<uint8_t>(c) < 0x20) append_hex_byte(out, static_cast<uint8_t>(c));
    else out += c;
  }
  out += ": " + std::to_string(bytes.size()) +
         " bytes. Build it again with: twarc build DESCRIPTION ARCHIVE\n";
  size_t pos = 0;
  const size_t whole_blocks = bytes.size() / block_size;
  auto block_number = [](size_t offset) { return offset / block_size + 1; };
  auto tail = [&](size_t from) {
    out += "# the file ends " + std::to_string(bytes.size() - from) + " bytes into block " +
           std::to_string(block_number(from)) + "\n";
    raw_bytes(out, bytes.substr(from));
  };

  for (int i = 0; i < 2 && pos < bytes.size(); ++i) {
    if (bytes.size() - pos < block_size) {
      tail(pos);
      return out;
    }
    out += "opening " + field_value(bytes.substr(pos, block_size)) + "\n";
    pos += block_size;
  }

  bool after_conference = false;
  while (pos < bytes.size()) {
    if (bytes.size() - pos < block_size) {
      tail(pos);
      break;
    }
    const std::string_view b = bytes.substr(pos, block_size);
    // The block as the reader decodes it, with the reader's own rules.
    twreader::block as_read;
    std::memcpy(as_read.data(), b.data(), block_size);
    if (!after_conference && twreader::is_conference_block(as_read)) {
      out += "\n";
      try {
        const std::string conference = twreader::read_conference_name(as_read);
        const size_t end = 8 + conference.size();  // the byte that ends the name
        out += "conference " + exact_value(conference) + "\n";
        out += at_line(b, end + 1, block_size - end - 1, "");
        after_conference = true;
      } catch (const twreader::bad_archive&) {
        out += "# block " + std::to_string(block_number(pos)) +
               ": a conference block with no E1 byte to end its name (the reader stops here)\n";
        raw_bytes(out, b);
      }
      pos += block_size;
      continue;
    }
    after_conference = false;

    // A message: its header and the text blocks its count gives, as far as the file goes.
    const int block_count = twreader::decode_message_header(as_read).block_count;
    const size_t claimed = block_count > 1 ? static_cast<size_t>(block_count) - 1u : 0u;
    const size_t present = std::min(claimed, whole_blocks - block_number(pos));
    const size_t text_end = pos + block_size * (1 + present);
    out += "\n";
    if (is_plain_text(b.substr(10, 8)) && is_plain_text(b.substr(18, 5))) {
      message_description(out, b, bytes.substr(pos + block_size, present * block_size),
                          block_number(pos));
    } else {
      out += "# blocks " + std::to_string(block_number(pos)) + "-" +
             std::to_string(block_number(text_end) - 1) +
             ": a header block whose date and time are not text, read as a message, and its "
             "text blocks\n";
      raw_bytes(out, bytes.substr(pos, text_end - pos));
    }
    pos = text_end;
    if (present < claimed && pos < bytes.size()) {
      tail(pos);
      break;
    }
  }
  return out;
}

}  // namespace twarc
