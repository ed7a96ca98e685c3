// twarc's decode and build: every file comes back byte for byte from its description (the
// sample, random archives, random bytes, the odd cases, the fuzzer's kept inputs), and the
// description uses the language's words where the bytes are an archive's.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "archive_builder.h"
#include "archive_reading.h"
#include "random_archives.h"

// Checks that an archive's bytes, turned into a description by decode_archive, come back unchanged
// from build_archive. The decode tests share round_trips for this, and those with chosen inputs
// also search the description for the expected words. The random tests use fixed seeds, and the
// replay test hands each stored input both to round_trips and to the fuzz target declared here,
// which is defined elsewhere and must be linked in. The build tests go the other way, from
// handwritten descriptions to bytes or to an error's exact text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Binary mode keeps line ends and other bytes as they are on disk. A file that cannot be opened
// gives an empty string, not an error.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The description of the bytes, and whether it builds them again.
::testing::AssertionResult round_trips(const std::string& bytes) {
  // Decoding stands outside the try: only a build_error becomes a failure with its line number and
  // the description.
  const std::string description = twarc::decode_archive(bytes, "test");
  std::string built;
  try {
    built = twarc::build_archive(description);
  } catch (const twarc::build_error& e) {
    return ::testing::AssertionFailure() << "line " << e.line << ": " << e.what() << "\n" << description;
  }
  if (built != bytes) {
    // When one string is the start of the other, at ends at the shorter length: 128 bytes built
    // for 130 report 128.
    size_t at = 0;
    while (at < built.size() && at < bytes.size() && built[at] == bytes[at]) ++at;
    return ::testing::AssertionFailure() << built.size() << " bytes built for " << bytes.size()
                                         << ", first other at " << at << "\n" << description;
  }
  return ::testing::AssertionSuccess();
}

TEST(Decode, SampleRoundTripsInTheLanguagesWords) {
  const std::string sample = read_file(SAMPLES_DIR "/arcm1");
  ASSERT_TRUE(round_trips(sample));
  const std::string d = twarc::decode_archive(sample, "arcm1");
  for (const char* words :
       {"opening Tidewire BBS  -  offline message pack, node 1\n", "\nconference Main Board\n",
        "\nconference Amiga & PC Corner\n", "  from Jean-François Dubé\n", "  reply_date 261220\n",
        "  reply_time 14:22\n", "  refer 2011\n", "  echo \"E\"\n",
        "And the line drawing: ┌──┬──┐ └──┴──┘ ░▒▓█\\c\n", "  to @USER@\n"})
    EXPECT_NE(d.find(words), std::string::npos) << words;
  // The line end before hex limits the search to lines that begin with that word, the form used
  // for bytes that fit no block.
  EXPECT_EQ(d.find("\nhex"), std::string::npos) << "the sample is an archive throughout";
}

// The file's name heads the description in a comment; a name with a line end in it stays within
// that comment.
TEST(Decode, NameWithALineEndStaysInItsComment) {
  const std::string sample = read_file(SAMPLES_DIR "/arcm1");
  const std::string d = twarc::decode_archive(sample, "arcm1\nopening x\r");
  // Searching with rfind from position 0 tests for a prefix only. Left raw, the line end in the
  // name would make "opening x" a line of its own, and the build would gain a block.
  EXPECT_EQ(d.rfind("# twarc decode of arcm1\\x0Aopening x\\x0D: 4096 bytes.", 0), 0u) << d.substr(0, 80);
  EXPECT_TRUE(twarc::build_archive(d) == sample);
}

