// The key decoder: terminal bytes and their arrival times to PC keystrokes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "keys.h"

namespace tw {
// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of
// keystroke. The int casts print numbers instead of raw characters.
void PrintTo(const keystroke& k, std::ostream* os) {
  *os << "(" << int(k.character) << "," << int(k.scan) << ")";
}
}  // namespace tw

namespace {

using namespace tw;
using keys = std::vector<keystroke>;

// The decoder's times are in microseconds, so 25 * ms is 25,000.
constexpr int64_t ms = 1000;

// Bytes shown with their control and non-ASCII bytes escaped, for failure messages.
std::string shown(std::string_view bytes) {
  std::string s;
  // The bytes are taken as unsigned: where char is signed, 0xC3 would be negative and print as
  // FFFFFFC3.
  for (unsigned char c : bytes) {
    if (c == 0x1B) {
      s += "ESC ";
    } else if (c < 0x20 || c >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X ", c);
      s += hex;
    } else {
      s += static_cast<char>(c);
    }
  }
  return s;
}

std::string shown(const keys& k) {
  std::string s;
  for (keystroke key : k)
    s += "(" + std::to_string(key.character) + "," + std::to_string(key.scan) + ")";
  // An empty list gets a visible word, so a failure message does not end in nothing.
  return s.empty() ? "(none)" : s;
}

// All of the bytes at once, then every wait run out.
keys decode_all(std::string_view bytes, key_decoder d = key_decoder{}) {
  // The decoder comes by value: it brings its learnt sequences along, and the caller's own copy
  // keeps its state.
  keys out;
  d.feed(bytes, 0, out);
  // Ten seconds is past both waits, so a lone Esc or an unfinished sequence is settled before the
  // result is compared.
  d.advance(10'000 * ms, out);
  return out;
}

struct case_ {
  const char* what;
  std::string bytes;
  keys expected;
};

void check_table(const std::vector<case_>& table, bool utf8 = true) {
  for (const case_& c : table) {
    // Each row gets a fresh decoder, so bytes left pending by one case cannot change the next.
    keys got = decode_all(c.bytes, key_decoder({}, utf8));
    // The lists are compared as text, so a failure shows whole keystrokes beside the escaped
    // input.
    EXPECT_EQ(shown(got), shown(c.expected)) << c.what << ": " << shown(c.bytes);
  }
}

// A key that gives no character has character 0, and its scan code alone tells which key it was.
constexpr keystroke none(uint8_t scan) { return {0, scan}; }
constexpr keystroke esc{27, 1};

TEST(KeyDecoder, KeysThatGiveACharacter) {
  // The scan code belongs to the key, not the character. Ctrl-@ is built with a length because the
  // literal "\0" would convert to an empty string.
  check_table({
      {"letter", "a", {{'a', 30}}},
      {"capital", "Q", {{'Q', 16}}},
      {"digit", "1", {{'1', 2}}},
      {"symbol", "~", {{'~', 41}}},
      {"space", " ", {{' ', 57}}},
      {"DEL is Backspace", "\x7f", {{8, 14}}},
      {"BS is Backspace", "\x08", {{8, 14}}},
      {"CR is Enter", "\r", {{13, 28}}},
      {"LF is Ctrl-J", "\n", {{10, 36}}},
      {"Tab", "\t", {{9, 15}}},
      {"Ctrl-A", "\x01", {{1, 30}}},
      {"Ctrl-C", "\x03", {{3, 46}}},
      {"Ctrl-Z", "\x1a", {{26, 44}}},
      {"Ctrl-@", std::string(1, '\0'), {none(3)}},
      {"several", "ab\r", {{'a', 30}, {'b', 48}, {13, 28}}},
  });
}

TEST(KeyDecoder, BracketedPasteGivesPastedCharactersUpToALineEnd) {
  // Pasted characters carry scan 255 in place of a key's own code. That keeps a pasted ← (27,255)
  // apart from the Esc key (27,1), and the x after the closing bracket is typed again, with scan
  // 45. In the second case cd is dropped and just one Enter comes out.
  check_table({
      {"symbols and control codes' symbols", "\x1b[200~a\xe2\x99\xa5\xe2\x86\x90\x1b[201~x",
       {{'a', 255}, {3, 255}, {27, 255}, {'x', 45}}},
      {"a line end ends it", "\x1b[200~ab\r\ncd\x1b[201~\r", {{'a', 255}, {'b', 255}, {13, 28}}},
      {"bytes that are not UTF-8 as themselves", "\x1b[200~\x82\x1b[201~", {{0x82, 255}}},
  });
}

TEST(KeyDecoder, CursorAndEditingKeys) {
  // Terminals send different bytes for the same key: Home has five forms here, and all must end in
  // one keystroke. The last two rows check that a sequence stops at its final byte and leaves its
  // neighbours whole.
  check_table({
      {"xterm up", "\x1b[A", {none(scan::up)}},
      {"xterm down", "\x1b[B", {none(scan::down)}},
      {"xterm right", "\x1b[C", {none(scan::right)}},
      {"xterm left", "\x1b[D", {none(scan::left)}},
      {"application up", "\x1bOA", {none(scan::up)}},
      {"application left", "\x1bOD", {none(scan::left)}},
      {"xterm home", "\x1b[H", {none(scan::home)}},
      {"xterm end", "\x1b[F", {none(scan::end)}},
      {"application home", "\x1bOH", {none(scan::home)}},
      {"application end", "\x1bOF", {none(scan::end)}},
      {"vt220 home", "\x1b[1~", {none(scan::home)}},
      {"vt220 end", "\x1b[4~", {none(scan::end)}},
      {"rxvt home", "\x1b[7~", {none(scan::home)}},
      {"rxvt end", "\x1b[8~", {none(scan::end)}},
      {"insert", "\x1b[2~", {none(scan::insert)}},
      {"delete", "\x1b[3~", {none(scan::del)}},
      {"page up", "\x1b[5~", {none(scan::page_up)}},
      {"page down", "\x1b[6~", {none(scan::page_down)}},
      {"shift-tab", "\x1b[Z", {none(scan::shift_tab)}},
      {"between letters", "a\x1b[Ab", {{'a', 30}, none(scan::up), {'b', 48}}},
      {"two in a row", "\x1b[B\x1b[B", {none(scan::down), none(scan::down)}},
  });
}

TEST(KeyDecoder, FunctionKeys) {
  // The tilde numbers have gaps: F5 is 15 but F6 is 17, so the scan code cannot be had by one
  // subtraction. A second parameter holds the modifiers plus one: in 15;5 the 5 means 4, which is
  // Ctrl, and F5 turns from 63 into 98.
  check_table({
      {"xterm F1", "\x1bOP", {none(59)}},
      {"xterm F2", "\x1bOQ", {none(60)}},
      {"xterm F3", "\x1bOR", {none(61)}},
      {"xterm F4", "\x1bOS", {none(62)}},
      {"vt220 F1", "\x1b[11~", {none(59)}},
      {"vt220 F4", "\x1b[14~", {none(62)}},
      {"F5", "\x1b[15~", {none(63)}},
      {"F6", "\x1b[17~", {none(64)}},
      {"F9", "\x1b[20~", {none(67)}},
      {"F10", "\x1b[21~", {none(scan::f10)}},
      {"F11", "\x1b[23~", {none(scan::f11)}},
      {"F12", "\x1b[24~", {none(scan::f12)}},
      {"Linux F1", "\x1b[[A", {none(59)}},
      {"Linux F5", "\x1b[[E", {none(63)}},
      {"Shift-F1", "\x1b[1;2P", {none(84)}},
      {"Ctrl-F5", "\x1b[15;5~", {none(98)}},
      {"Alt-F12", "\x1b[24;3~", {none(140)}},
  });
}

TEST(KeyDecoder, ModifiedKeys) {
  // The modifier parameter less one is a set of bits: Shift 1, Alt 2, Ctrl 4. So 6 is Ctrl with
  // Shift and counts as Ctrl, while 2 and 3 leave these keys plain. The rxvt forms mark the
  // modifier in the final byte instead: ^ for Ctrl, $ for Shift, or a small letter.
  check_table({
      {"xterm Ctrl-Left", "\x1b[1;5D", {none(scan::ctrl_left)}},
      {"xterm Ctrl-Right", "\x1b[1;5C", {none(scan::ctrl_right)}},
      {"older Ctrl-Left", "\x1b[5D", {none(scan::ctrl_left)}},
      {"rxvt Ctrl-Left", "\x1bOd", {none(scan::ctrl_left)}},
      {"rxvt Ctrl-Right", "\x1bOc", {none(scan::ctrl_right)}},
      {"Ctrl-Home", "\x1b[1;5H", {none(scan::ctrl_home)}},
      {"Ctrl-End", "\x1b[1;5F", {none(scan::ctrl_end)}},
      {"Ctrl-PgUp", "\x1b[5;5~", {none(scan::ctrl_page_up)}},
      {"Ctrl-PgDn", "\x1b[6;5~", {none(scan::ctrl_page_down)}},
      {"rxvt Ctrl-Home", "\x1b[7^", {none(scan::ctrl_home)}},
      {"rxvt Ctrl-PgDn", "\x1b[6^", {none(scan::ctrl_page_down)}},
      {"Ctrl-Shift-Left", "\x1b[1;6D", {none(scan::ctrl_left)}},
      {"Shift-Up is Up", "\x1b[1;2A", {none(scan::up)}},
      {"Alt-Up is Up", "\x1b[1;3A", {none(scan::up)}},
      {"rxvt Shift-Up is Up", "\x1b[a", {none(scan::up)}},
      {"rxvt Shift-Insert is Insert", "\x1b[2$", {none(scan::insert)}},
      {"Shift-Delete is Delete", "\x1b[3;2~", {none(scan::del)}},
  });
}

TEST(KeyDecoder, AltKeys) {
  // Some literals are split because a hex escape takes every hex digit that follows: "\x1bc" would
  // be one escape, not ESC and c. ESC [ and ESC O also begin sequences, so they become Alt keys
  // only once decode_all has run the wait out. Where Alt has no keystroke for what follows, as
  // with Ctrl-A, the Esc comes out as a key of its own.
  check_table({
      {"Alt-X", "\x1bx", {none(45)}},
      {"Alt-Shift-X", "\x1bX", {none(45)}},
      {"Alt-C", "\x1b" "c", {none(46)}},
      {"Alt-R", "\x1br", {none(19)}},
      {"Alt-Q", "\x1bq", {none(16)}},
      {"Alt-M", "\x1bm", {none(50)}},
      {"Alt-1", "\x1b" "1", {none(120)}},
      {"Alt-9", "\x1b" "9", {none(128)}},
      {"Alt-0", "\x1b" "0", {none(129)}},
      {"Alt-minus", "\x1b-", {none(130)}},
      {"Alt-equals", "\x1b=", {none(131)}},
      {"Alt-[ alone", "\x1b[", {none(26)}},
      {"Alt-O alone", "\x1bO", {none(24)}},
      {"ESC ESC", "\x1b\x1b", {esc, esc}},
      {"ESC then an arrow", "\x1b\x1b[A", {esc, none(scan::up)}},
      {"Alt-Enter", "\x1b\r", {none(28)}},
      {"Alt-Backspace", "\x1b\x7f", {none(14)}},
      {"Alt-Ctrl-H Backspace", "\x1b\b", {none(14)}},
      {"Alt-Tab", "\x1b\t", {none(165)}},
      {"ESC then Ctrl-A", "\x1b\x01", {esc, {1, 30}}},
      {"lone ESC", "\x1b", {esc}},
  });
}

TEST(KeyDecoder, SequencesThatAreNoKeyAreConsumedWhole) {
  // The z after most sequences shows where decoding resumed: a sequence that ended too early would
  // leak bytes before it, and one that ran on would swallow it. A control byte inside a sequence
  // ends it and still counts as a key, so Enter is not lost.
  check_table({
      {"cursor position report", "\x1b[12;40Rz", {{'z', 44}}},
      {"device attributes", "\x1b[?1;2cz", {{'z', 44}}},
      {"SGR mouse", "\x1b[<0;10;5Mz", {{'z', 44}}},
      {"focus in", "\x1b[Iz", {{'z', 44}}},
      {"paste brackets", "\x1b[200~ab\x1b[201~", {{'a', 255}, {'b', 255}}},
      {"unknown tilde key", "\x1b[99~z", {{'z', 44}}},
      {"intermediate byte", "\x1b[2 qz", {{'z', 44}}},
      {"keypad centre", "\x1b[E\x1bOEz", {{'z', 44}}},
      {"unknown SS3", "\x1bO~z", {{'z', 44}}},
      {"sequence broken by a control byte", "\x1b[1;\rz", {{13, 28}, {'z', 44}}},
      {"ESC O then a control byte", "\x1bO\r", {none(24), {13, 28}}},
  });
}

TEST(KeyDecoder, Utf8Input) {
  // Characters beyond ASCII come with scan 0. A valid one that the code page lacks gives nothing,
  // but bytes that are not valid UTF-8 come through as themselves, one keystroke each. In C3
  // followed by "(", the "(" is not taken as part of the broken character.
  check_table({
      {"e acute", "é", {{130, 0}}},
      {"light shade", "░", {{176, 0}}},
      {"box corner", "╔", {{201, 0}}},
      {"no-break space", "\u00A0", {{255, 0}}},
      {"not in the code page", "€x", {{'x', 45}}},
      {"lone continuation byte", "\x80", {{0x80, 0}}},
      {"invalid byte", "\xff", {{0xFF, 0}}},
      {"cut short by ASCII", "\xc3(", {{0xC3, 0}, {'(', 10}}},
      {"overlong", "\xc0\x80", {{0xC0, 0}, {0x80, 0}}},
      {"surrogate", "\xed\xa0\x80", {{0xED, 0}, {0xA0, 0}, {0x80, 0}}},
      {"cut short for good", "\xe2\x96", {{0xE2, 0}, {0x96, 0}}},
      {"Alt before a non-ASCII character", "\x1b\xc3\xa9", {esc, {130, 0}}},
  });
}

TEST(KeyDecoder, EightBitInput) {
  // With UTF-8 off, each high byte is a character of its own, so é arrives as two keystrokes;
  // escape sequences decode as before.
  check_table({
      {"byte as itself", "\xe9", {{0xE9, 0}}},
      {"UTF-8 bytes one by one", "é", {{0xC3, 0}, {0xA9, 0}}},
      {"sequences still decoded", "\x1b[A", {none(scan::up)}},
  },
              false);
}

TEST(KeyDecoder, LoneEscIsDecidedAfterItsWaitAndNotBefore) {
  key_decoder d({.lone_escape_us = 25 * ms, .sequence_us = 500 * ms});
  keys out;
  EXPECT_FALSE(d.deadline_us());
  d.feed("\x1b", 1000 * ms, out);
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(d.deadline_us());
  EXPECT_EQ(*d.deadline_us(), 1025 * ms);
  // One microsecond early the Esc must still be held; at the deadline itself it is given.
  d.advance(1025 * ms - 1, out);
  EXPECT_TRUE(out.empty());
  d.advance(1025 * ms, out);
  EXPECT_EQ(out, keys{esc});
  EXPECT_FALSE(d.deadline_us());
}

TEST(KeyDecoder, EscThenLetterWithinTheWaitIsAlt) {
  key_decoder d;
  keys out;
  d.feed("\x1b", 0, out);
  // At 20 ms the default wait is still running, so the pair is Alt-X. The next test has the same
  // bytes 30 ms apart and gets two keys.
  d.feed("x", 20 * ms, out);
  EXPECT_EQ(out, keys{none(45)});
}

TEST(KeyDecoder, EscThenLetterAfterTheWaitIsEscAndTheLetter) {
  key_decoder d;
  keys out;
  d.feed("\x1b", 0, out);
  // feed has to compare the arrival time with the pending deadline itself, before it takes the new
  // byte; otherwise a late caller would turn Esc and x into Alt-X.
  d.feed("x", 30 * ms, out);  // advance() was not called in between
  EXPECT_EQ(out, (keys{esc, {'x', 45}}));
}

TEST(KeyDecoder, SplitSequencesAreStillOneKey) {
  struct split {
    const char* what;
    std::vector<std::string> pieces;
    keystroke expected;
  };
  const split splits[] = {
      {"arrow", {"\x1b", "[", "A"}, none(scan::up)},
      {"arrow in two", {"\x1b", "[A"}, none(scan::up)},
      {"ctrl-right", {"\x1b[1;", "5C"}, none(scan::ctrl_right)},
      {"F12", {"\x1b[2", "4", "~"}, none(scan::f12)},
      {"SS3 F1", {"\x1bO", "P"}, none(59)},
      {"Linux F2", {"\x1b[", "[", "B"}, none(60)},
      {"UTF-8 shade", {"\xe2", "\x96", "\x91"}, {176, 0}},
  };
  for (const split& s : splits) {
    key_decoder d;
    keys out;
    int64_t t = 0;
    for (const std::string& piece : s.pieces) {
      // The waits are checked before each piece, as an event loop would do. Pieces are 5 ms apart,
      // so no wait is over and nothing may be given early.
      d.advance(t, out);
      d.feed(piece, t, out);
      t += 5 * ms;
    }
    EXPECT_EQ(shown(out), shown(keys{s.expected})) << s.what;
    // A deadline left over would mean that some bytes are still held after the key was given.
    EXPECT_FALSE(d.deadline_us()) << s.what;
  }
}

TEST(KeyDecoder, StartedSequenceWaitsTheLongWaitFromItsEsc) {
  key_decoder d({.lone_escape_us = 25 * ms, .sequence_us = 500 * ms});
  keys out;
  d.feed("\x1b", 0, out);
  d.feed("[", 10 * ms, out);
  // The long wait counts from the ESC at 0; counted from the bracket it would be 510 ms.
  EXPECT_EQ(d.deadline_us(), 500 * ms);
  d.advance(400 * ms, out);
  // 400 ms is far beyond the lone Esc wait, but the bracket has already made this a sequence, so
  // the B still completes Down.
  d.feed("B", 400 * ms, out);
  EXPECT_EQ(out, keys{none(scan::down)});
}

TEST(KeyDecoder, SequenceCutShortForGoodIsDropped) {
  key_decoder d;
  keys out;
  d.feed("\x1b[1;", 0, out);
  d.advance(500 * ms, out);
  // Nothing is given for the lost sequence, unlike a bare ESC [, which becomes Alt-[. The x that
  // follows is an ordinary key.
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(d.deadline_us());
  d.feed("x", 600 * ms, out);
  EXPECT_EQ(out, (keys{{'x', 45}}));
}

TEST(KeyDecoder, EndlessSequenceIsGivenUpWithoutWaiting) {
  key_decoder d;
  keys out;
  // A hundred digits with no final byte: the decoder gives up because of the length, so no
  // deadline remains.
  d.feed("\x1b[" + std::string(100, '1'), 0, out);
  EXPECT_FALSE(d.deadline_us());
  d.feed("z", 1 * ms, out);
  ASSERT_FALSE(out.empty());
  // Only the last key is checked; what the surplus digits give is left open.
  EXPECT_EQ(out.back(), (keystroke{'z', 44}));
}

// Random input, cut into random pieces that come within the waits, decodes as it does whole.
TEST(KeyDecoder, PiecesDecodeAsTheWhole) {
  // ESC and [ are listed more than once so that they are drawn more often. The high bytes can join
  // into é or a shade, or stay broken.
  const std::string alphabet[] = {"\x1b", "\x1b", "[", "[", "O", "1", "5", ";", "~", "$", "^",
                                  "A", "P", "x", "D", "[", "\r", "\x7f", "\xc3", "\xa9", "\xe2", "\x96",
                                  "\x91", "\xff", "?", " ", "R"};
  uint32_t seed = 12345;
  auto next = [&seed](uint32_t n) {
    // The seed is fixed, so a failure repeats. Unsigned overflow wraps by definition, and the low
    // bits, which repeat soonest in such a generator, are shifted away.
    seed = seed * 1103515245 + 12345;
    return (seed >> 8) % n;
  };
  // Built-in sequences only, and with what terminfo teaches for a few terminal types.
  std::vector<key_decoder> decoders(1);
  for (const char* term : {"xterm", "linux", "rxvt", "vt52"}) {
    decoders.emplace_back();
    learn_terminfo_keys(decoders.back(), term);
  }
  for (int round = 0; round < 5000; ++round) {
    std::string input;
    for (uint32_t n = 1 + next(24); n > 0; --n) input += alphabet[next(std::size(alphabet))];
    // Every hundredth round has a sequence of 60 to 79 digits, which the random draws would hardly
    // ever make.
    if (round % 100 == 0) input = "\x1b[" + std::string(60 + next(20), '1') + "~";
    // A copy, so each round starts with nothing pending; the rounds take the five decoders in
    // turn.
    key_decoder d = decoders[round % decoders.size()];
    keys whole = decode_all(input, d);

    keys pieces;
    int64_t t = 0;
    // Random inputs have at most 24 bytes, so their last piece comes by 23 ms, within the 25 ms
    // that a lone Esc waits. A slower pace could split an Alt key into two and the comparison
    // would no longer hold.
    for (size_t at = 0; at < input.size(); t += ms) {
      size_t n = 1 + next(4);
      // substr stops at the end of the input, so the last piece may be shorter than n; at then
      // passes the size and ends the loop.
      d.feed(std::string_view(input).substr(at, n), t, pieces);
      at += n;
      // With nothing pending, value_or gives t and the check passes. Otherwise the deadline may be
      // no further off than the long wait.
      EXPECT_LE(d.deadline_us().value_or(t), t + 500 * ms);
    }
    d.advance(t + 10'000 * ms, pieces);
    EXPECT_FALSE(d.deadline_us());
    EXPECT_EQ(shown(pieces), shown(whole)) << shown(input);
  }
}

TEST(KeyDecoder, EscEscGivesTheFirstAtOnce) {
  key_decoder d;
  keys out;
  d.feed("\x1b\x1b", 0, out);
  // The second ESC settles the first, but is held itself, since [D may still follow and make it
  // Left.
  EXPECT_EQ(out, keys{esc});
  d.feed("[D", 5 * ms, out);
  EXPECT_EQ(out, (keys{esc, none(scan::left)}));
}

TEST(KeyDecoder, LearntSequences) {
  key_decoder d;
  d.learn("\x1b[224z", none(59));      // a sun terminal's F1
  // A learnt sequence goes before the built-in Alt key, for these exact bytes only: ESC a stays
  // Alt-A.
  d.learn("\x1b" "A", none(scan::up));  // a VT52's Up, over Alt-Shift-A
  d.learn("\x1bxy", none(60));
  // Were this learnt, every sequence that begins with ESC [ would be cut off there; the Up checked
  // below shows that it was refused.
  d.learn("\x1b[", none(1));  // a bare start of sequences is not learnt
  // decode_all works on a copy, so d has nothing pending when it is fed directly further down.
  EXPECT_EQ(decode_all("\x1b[224z", d), keys{none(59)});
  EXPECT_EQ(decode_all("\x1b" "A", d), keys{none(scan::up)});
  EXPECT_EQ(decode_all("\x1b" "a", d), keys{none(30)});
  EXPECT_EQ(decode_all("\x1bxy", d), keys{none(60)});
  EXPECT_EQ(decode_all("\x1b[A", d), keys{none(scan::up)});

  // A learnt sequence that may still come waits for its rest, and gives up like a sequence.
  keys out;
  // ESC x is Alt-X and also the start of the learnt ESC x y, so it cannot be given yet.
  d.feed("\x1bx", 0, out);
  EXPECT_TRUE(out.empty());
  d.feed("y", 5 * ms, out);
  EXPECT_EQ(out, keys{none(60)});
  out.clear();
  d.feed("\x1bx", 1000 * ms, out);
  d.advance(2000 * ms, out);
  // Without its y, the held pair falls back to its built-in meaning, Alt-X.
  EXPECT_EQ(out, keys{none(45)});
}

TEST(KeyDecoder, LearntFromTerminfo) {
  key_decoder vt52;
  learn_terminfo_keys(vt52, "vt52");
  EXPECT_EQ(decode_all("\x1b" "A\x1b" "D", vt52), (keys{none(scan::up), none(scan::left)}));

  key_decoder sun;
  learn_terminfo_keys(sun, "sun");
  EXPECT_EQ(decode_all("\x1b[224z", sun), keys{none(59)});
  EXPECT_EQ(decode_all("\x7f", sun), (keys{{8, 14}}));  // single-byte capabilities are not learnt

  key_decoder unknown;
  // An unknown or empty terminal type must neither fail nor disturb the built-in sequences.
  learn_terminfo_keys(unknown, "no-such-terminal-type");
  learn_terminfo_keys(unknown, "");
  EXPECT_EQ(decode_all("\x1b[A", unknown), keys{none(scan::up)});
}

// Sets environment variables for one test and puts them back afterwards.
class environment : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const char* name : {"ESCDELAY", "SSH_CONNECTION", "SSH_TTY"}) unsetenv(name);
  }
  // The variables are cleared before the test as well, since a run over SSH or a shell with
  // ESCDELAY set would change the expected waits.
  void SetUp() override { TearDown(); }
};

