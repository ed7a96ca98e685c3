// Builds twreader message archives from a readable description, so that tests, the sample and
// the benchmark say what an archive holds instead of carrying opaque bytes.
//
// The description is read line by line. Blank lines and lines starting with "#" are skipped
// (outside a message's text). Keywords may be indented.
//
//   opening <text>        an opening block: the text, blank-padded to 128 bytes
//   conference <name>     a conference block: "**TWIR**", the name, 0xE1, blanks to 128 bytes
//   block <bytes>         one block of exactly the bytes given, zero-padded (or cut) to 128
//   raw <bytes>           the bytes as they are, no padding (for a short last block)
//   hex <hh hh ...>       bytes in hexadecimal, as they are, no padding; for bytes that are no
//                         part of an archive (consecutive lines simply follow one another)
//   at <offset> <bytes>   puts the bytes into the block of the opening, conference or block line
//                         just above, or into the header block of the message being described,
//                         from that offset (0-127) on: for bytes no field holds
//   message               a message header block; the field lines below fill it in
//     number <n>          message number (default 1)
//     refer <n>           reference number (default 0)
//     date <text>         8 bytes (default 12-22-26)
//     time <text>         5 bytes (default 12:00)
//     to <text>           25 bytes (default ALL)
//     from <text>         25 bytes (default SYSOP)
//     subject <text>      25 bytes (default empty)
//     reply_date <n>      the YYMMDD date its addressee read it (default 0: not read)
//     reply_time <text>   5 bytes (default blanks)
//     echo <byte>         "E" for an echoed message (default blank)
//     status <byte>       the first byte of the header (default blank)
//     blocks <n>          the block count as stored, 0-255 (default: the header and its text)
//     pad <byte>          the byte that fills the last text block (default blank)
//   text                  the message's lines follow, up to a line "end text"; each line is
//                         followed by the separator 0xE3 unless it ends in \c
//
// Numbers <n> are decimal values (stored as Microsoft Binary Format singles), or "mbf" and four
// hexadecimal bytes in file order (mbf 00 00 48 87). Texts are the rest of the line with
// trailing blanks dropped, or a text in double quotes, which keeps its blanks. The description is
// UTF-8: each character becomes its code page 437 byte (é is 82h, ═ is CDh). In texts and in text
// lines, \xHH is any byte, \\ a backslash and \" a double quote. Text fields are padded with
// blanks to their width, or cut.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace twarc {

struct build_error : std::runtime_error {
  build_error(int line_number, const std::string& what)
      : std::runtime_error(what), line(line_number) {}
  int line;
};

// The archive's bytes. Throws build_error for a description it cannot follow.
std::string build_archive(std::string_view description);

// A value as a 4-byte Microsoft Binary Format single, in file order. Throws std::range_error
// for values too large for the format; values too small for it become 0.
std::array<uint8_t, 4> encode_mbf_single(float value);

// The same blocks for programs that generate archives directly.
std::string opening_block(std::string_view text);
std::string conference_block(std::string_view name);

struct message {
  std::array<uint8_t, 4> number = encode_mbf_single(1);
  std::array<uint8_t, 4> refer = encode_mbf_single(0);
  std::string date = "12-22-26";
  std::string time = "12:00";
  std::string to = "ALL";
  std::string from = "SYSOP";
  std::string subject;
  std::array<uint8_t, 4> reply_date = encode_mbf_single(0);
  std::string reply_time;
  uint8_t echo = ' ';
  uint8_t status = ' ';
  std::optional<int> blocks;  // stored block count; default 1 + the text blocks
  uint8_t pad = ' ';
  std::string text;  // the bytes of the text, separators included
  std::vector<std::pair<int, std::string>> patches;  // bytes put into the header at an offset
};

// The header block and the text blocks of a message. Throws std::length_error when the text
// needs more than 254 blocks and no block count is given.
std::string message_blocks(const message& m);

}  // namespace twarc