// Odd files and odd bytes in archives, each with what its description must say.
TEST(Decode, OddCasesRoundTrip) {
  // Two blocks of 128 bytes, so what follows them starts at offset 256.
  const std::string openings = twarc::opening_block("one") + twarc::opening_block("two");
  twarc::message m;
  m.text = "line\xE3";
  const std::string plain = twarc::message_blocks(m);
  // Overwrites bytes of a copy of plain, counted from the start of the message, without changing
  // its length. The result has the openings in front, so a case that edits it again adds 256, as
  // 256 + 121 does for the echo flag.
  auto with = [&](size_t offset, std::string_view bytes) {
    std::string b = plain;
    b.replace(offset, bytes.size(), bytes);
    return openings + b;
  };
  // The text is exactly one block, which leaves no room for padding.
  twarc::message ends_in_nothing;
  ends_in_nothing.text = std::string(128, 'x');
  twarc::message zero_fill;
  zero_fill.text = "last line";
  zero_fill.pad = 0;
  twarc::message long_text;  // 130 blocks: a count above 127
  // "first line" and its E3 take 11 bytes, so the text is 129 * 128 bytes; the header block makes
  // 130.
  long_text.text = "first line\xE3" + std::string(129 * 128 - 11, 'y');
  twarc::message end_text;
  // The length 43 is given because the text holds a zero byte, which would end a plain literal.
  // The literal is split after the first E3 so that the e of "ends" is not read as another hex
  // digit. The first line equals the words that close a text, so its e must come out as \x65.
  end_text.text = std::string("end text\xE3" "ends in a blank \xE3\\c and \\\\ and \"\x00\xFF", 43);
  // The offsets and numbers in the cases can be worked out by hand. Twenty bytes written from 108
  // put C at 120, and the run stops there because 121 is the echo flag. In 00 00 A0 83 the
  // exponent byte 83 stands for 4, and A0 holds the sign bit and the fraction of 1.25, which gives
  // -5.
  struct odd_case {
    const char* what;
    std::string bytes;
    const char* says;  // a piece of the description
  } cases[] = {
      {"an empty file", "", ": 0 bytes"},
      {"one byte", "A", "hex 41\n"},
      {"a block short of a byte", std::string(127, 'a'), "hex 61"},
      {"one opening block", twarc::opening_block("only"), "opening only\n"},
      {"an opening and a bit", twarc::opening_block("x") + "yz", "hex 79 7a\n"},
      {"openings that begin with blanks and hold zeros",
       twarc::opening_block("  lead") + std::string(128, '\0'), "opening \"  lead\"\nopening \\x00"},
      {"a conference with bytes after its end", openings + twarc::conference_block("C").replace(20, 3, "abc"),
       "at 20 \"abc\"\n"},
      {"a conference block with no end", openings + std::string("**TWIR**") + std::string(120, 'n') + plain,
       "no E1 byte"},
      {"two conference blocks in a row",
       openings + twarc::conference_block("A") + twarc::conference_block("B") + plain, "conference A\n"},
      {"a message's unused bytes", with(57, "!"), "at 57 \"!\"\n"},
      {"bytes 108-127", with(108, "0123456789ABCDEFGHIJ"), "at 120 \"C\""},
      {"an odd number", with(1, "\x12\x34\x56\x01"), "number mbf 12 34 56 01\n"},
      {"a negative number", with(1, std::string("\x00\x00\xA0\x83", 4)), "number -5\n"},
      {"a status byte and an echo flag of zero", with(0, std::string(1, '\0')).replace(256 + 121, 1, std::string(1, '\0')),
       "status \"\\x00\""},
      {"a field that begins with a blank", with(23, " lead"), "to \" lead\"\n"},
      {"a field of zeros", with(83, std::string(25, '\0')), "subject \\x00\\x00"},
      {"block count 0", with(9, std::string(1, '\0')).substr(0, 256 + 128), "blocks 0\n"},
      {"block count 1 with a block after it", with(9, "\x01"), "blocks 32\n"},
      {"a count beyond the end", with(9, "\x09"), "blocks 9\n"},
      {"a count beyond the end, in a partial block", with(9, "\x09") + "tail", "hex 74 61 69 6c\n"},
      {"a count above 127", openings + twarc::message_blocks(long_text), "  text\nfirst line\n"},
      {"a partial header", openings + "short", "hex 73 68 6f 72 74\n"},
      {"a text that fills its blocks", openings + twarc::message_blocks(ends_in_nothing), "xxxx\\c\n"},
      {"a text filled with zeros", openings + twarc::message_blocks(zero_fill), "  pad \"\\x00\"\n"},
      {"escapes in a text", openings + twarc::message_blocks(end_text), "\\x65nd text\nends in a blank\\x20\n"},
      {"a block of zeros", openings + std::string(128, '\0'), "block \"\"\n"},
      {"a header whose date is not text", with(12, "\x01"), "hex 20 00"},
  };
  // Both checks are needed: a description made of hex lines alone could round trip too, and only
  // the search for says shows that the right words were chosen.
  for (const odd_case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(round_trips(c.bytes));
    const std::string d = twarc::decode_archive(c.bytes, "odd");
    EXPECT_NE(d.find(c.says), std::string::npos) << d;
  }
}

