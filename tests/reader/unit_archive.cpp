// The archive decoder, the reader's text helpers and the archive builder's number encoding.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "archive.h"
#include "archive_builder.h"
#include "reader.h"

namespace {

using twreader::block;

// The last byte is the exponent, with 0x81 standing for 2^0, and the top bit of the third byte is
// the sign. For 00 00 48 87 the fraction is 0x48/0x80 = 0.5625 and the power 0x87 - 0x81 = 6, so
// the value is 1.5625 * 64 = 100.
TEST(Mbf, DecodesByMovingBits) {
  struct row {
    std::array<uint8_t, 4> bytes;
    float value;
  };
  const row rows[] = {
      {{0x00, 0x00, 0x00, 0x81}, 1.0f},   {{0x00, 0x00, 0x00, 0x80}, 0.5f},
      {{0x00, 0x00, 0x48, 0x87}, 100.0f}, {{0x00, 0x00, 0xA0, 0x83}, -5.0f},
      {{0x00, 0x00, 0x00, 0x00}, 0.0f},   {{0x00, 0x00, 0x80, 0x81}, -1.0f},
      // exponents 1 and 2 lie below the single's normal range: zero, whatever the other bytes
      {{0x00, 0x00, 0x00, 0x01}, 0.0f},   {{0xFF, 0xFF, 0x7F, 0x02}, 0.0f},
      {{0xFF, 0xFF, 0xFF, 0x02}, 0.0f},   {{0x00, 0x00, 0x00, 0x03}, std::numeric_limits<float>::min()},
      {{0x00, 0x00, 0x20, 0x82}, 2.5f},   {{0x00, 0x00, 0x60, 0x82}, 3.5f},
  };
  for (const row& r : rows) {
    const float f = twreader::decode_mbf_single(r.bytes.data());
    EXPECT_EQ(f, r.value) << int(r.bytes[0]) << ' ' << int(r.bytes[1]) << ' ' << int(r.bytes[2])
                          << ' ' << int(r.bytes[3]);
    // -0.0f compares equal to 0.0f, so the comparison above cannot tell them apart; FF FF FF 02,
    // whose sign bit is set, is the row that needs this check.
    EXPECT_FALSE(std::signbit(f) && f == 0.0f) << "zero must be +0";
  }
  // The largest exponent still gives a finite value: half the largest single.
  const uint8_t largest[4] = {0xFF, 0xFF, 0x7F, 0xFF};
  EXPECT_EQ(twreader::decode_mbf_single(largest), std::numeric_limits<float>::max() / 2);
}

TEST(Mbf, EveryExponentIsFiniteAndTheBuilderRoundTrips) {
  for (int e = 0; e < 256; ++e)
    for (int b2 : {0x00, 0x55, 0x80, 0xFF}) {
      // The low bytes are nonzero so that a lost or swapped mantissa byte shows up, and the values
      // of b2 cover both signs.
      const uint8_t bytes[4] = {0x12, 0x34, static_cast<uint8_t>(b2), static_cast<uint8_t>(e)};
      const float f = twreader::decode_mbf_single(bytes);
      ASSERT_TRUE(std::isfinite(f)) << e;
      // Exponents below 3 decode to zero and lose their other bytes, so only from 3 on can the
      // same four bytes come back.
      if (e >= 3) {
        const auto back = twarc::encode_mbf_single(f);
        EXPECT_EQ(0, std::memcmp(back.data(), bytes, 4)) << e << ' ' << b2;
      }
    }
}

TEST(Numbers, RoundToEvenAndClampOutsideTheInt32Range) {
  struct row {
    float value;
    int32_t expected;
  };
  // Ties go to the even neighbour: 2.5 gives 2 but 3.5 gives 4. Singles just below 2^31 are 128
  // apart, which makes 2147483520 the last one that fits; 2^31 itself is already clamped.
  const row rows[] = {{2.5f, 2},           {3.5f, 4},
                      {-2.5f, -2},         {-3.5f, -4},
                      {0.49f, 0},          {100.0f, 100},
                      {2147483520.0f, 2147483520},  // the largest single below 2^31
                      {2147483648.0f, INT32_MAX},   {1e30f, INT32_MAX},
                      {-2147483648.0f, INT32_MIN},  {-1e30f, INT32_MIN},
                      {std::numeric_limits<float>::max(), INT32_MAX}};
  for (const row& r : rows) EXPECT_EQ(twreader::round_to_int32(r.value), r.expected) << r.value;
  // A number that is not negative has a blank where the minus sign would stand; the reply date's
  // character positions count that blank.
  EXPECT_EQ(twreader::number_text(INT32_MIN), "-2147483648");
  EXPECT_EQ(twreader::number_text(0), " 0");
  EXPECT_EQ(twreader::number_text(-7), "-7");
}

// Bytes beyond the text stay zero, and text longer than a block is cut.
block block_of(std::string_view bytes) {
  block b{};
  for (size_t i = 0; i < bytes.size() && i < b.size(); ++i) b[i] = static_cast<uint8_t>(bytes[i]);
  return b;
}

TEST(ConferenceBlock, MarkerIsExactAndNameRunsToTheFirstE1) {
  EXPECT_TRUE(twreader::is_conference_block(block_of("**TWIR**General\xE1")));
  EXPECT_FALSE(twreader::is_conference_block(block_of("**twir**General\xE1")));
  EXPECT_FALSE(twreader::is_conference_block(block_of(" **TWIR**General\xE1")));
  EXPECT_EQ(twreader::read_conference_name(block_of("**TWIR**\xE1" "Rest")), "");
  // The literal is split because B is a hex digit: written together, the escape would swallow it
  // and no longer mean the byte E1.
  EXPECT_EQ(twreader::read_conference_name(block_of("**TWIR**Main\xE1" "Board\xE1")), "Main");
  block full = block_of("**TWIR**");
  // The longest possible name: the marker takes 8 of the 128 bytes and the end mark the last one,
  // leaving 119.
  for (int i = 8; i < 127; ++i) full[i] = 'x';
  full[127] = 0xE1;
  EXPECT_EQ(twreader::read_conference_name(full), std::string(119, 'x'));
  EXPECT_THROW(twreader::read_conference_name(block_of("**TWIR**No end")), twreader::bad_archive);
}

// Each field gets a value of its own, so that a decoder reading from a wrong position shows up.
// Names come back padded with blanks to 25 bytes and the subject is cut there; a count of 200 also
// shows that its byte is read as unsigned.
TEST(MessageHeader, FieldsComeFromTheirPositions) {
  twarc::message m;
  m.number = twarc::encode_mbf_single(4711);
  m.refer = twarc::encode_mbf_single(-3);
  m.date = "09-15-88";
  m.time = "14:22";
  m.to = "Somebody";
  m.from = "Sender";
  m.subject = "A subject that is longer than 25 bytes";
  m.reply_date = twarc::encode_mbf_single(880915);
  m.reply_time = "10:01";
  m.echo = 'E';
  m.blocks = 200;
  const std::string bytes = twarc::message_blocks(m);
  // Without text lines only the header block is built, although the count says 200.
  ASSERT_EQ(bytes.size(), 128u);
  const twreader::message_header h = twreader::decode_message_header(block_of(bytes));
  EXPECT_EQ(h.message_number, 4711);
  EXPECT_EQ(h.reference_number, -3);
  EXPECT_EQ(h.block_count, 200);
  EXPECT_EQ(h.date_text, "09-15-88");
  EXPECT_EQ(h.time_text, "14:22");
  EXPECT_EQ(h.to_name, "Somebody" + std::string(17, ' '));
  EXPECT_EQ(h.reply_date, 880915.0f);
  EXPECT_EQ(h.reply_time, "10:01");
  EXPECT_EQ(h.from_name, "Sender" + std::string(19, ' '));
  EXPECT_EQ(h.subject, "A subject that is longer ");
  EXPECT_EQ(h.echo_flag, 'E');
}

TEST(FindPattern, CaseFoldingWildcardAndLimits) {
  struct row {
    int start;
    std::string_view text, pattern;
    int expected;
  };
  // Positions count from 1, and 0 means no match or a start outside the text. An empty pattern
  // matches at the start position, but not in an empty text. In "abab" a search from 2 passes over
  // the match at 1 and finds the one at 3.
  const row rows[] = {
      {1, "abc", "B?", 2},   {3, "abc", "c", 3},     {4, "abc", "c", 0},  {2, "abc", "", 2},
      {0, "abc", "a", 0},    {1, "", "", 0},         {1, "abc", "abcd", 0}, {1, "a?c", "A?C", 1},
      {1, "xyz", "?", 1},    {1, "ab?", "?", 1},     {2, "abab", "AB", 3},
      // only a-z fold: an accented byte and its neighbours compare exactly
      {1, "\x82\x90", "\x90", 2},
      {1, "say @First@!", "@FIRST@", 5}, {1, "@FIRST", "@FIRST@", 0},
  };
  for (const row& r : rows)
    EXPECT_EQ(twreader::find_pattern(r.start, r.text, r.pattern), r.expected)
        << r.start << " '" << r.text << "' '" << r.pattern << "'";
}

TEST(TrimTrailing, BlanksAndZeroBytesInAnyMix) {
  using namespace std::string_literals;
  // The s suffix keeps the zero bytes inside the literal; as a plain C string it would end at the
  // first one.
  EXPECT_EQ(twreader::trim_trailing("AB\0 \0"s), "AB");
  EXPECT_EQ(twreader::trim_trailing("   "), "");
  EXPECT_EQ(twreader::trim_trailing(" A\0B \0"s), " A\0B"s);
  EXPECT_EQ(twreader::trim_trailing(""), "");
}

TEST(ReplyDate, SixDigitsAndTheFallbackForOthers) {
  struct row {
    float value;
    std::string_view expected;
  };
  // The date is cut out of the number's text by position. " 880915" has 09 at characters 4-5, 15
  // as its last two and 88 at 2-3, giving 09-15-88. Other lengths go through the same cuts and
  // yield odd but fixed results.
  const row rows[] = {
      {880915, "09-15-88"},
      {261220, "12-20-26"},
      {50915, "91-15-50"},      // year 05: five digits, characters 4-5, last two, 2-3
      {1234567, "34-67-12"},
      {9999999, "99-99-99"},    // the most digits a whole number shows without an exponent
      {1e7f, "+0-07-1E"},       // " 1E+07"
      {2, "- 2-2"},             // " 2": nothing at 4-5
      {880915.5f, "09-.5-88"},
      {1e10f, "+1-10-1E"},      // " 1E+10"
  };
  for (const row& r : rows) EXPECT_EQ(twreader::reply_date_text(r.value), r.expected) << r.value;
}

TEST(Builder, DescriptionsSayWhatTheArchiveHolds) {
  const std::string a = twarc::build_archive(
      "# comment\n"
      "opening \"  kept blanks  \"\n"
      "conference Caf\xC3\xA9 \\x41\n"
      "message\n  number mbf 00 00 48 87\n  to \"@USER@\"\n  pad \\x00\n"
      "text\nfirst\nsecond\\c\nend text\n"
      "raw ab\n");
  // The opening, the conference, the message header and its text take one block each; the two raw
  // bytes follow without padding.
  ASSERT_EQ(a.size(), 4 * 128u + 2);
  EXPECT_EQ(a.substr(0, 16), "  kept blanks   ");
  // The builder turns the UTF-8 letter into the single byte 82 and \x41 into A, then adds the end
  // mark E1 and fills up with blanks.
  EXPECT_EQ(a.substr(128, 16), "**TWIR**Caf\x82 A\xE1 ");
  EXPECT_EQ(a[256 + 9], 2);  // block count: the header and one text block
  EXPECT_EQ(a.substr(256 + 1, 4), std::string("\x00\x00\x48\x87", 4));
  // E3 separates the lines, \c leaves out the separator after the second one, and the pad byte 00
  // replaces blanks as the filler.
  EXPECT_EQ(a.substr(384, 14), std::string("first\xE3second\0\0", 14));
  EXPECT_EQ(a.substr(512), "ab");
  // Three refusals: a message field outside a message, a text without its end line, and a block
  // count too large for its single byte.
  EXPECT_THROW(twarc::build_archive("number 5\n"), twarc::build_error);
  EXPECT_THROW(twarc::build_archive("message\ntext\nno end\n"), twarc::build_error);
  EXPECT_THROW(twarc::build_archive("message\n  blocks 256\n"), twarc::build_error);
}

}  // namespace
