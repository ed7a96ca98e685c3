// Random archives for twarc's tests, made with the builder's own blocks.
#pragma once

#include <random>
#include <string>

#include "archive_builder.h"

namespace twarctest {

// Mostly printable bytes, now and then any byte at all.
inline std::string random_bytes(std::mt19937& r, size_t max_length, bool any_byte) {
  std::string s(r() % (max_length + 1), ' ');
  for (char& c : s) {
    const unsigned pick = r() % 20;
    c = static_cast<char>(any_byte && pick == 0 ? r() % 256
                          : pick < 3            ? 0x80 + r() % 128
                                                : 0x20 + r() % 95);
  }
  return s;
}

inline std::array<uint8_t, 4> random_number(std::mt19937& r, bool odd) {
  if (odd && r() % 4 == 0) return {uint8_t(r()), uint8_t(r()), uint8_t(r()), uint8_t(r() % 256)};
  return twarc::encode_mbf_single(static_cast<float>(static_cast<int>(r() % 200000) - 1000));
}

// An archive: two openings, then messages with conference blocks between them. A well-formed
// one is read by the reader to its end (it may end with a message whose count runs past the end
// of the file); another may hold conference blocks without an end, blocks of noise and a short
// tail.
inline std::string random_archive(std::mt19937& r, bool well_formed) {
  std::string a = twarc::opening_block(random_bytes(r, 100, !well_formed)) +
                  twarc::opening_block(random_bytes(r, 100, !well_formed));
  const int groups = static_cast<int>(r() % 9);
  for (int g = 0; g < groups; ++g) {
    if (r() % 4 == 0) {
      std::string name = random_bytes(r, 40, true);
      for (char& c : name)
        if (c == '\xE1') c = 'e';
      a += twarc::conference_block(name);
      if (r() % 3 == 0) a.replace(a.size() - 5, 3, random_bytes(r, 3, true) + "   ", 0, 3);
    }
    if (!well_formed && r() % 6 == 0) a += "**TWIR**" + std::string(120, 'x');
    if (!well_formed && r() % 6 == 0) {
      std::string noise(128 * (1 + r() % 3), '\0');
      for (char& c : noise) c = static_cast<char>(r());
      a += noise;
    }
    twarc::message m;
    m.number = random_number(r, !well_formed);
    m.refer = random_number(r, !well_formed);
    m.date = random_bytes(r, 8, !well_formed);
    m.time = r() % 2 ? "12:34" : random_bytes(r, 5, !well_formed);
    const char* names[] = {"ALL", "@USER@", "Sysop", "ALLEN", "All of you"};
    m.to = r() % 2 ? names[r() % 5] : random_bytes(r, 25, true);
    m.from = random_bytes(r, 25, true);
    m.subject = random_bytes(r, 25, true);
    if (r() % 2) {
      m.reply_date = r() % 2 ? twarc::encode_mbf_single(261220) : random_number(r, true);
      m.reply_time = r() % 2 ? "14:22" : random_bytes(r, 5, true);
    }
    m.echo = r() % 3 ? 'E' : static_cast<uint8_t>(r());
    m.status = static_cast<uint8_t>(r());
    m.pad = r() % 3 == 0 ? 0 : r() % 3 == 0 ? static_cast<uint8_t>(r()) : ' ';
    const int lines = static_cast<int>(r() % 7);
    for (int i = 0; i < lines; ++i) {
      m.text += random_bytes(r, r() % 4 ? 70 : 300, true);
      if (r() % 5 == 0) m.text += r() % 2 ? "@FIRST@" : "@first@";
      if (i + 1 < lines || r() % 2) m.text += '\xE3';
    }
    const bool last = g + 1 == groups;
    const size_t text_blocks = (m.text.size() + 127) / 128;
    if (!well_formed && r() % 8 == 0) m.blocks = static_cast<int>(r() % 256);
    if (last && r() % 4 == 0) m.blocks = static_cast<int>(text_blocks + 1 + r() % 4);
    a += twarc::message_blocks(m);
  }
  if (!well_formed && r() % 3 == 0) a += random_bytes(r, 127, true);
  return a;
}

}  // namespace twarctest
