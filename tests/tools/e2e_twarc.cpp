// The twarc program: its verbs on files and on standard input and output, its errors, and its
// JSON against what the real twreader shows of the same archive.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "console.h"
#include "cp437.h"
#include "fixtures.h"
#include "json_value.h"
#include "random_archives.h"
#include "archive_reading.h"
#include "reader.h"

namespace {

std::string read_file(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs a shell command; its exit status (-1 when it did not exit).
int run(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string quote(const std::string& s) { return "'" + s + "'"; }

const std::string twarc = TWARC;

// ---- the verbs ----

TEST(Twarc, VerbsOnFilesAndStandardStreams) {
  readertest::temp_dir d;
  const std::string sample = SAMPLES_DIR "/arcm1", p = d.path() + "/";
  ASSERT_EQ(run(twarc + " decode " + sample + " " + p + "d.txt"), 0);
  ASSERT_EQ(run(twarc + " build " + p + "d.txt " + p + "a"), 0);
  EXPECT_EQ(read_file(p + "a"), read_file(sample));
  // The two-argument form builds; "-" is standard input and output in every verb.
  ASSERT_EQ(run(twarc + " " + SAMPLES_DIR "/arcm1.txt " + p + "b"), 0);
  EXPECT_EQ(read_file(p + "b"), read_file(sample));
  ASSERT_EQ(run("cat " + sample + " | " + twarc + " decode - - | " + twarc + " build - - > " + p + "c"), 0);
  EXPECT_EQ(read_file(p + "c"), read_file(sample));
  ASSERT_EQ(run(twarc + " json - " + p + "j < " + sample), 0);
  ASSERT_EQ(run(twarc + " json " + sample + " - > " + p + "k"), 0);
  EXPECT_EQ(read_file(p + "j"), read_file(p + "k"));
  const jsontest::value j = jsontest::parse(read_file(p + "j"));
  EXPECT_EQ(j["messages"].items.size(), 5u);
  // The decode of standard input names it so.
  ASSERT_EQ(run(twarc + " decode - " + p + "e < " + sample), 0);
  EXPECT_EQ(read_file(p + "e").rfind("# twarc decode of standard input: 4096 bytes", 0), 0u);
}

TEST(Twarc, HelpAndUsage) {
  readertest::temp_dir d;
  const std::string out = d.path() + "/out", err = d.path() + "/err";
  ASSERT_EQ(run(twarc + " --help > " + out), 0);
  for (const char* verb : {"twarc build DESCRIPTION ARCHIVE", "twarc decode ARCHIVE DESCRIPTION",
                           "twarc json ARCHIVE OUT", "twarc(1)"})
    EXPECT_NE(read_file(out).find(verb), std::string::npos) << verb;
  EXPECT_EQ(run(twarc + " > " + out + " 2> " + err), 2);
  EXPECT_NE(read_file(err).find("Usage: twarc build"), std::string::npos);
  EXPECT_EQ(run(twarc + " unpack a b 2> " + err), 2);
  EXPECT_NE(read_file(err).find("twarc: unknown verb \"unpack\""), std::string::npos);
  // A verb with one file name is a command cut short, not the two-argument build of a
  // description called "decode": the file named is left alone.
  readertest::temp_dir files;
  files.write("decode", "opening x\n");
  files.write("arcm1.txt", "opening kept\n");
  for (const char* verb : {"build", "decode", "json"}) {
    SCOPED_TRACE(verb);
    EXPECT_EQ(run("cd " + files.path() + " && " + twarc + " " + verb + " arcm1.txt 2> " + err), 2);
    EXPECT_NE(read_file(err).find(std::string("twarc: ") + verb + " needs two file names"), std::string::npos)
        << read_file(err);
    EXPECT_EQ(read_file(files.path() + "/arcm1.txt"), "opening kept\n");
  }
}

// Each failure names the file (and the line, for a description), gives the reason on standard
// error and a status of 1, and leaves no output file when the input could not be read.
TEST(Twarc, Failures) {
  readertest::temp_dir d;
  const std::string p = d.path() + "/", err = p + "err";
  d.write("bad.txt", "opening x\nmessage\n  number ten\n");
  d.write("ok.txt", "opening x\n");
  struct failure {
    std::string command, says;
  } failures[] = {
      {twarc + " build " + p + "bad.txt " + p + "o1", p + "bad.txt:3: a number expected, not \"ten\""},
      {twarc + " build - " + p + "o2 < " + p + "bad.txt", "twarc: standard input:3: a number expected"},
      {twarc + " decode " + p + "missing " + p + "o3", p + "missing: cannot open: No such file or directory"},
      {twarc + " json " + p + "missing " + p + "o4", p + "missing: cannot open: No such file or directory"},
      {twarc + " decode " + p + " " + p + "o5", ": cannot read: Is a directory"},
      {twarc + " build " + p + "ok.txt " + p + "no/such/dir", p + "no/such/dir: cannot create: No such file"},
      {twarc + " json " + SAMPLES_DIR "/arcm1 /dev/full", "/dev/full: cannot write: No space left on device"},
      {twarc + " decode " + SAMPLES_DIR "/arcm1 - > /dev/full", "standard output: cannot write: No space"},
      {twarc + " --help > /dev/full", "twarc: standard output: cannot write: No space left on device"},
  };
  for (const failure& f : failures) {
    SCOPED_TRACE(f.command);
    EXPECT_EQ(run(f.command + " 2> " + err), 1);
    EXPECT_NE(read_file(err).find(f.says), std::string::npos) << read_file(err);
  }
  for (const char* name : {"o1", "o2", "o3", "o4", "o5"})
    EXPECT_FALSE(std::ifstream(p + name).good()) << name;
}

// What a description's line holds is quoted in a message only as text that cannot drive the
// terminal (control bytes, bytes that are not UTF-8 as \xHH) and only its beginning when it is
// long: the archive given by mistake for a description, an escape in a number.
TEST(Twarc, MessagesQuoteDescriptionsSafely) {
  readertest::temp_dir d;
  const std::string p = d.path() + "/", err = p + "err";
  d.write("a", "\x1B]0;title\x07\x1B[2J" + std::string(2000, '\xFF') + "\n");
  d.write("b", "message\n  number \\x1B[2J\n");
  const std::string cases[][3] = {
      {"a", "a:1: \"\\x1B]0;title\\x07\\x1B[2J\\xFF", "...\" outside a message\n"},
      {"b", "b:2: a number expected, not \"\\x1B[2J\"", "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c[0]);
    EXPECT_EQ(run(twarc + " build " + p + c[0] + " " + p + "out 2> " + err), 1);
    const std::string said = read_file(err);
    EXPECT_NE(said.find(c[1]), std::string::npos) << said;
    EXPECT_LT(said.size(), 300u) << said;
    for (size_t i = 0; i + 1 < said.size(); ++i)
      EXPECT_FALSE(static_cast<uint8_t>(said[i]) < 0x20 || static_cast<uint8_t>(said[i]) >= 0x80)
          << "byte " << i << " of " << said;
    EXPECT_TRUE(said.ends_with(c[2])) << said;
  }
}

// An output that names the input file itself (the same name, a hard link, a symbolic link, the
// file that standard input reads, a standard output appending to it) is refused before anything is written: the input is kept.
TEST(Twarc, OutputThatIsTheInputIsRefused) {
  readertest::temp_dir d;
  const std::string p = d.path() + "/", err = p + "err";
  const std::string archive = read_file(SAMPLES_DIR "/arcm1");
  const std::string description = read_file(SAMPLES_DIR "/arcm1.txt");
  d.write("a", archive);
  d.write("d.txt", description);
  ASSERT_EQ(run("ln " + p + "a " + p + "hard && ln -s a " + p + "soft"), 0);
  const std::string cases[][2] = {
      {"decode " + p + "a " + p + "a", "a"},     {"json " + p + "a " + p + "a", "a"},
      {"build " + p + "d.txt " + p + "d.txt", "d.txt"}, {p + "d.txt " + p + "d.txt", "d.txt"},
      {"decode " + p + "a " + p + "hard", "a"},  {"json " + p + "a " + p + "soft", "a"},
      {"decode - " + p + "a < " + p + "a", "a"},  {"build " + p + "d.txt - >> " + p + "d.txt", "d.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c[0]);
    EXPECT_EQ(run(twarc + " " + c[0] + " 2> " + err), 1);
    EXPECT_NE(read_file(err).find(": is the input file; name another file for the output"),
              std::string::npos) << read_file(err);
    EXPECT_TRUE(read_file(p + c[1]) == (c[1] == std::string("a") ? archive : description))
        << c[1] << " was changed";
  }
}

// ---- twarc json against twreader ----

// A JSON string back to the code page 437 bytes it came from.
std::string cp437_bytes(const std::string& utf8) {
  std::string out;
  for (size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<uint8_t>(utf8[i]);
    const int n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t c = n == 1 ? lead : lead & (0x7F >> n);
    for (int k = 1; k < n; ++k) c = (c << 6) | (static_cast<uint8_t>(utf8[i + k]) & 0x3F);
    const std::optional<uint8_t> code = tw::cp437::from_unicode(c);
    EXPECT_TRUE(code.has_value()) << "U+" << std::hex << static_cast<uint32_t>(c);
    out += static_cast<char>(code.value_or('?'));
    i += n;
  }
  return out;
}

std::string padded_25(std::string s) {
  s.resize(25, ' ');
  return s;
}

// What the reader writes for the archive that the JSON describes, answered K then D to every
// question, through the same console: the start screen, then each message's header lines, its
// text lines (with "@FIRST@" replaced), the pager's one More prompt and "Read more".
std::string transcript_from_json(const jsontest::value& j) {
  std::string out;
  tw::start_in_process_console(tw::console_kind::screen, {"twreader"}, "", &out);
  tw::move_cursor(std::nullopt, std::nullopt, 1);
  tw::set_colour(7, 0);
  tw::clear_window();
  tw::write_text(std::string(20, ' '));
  tw::write_line("Tidewire Offline Message Reader v1.1");
  tw::write_line(std::string(79, '*'));
  tw::set_text_window(3, 25);
  tw::move_cursor(8, 1, std::nullopt);
  for (const jsontest::value& o : j["openings"].items) {
    std::string line = cp437_bytes(o.s);
    line.resize(79, ' ');
    tw::write_line(line);
  }
  tw::write_line("");
  tw::write_text(std::string(35, ' '));
  tw::write_text("Press a Key");
  const std::string user_name(twreader::reader_user_name);
  bool non_stop = false;
  for (const jsontest::value& m : j["messages"].items) {
    tw::clear_window();
    tw::write_line("------------------");
    tw::write_line("Date: " + cp437_bytes(m["date"].s) + " (" + cp437_bytes(m["time"].s) + ")" +
                   std::string(10, ' ') + "Number:" +
                   twreader::number_text(static_cast<int32_t>(m["number"].n)) + "  (" +
                   cp437_bytes(m["conference"].s) + ") Conference");
    const std::string to = cp437_bytes(m["to"].s);
    const auto reference = static_cast<int32_t>(m["reference"].n);
    tw::write_line("  To: " + padded_25(to.find("@USER@") != to.npos ? "ANY USER" : to) +
                   (reference > 0 ? " Refer#:" + twreader::number_text(reference) : ""));
    tw::write_line("From: " + padded_25(cp437_bytes(m["from"].s)) + "   " + cp437_bytes(m["read"].s));
    tw::write_line("Subj: " + padded_25(cp437_bytes(m["subject"].s)) + " Status: PUBLIC MESSAGE" +
                   (m["echo"].b ? " (ECHO)" : ""));
    tw::write_line("");
    std::vector<std::string> lines;
    for (const jsontest::value& l : m["text"].items) lines.push_back(cp437_bytes(l.s));
    if (lines.empty()) lines.emplace_back();  // an empty text shows one empty line
    int counter = 7;
    for (std::string& line : lines) {
      twreader::replace_first_name(line, user_name);
      tw::write_line(line);
      if (++counter >= 22 && !non_stop) {
        tw::write_text("More Y,n, (D)ont Stop? ");
        tw::move_cursor(std::nullopt, 1, std::nullopt);
        tw::write_text(std::string(35, ' '));
        tw::move_cursor(std::nullopt, 1, std::nullopt);
        non_stop = true;
      }
    }
    tw::write_text("Read more (Y,n)? ");
    tw::move_cursor(std::nullopt, 1, std::nullopt);
    tw::write_text(std::string(17, ' '));
    tw::move_cursor(std::nullopt, 1, std::nullopt);
  }
  return out;
}

// Rows of a transcript with zero bytes as blanks and trailing blanks dropped; the empty rows just
// above a prompt go too. (JSON drops the blanks that fill a text's last block, which the reader
// writes, wrapping them onto rows of their own.)
std::vector<std::string> rows(std::string t) {
  for (char& c : t)
    if (c == '\0') c = ' ';
  std::vector<std::string> r;
  for (size_t at = 0; at <= t.size();) {
    size_t end = t.find("\r\n", at);
    if (end == t.npos) end = t.size();
    std::string row = t.substr(at, end - at);
    if (row.rfind("Read more (Y,n)? ", 0) == 0 || row.rfind("More Y,n, (D)ont Stop? ", 0) == 0)
      while (!r.empty() && r.back().empty()) r.pop_back();
    while (!row.empty() && row.back() == ' ') row.pop_back();
    r.push_back(row);
    at = end + 2;
  }
  return r;
}

// twreader run on each file at once (the reader's own pauses make a run take seconds),
// redirected, answering K then D to everything; their transcripts.
std::vector<std::string> reader_transcripts(const readertest::temp_dir& d,
                                            const std::vector<std::string>& archives) {
  std::string command;
  const std::string keys = d.write("keys", "K" + std::string(300, 'D'));
  for (size_t i = 0; i < archives.size(); ++i)
    command += std::string(TWREADER) + " " + quote(archives[i]) + " < " + keys + " > " + d.path() +
               "/transcript" + std::to_string(i) + " & ";
  EXPECT_EQ(run(command + "wait"), 0);
  std::vector<std::string> transcripts;
  for (size_t i = 0; i < archives.size(); ++i)
    transcripts.push_back(read_file(d.path() + "/transcript" + std::to_string(i)));
  return transcripts;
}

// For each archive: twarc json's messages, written out as the reader writes them, are what
// twreader shows of it, row by row, and twreader shows no message after them.
void expect_json_shows_what_the_reader_shows(const readertest::temp_dir& d,
                                             const std::vector<std::string>& archives) {
  const std::vector<std::string> transcripts = reader_transcripts(d, archives);
  for (size_t a = 0; a < archives.size(); ++a) {
    SCOPED_TRACE(archives[a]);
    const std::string json_path = d.path() + "/json";
    ASSERT_EQ(run(twarc + " json " + quote(archives[a]) + " " + json_path), 0);
    const jsontest::value j = jsontest::parse(read_file(json_path));
    ASSERT_TRUE(j["errors"].items.empty()) << read_file(json_path);
    const std::vector<std::string> expected = rows(transcript_from_json(j));
    const std::vector<std::string> shown = rows(transcripts[a]);
    ASSERT_GE(shown.size(), expected.size());
    for (size_t i = 0; i + 1 < expected.size(); ++i) ASSERT_EQ(shown[i], expected[i]) << "row " << i + 1;
    // The last row is the last "Read more" prompt, on which the exit screen (if any) follows.
    EXPECT_EQ(shown[expected.size() - 1].rfind(expected.back(), 0), 0u) << shown[expected.size() - 1];
    for (size_t i = expected.size(); i < shown.size(); ++i)
      EXPECT_EQ(shown[i].find("Date: "), std::string::npos) << "a message the JSON does not give";
  }
}

TEST(TwarcJson, GivesEveryMessageTheReaderShows) {
  readertest::temp_dir d;
  std::vector<std::string> archives = {SAMPLES_DIR "/arcm1"};
  std::mt19937 random(56);
  for (int i = 0; i < 40; ++i)
    archives.push_back(d.write("arcm" + std::to_string(i), twarctest::random_archive(random, true)));
  expect_json_shows_what_the_reader_shows(d, archives);
}

// What the reader cannot show is listed with its block, and the walk goes on after it.
TEST(TwarcJson, ErrorsAndTheMessagesAroundThem) {
  const std::string many_tokens = [] {
    std::string t;
    while (t.size() + 7 <= 254 * 128) t += "@FIRST@";
    return t;
  }();
  const std::string archive =
      readertest::archive(std::string(readertest::openings) +
                          "message\n number 1\n"                               // block 3
                          "block **TWIR**no end\n"                             // block 4
                          "message\n number 2\n text\nafter\nend text\n"       // blocks 5-6
                          "message\n number 3\n text\n" + many_tokens + "\\c\nend text\n"  // 7-261
                          "message\n number 4\n") +                             // block 262
      "tail";
  const jsontest::value j = jsontest::parse(twarc::archive_json(archive));
  const auto& messages = j["messages"].items;
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0]["number"].n, 1);
  EXPECT_EQ(messages[1]["number"].n, 2);
  EXPECT_EQ(messages[1]["block"].n, 5);
  ASSERT_EQ(messages[1]["text"].items.size(), 2u);  // "after", then the blanks that fill the block
  EXPECT_EQ(messages[1]["text"].items[0].s, "after");
  EXPECT_EQ(messages[1]["text"].items[1].s, "");
  EXPECT_EQ(messages[2]["number"].n, 4);
  const auto& errors = j["errors"].items;
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0]["block"].n, 4);
  EXPECT_NE(errors[0]["reason"].s.find("no E1 byte"), std::string::npos);
  EXPECT_EQ(errors[1]["block"].n, 7);
  EXPECT_NE(errors[1]["reason"].s.find("32,767"), std::string::npos);
  EXPECT_EQ(errors[2]["block"].n, 263);
  EXPECT_NE(errors[2]["reason"].s.find("ends 4 bytes into"), std::string::npos);
}

TEST(TwarcJson, ShortFilesAndCountsPastTheEnd) {
  jsontest::value j = jsontest::parse(twarc::archive_json("Hello"));
  EXPECT_EQ(j["openings"].items[0].s, "Hello");
  EXPECT_EQ(j["openings"].items[1].s, "");
  ASSERT_EQ(j["errors"].items.size(), 1u);
  EXPECT_EQ(j["errors"].items[0]["block"].n, 1);
  j = jsontest::parse(twarc::archive_json(readertest::archive(
      std::string(readertest::openings) + "message\n blocks 5\n text\nonly line\nend text\n")));
  ASSERT_EQ(j["messages"].items.size(), 1u);
  EXPECT_EQ(j["messages"].items[0]["blocks_missing"].n, 3);
  EXPECT_EQ(j["messages"].items[0]["text"].items.size(), 2u);  // "only line", then the fill
  EXPECT_TRUE(j["errors"].items.empty());
}

}  // namespace
