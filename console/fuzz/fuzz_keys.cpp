// Fuzz target for the key decoder: arbitrary bytes arriving in pieces with arbitrary gaps.
//
// The input is a run of pieces. Its first byte chooses the decoder's timing (the lone Esc wait
// as ESCDELAY may set it) and whether terminfo-style sequences are learnt; then each piece is a
// header byte (low four bits: how many bytes follow, 0-15; high four bits: the gap before them,
// from a table of waits around the decoder's own) and its bytes.
//
// Checked on every input:
//  - nothing crashes (the sanitizers watch every access);
//  - no more than a sequence's length (64 bytes) ever waits, and once time has passed every
//    byte has been decided: nothing is left pending;
//  - the same bytes given whole, and given in the same pieces spaced closer than the Esc wait
//    (each gap shorter than it, all of them within the long sequence wait), give the same keys.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "keys.h"

namespace {

struct piece {
  std::string bytes;
  int64_t gap_us;
};

constexpr int64_t gaps_us[16] = {0,     1,      10,     100,    1000,   5000,   10000,  20000,
                                 24999, 25000,  30000,  60000,  100000, 499999, 500000, 2000000};
constexpr int64_t lone_waits_us[4] = {25000, 5000, 60000, 1000000};

const std::pair<const char*, tw::keystroke> learnt[] = {
    {"\x1bOA", {0, tw::scan::up}},          {"\x1b[1;5D", {0, tw::scan::ctrl_left}},
    {"\x1b[3~", {0, tw::scan::del}},        {"\x1bOP", {0, tw::scan::f1}},
    {"\x1b[[A", {0, tw::scan::f1}},         {"\x1b[11~", {0, tw::scan::f1}},
    {"\x1b[Z", {0, tw::scan::shift_tab}},   {"\x1bO2P", {0, 84}},
};

tw::key_decoder make(uint8_t config) {
  tw::key_timing t;
  t.lone_escape_us = lone_waits_us[config & 3];
  t.sequence_us = std::max<int64_t>(500000, t.lone_escape_us);
  tw::key_decoder d(t);
  if (config & 4)
    for (const auto& [seq, key] : learnt) d.learn(seq, key);
  return d;
}

std::string keys_text(const std::vector<tw::keystroke>& keys) {
  std::string s;
  for (const auto& k : keys) s += std::to_string(k.character) + "/" + std::to_string(k.scan) + " ";
  return s;
}

}  // namespace

// Empty when every check holds, else what failed.
std::string check_key_decoder(const uint8_t* data, size_t size) {
  if (size == 0) return {};
  const uint8_t config = data[0];
  std::vector<piece> pieces;
  std::string all;
  for (size_t i = 1; i < size;) {
    const uint8_t header = data[i++];
    const size_t n = std::min<size_t>(header & 15, size - i);
    pieces.push_back({std::string(reinterpret_cast<const char*>(data + i), n), gaps_us[header >> 4]});
    all.append(reinterpret_cast<const char*>(data + i), n);
    i += n;
  }
  const int64_t start = 1'000'000;
  const int64_t far = INT64_MAX / 4;

  // With the gaps as given: nothing grows past a sequence's length; in the end nothing waits.
  {
    tw::key_decoder d = make(config);
    std::vector<tw::keystroke> out;
    int64_t now = start;
    for (const piece& p : pieces) {
      now += p.gap_us;
      d.advance(now, out);
      if (d.pending_bytes() > 64) return "more than 64 bytes wait (after a gap)";
      d.feed(p.bytes, now, out);
      if (d.pending_bytes() > 64) return "more than 64 bytes wait";
      if (const auto due = d.deadline_us(); due && *due <= now) return "a deadline already past";
    }
    d.advance(far, out);
    if (d.pending_bytes() != 0 || d.deadline_us()) return "bytes left waiting at the end";
  }

  // Whole, and in the pieces spaced closer than the Esc wait: the same keys.
  tw::key_decoder whole = make(config);
  std::vector<tw::keystroke> whole_keys;
  whole.feed(all, start, whole_keys);
  whole.advance(far, whole_keys);

  tw::key_decoder split = make(config);
  std::vector<tw::keystroke> split_keys;
  const int64_t lone = lone_waits_us[config & 3];
  const int64_t budget = std::max<int64_t>(500000, lone) - 1;  // the long wait, never reached
  int64_t now = start, spent = 0;
  for (const piece& p : pieces) {
    // A piece with no bytes is only time passing: here no more than the Esc wait may pass
    // between two bytes, so it is left out.
    if (p.bytes.empty()) continue;
    int64_t gap = std::min(p.gap_us, lone - 1);
    gap = std::min(gap, budget - spent);
    spent += gap;
    now += gap;
    split.advance(now, split_keys);
    split.feed(p.bytes, now, split_keys);
  }
  split.advance(far, split_keys);
  if (whole_keys != split_keys)
    return "whole: " + keys_text(whole_keys) + "; in pieces: " + keys_text(split_keys);
  return {};
}

#ifndef TW_FUZZ_NO_MAIN
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!check_key_decoder(data, size).empty()) std::abort();
  return 0;
}
#endif
