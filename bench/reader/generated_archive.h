// The archive both reader benchmarks read: a conference block every 100 messages, a header of
// every kind, and 9 text blocks per message (18 lines of 63 characters with a greeting for
// @FIRST@). Header-only.
#pragma once

#include <string>

#include "archive_builder.h"

namespace benchreader {

// Hands the archive's bytes to put, message by message, so that a large one need not be held
// whole. The second opening block reads second_opening_line (a benchmark looks for it).
template <class Put>
void put_generated_archive(int message_count, const std::string& second_opening_line, Put put) {
  put(twarc::opening_block("Benchmark archive: " + std::to_string(message_count) + " messages"));
  put(twarc::opening_block(second_opening_line));
  for (int i = 1; i <= message_count; ++i) {
    if (i % 100 == 1) put(twarc::conference_block("Conference " + std::to_string(i / 100 + 1)));
    twarc::message m;
    m.number = twarc::encode_mbf_single(static_cast<float>(i));
    m.refer = twarc::encode_mbf_single(static_cast<float>(i > 1 ? i - 1 : 0));
    m.to = i % 3 == 0 ? "ALL" : "Reader Number " + std::to_string(i % 97);
    m.from = "Writer " + std::to_string(i % 89);
    m.subject = "Subject of message " + std::to_string(i);
    m.reply_date = twarc::encode_mbf_single(i % 2 ? 261222.0f : 0.0f);
    m.reply_time = "15:40";
    m.echo = i % 5 == 0 ? 'E' : ' ';
    std::string text = "Hello @FIRST@,\xE3";
    for (int line = 1; text.size() + 64 <= 9 * 128; ++line) {
      std::string l = "Line " + std::to_string(line) + " of message " + std::to_string(i) + ": ";
      l.resize(63, static_cast<char>('a' + line % 26));
      text += l + "\xE3";
    }
    m.text = text;
    put(twarc::message_blocks(m));
  }
}

}  // namespace benchreader