TEST_F(environment, EscapeDelay) {
  struct case_env {
    const char* escdelay;
    bool ssh;
    int64_t lone_escape_us;
  };
  // ESCDELAY is in milliseconds, held between 5 and 1000, and goes before the SSH default: 40 over
  // SSH is 40, not 60. Text that is not wholly a number, is empty or is negative counts as unset,
  // so "10ms" over SSH gives 60.
  const case_env cases[] = {
      {nullptr, false, 25 * ms}, {nullptr, true, 60 * ms}, {"100", false, 100 * ms},
      {"40", true, 40 * ms},     {"0", false, 5 * ms},     {"3", false, 5 * ms},
      {"5000", false, 1000 * ms}, {"abc", false, 25 * ms}, {"10ms", true, 60 * ms},
      {"", false, 25 * ms},      {"-50", false, 25 * ms},
  };
  for (const case_env& c : cases) {
    TearDown();
    // A null pointer leaves the variable unset, while "" sets it to an empty value; both cases are
    // in the table.
    if (c.escdelay) setenv("ESCDELAY", c.escdelay, 1);
    if (c.ssh) setenv("SSH_CONNECTION", "10.0.0.1 5000 10.0.0.2 22", 1);
    key_decoder::timing t = timing_from_environment();
    EXPECT_EQ(t.lone_escape_us, c.lone_escape_us)
        << "ESCDELAY=" << (c.escdelay ? c.escdelay : "(unset)") << " ssh=" << c.ssh;
    // This matters at the upper end: a lone Esc wait of 1000 ms needs a sequence wait of at least
    // as long, or a started sequence would be dropped sooner than a bare Esc is decided.
    EXPECT_GE(t.sequence_us, t.lone_escape_us);
  }
  TearDown();
  // SSH_TTY alone is enough to choose the longer wait.
  setenv("SSH_TTY", "/dev/pts/3", 1);
  EXPECT_EQ(timing_from_environment().lone_escape_us, 60 * ms);
}

TEST_F(environment, EscapeDelayIsTheWaitOfTheDecoder) {
  setenv("ESCDELAY", "100", 1);
  key_decoder d(timing_from_environment());
  keys out;
  d.feed("\x1b", 0, out);
  // 99 ms is well past the default of 25 ms, so holding the Esc here shows that the environment's
  // value reached the decoder.
  d.advance(99 * ms, out);
  EXPECT_TRUE(out.empty());
  d.advance(100 * ms, out);
  EXPECT_EQ(out, keys{esc});
}

}  // namespace