TEST(Decode, RandomArchivesRoundTrip) {
  // The fixed seed repeats the same archives on each run, so the index in a failure message is
  // enough to find the input again.
  std::mt19937 random(12);
  for (int i = 0; i < 400; ++i) {
    const std::string a = twarctest::random_archive(random, /*well_formed=*/i % 2 == 0);
    ASSERT_TRUE(round_trips(a)) << "archive " << i;
  }
}

TEST(Decode, RandomBytesRoundTrip) {
  std::mt19937 random(34);
  for (int i = 0; i < 1500; ++i) {
    std::string bytes(random() % 3000, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    // Now and then the markers and counts that steer the walk.
    for (size_t at = 256; at + 128 <= bytes.size(); at += 128) {
      if (random() % 4 == 0) bytes.replace(at, 8, "**TWIR**");
      // Offset 9 is the message's block count; small values from 0 to 3 make the walk go on inside
      // the input.
      if (random() % 3 == 0) bytes[at + 9] = static_cast<char>(random() % 4);
      // Eight characters of date and five of time fill offsets 10 to 22.
      if (random() % 3 == 0) bytes.replace(at + 10, 13, "12-22-2612:00");
    }
    ASSERT_TRUE(round_trips(bytes)) << "input " << i;
  }
}

// Each kept input goes through the fuzz target, which aborts when the round trip fails.
TEST(FuzzRegressions, Replay) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(FUZZ_REGRESSIONS)) {
    if (!entry.is_regular_file() || entry.path().filename().string().front() == '.') continue;
    SCOPED_TRACE(entry.path().string());
    const std::string data = read_file(entry.path());
    // Runs before the fuzz target so that a mismatch is reported with its description before an
    // abort ends the program.
    EXPECT_TRUE(round_trips(data));
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    ++count;
  }
  // An empty directory would otherwise pass without testing anything.
  EXPECT_GT(count, 0) << "no inputs in " FUZZ_REGRESSIONS;
  RecordProperty("inputs", count);
}

// A description saved by a Windows editor, with the byte order mark that some put first and CR LF
// line ends, builds as the same description without them.
TEST(Build, ByteOrderMarkAndCrLf) {
  const std::string plain = "opening hi\nopening there\nmessage\n  subject S\n  text\nline\nend text\n";
  std::string windows = "\xEF\xBB\xBF";
  // Both branches are strings because the conditional needs one common type.
  for (char c : plain) windows += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(twarc::build_archive(windows), twarc::build_archive(plain));
}

// The builder's two new words, on their own.
TEST(Build, HexAndAt) {
  // The split literal keeps A from joining the hex escape, and the length 3 keeps the leading zero
  // byte.
  EXPECT_EQ(twarc::build_archive("hex 00 ff\nhex 41\n"), std::string("\0\xFF" "A", 3));
  // 126 + 2 is 128, the last position that fits; the same two bytes at 127 are refused below.
  EXPECT_EQ(twarc::build_archive("block \"\"\nat 126 \"xy\"\n"), std::string(126, '\0') + "xy");
  // The at comes before number, yet its bytes remain, and the blank at 110 shows that the default
  // fill around them is untouched.
  const std::string m = twarc::build_archive("message\n  at 108 \"AB\"\n  number 2\n");
  EXPECT_EQ(m.substr(108, 3), "AB ");
  struct bad {
    const char* description;
    const char* reason;
  } bad_ones[] = {
      {"hex 0g\n", "hex needs pairs of hexadecimal digits"},
      {"hex 123\n", "hex needs pairs of hexadecimal digits"},
      {"at 3 \"x\"\n", "\"at\" with no block before it"},
      {"block x\nat 127 \"xy\"\n", "at needs bytes that end within the block"},
      {"block x\nat 128 \"x\"\n", "a whole number from 0 to 127 expected"},
      {"hex 41\nat 0 \"x\"\n", "\"at\" with no block before it"},
  };
  for (const bad& b : bad_ones) {
    try {
      twarc::build_archive(b.description);
      // Reached only when the build did not throw.
      ADD_FAILURE() << b.description << " built";
    } catch (const twarc::build_error& e) {
      EXPECT_STREQ(e.what(), b.reason) << b.description;
    }
  }
}

}  // namespace
