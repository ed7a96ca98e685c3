// The reader's whole runs through the in-process console: standard input and output redirected,
// byte-exact transcripts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>

#include "console.h"
#include "fixtures.h"
#include "reader.h"

namespace {

using namespace readertest;
using namespace std::string_literals;

const std::string blank8 = std::string(8, ' ');
// The exit screen after "Read more (Y,n)? " and its blanks (column 35): 8 blanks, and the text
// no longer fits on that line.
const std::string exit_after_prompt = blank8 + "\r\n" + thanks();
// "Read more (Y,n)? " right after an erased More prompt (column 59) fits on that line; its 17
// blanks no longer do.
const std::string read_more_after_more = "Read more (Y,n)? \r\n" + std::string(17, ' ');

// A line as write_line puts it on standard output from column 1: wrapped after 80 columns.
std::string wrapped(const std::string& line) {
  std::string out;
  for (size_t i = 0; i < line.size(); i += 80) {
    if (i > 0) out += "\r\n";
    out += line.substr(i, 80);
  }
  return out + "\r\n";
}

std::vector<std::string> split_lines(const std::string& transcript) {
  std::vector<std::string> lines;
  size_t from = 0;
  for (size_t at; (at = transcript.find("\r\n", from)) != std::string::npos; from = at + 2)
    lines.push_back(transcript.substr(from, at - from));
  lines.push_back(transcript.substr(from));
  return lines;
}

// The transcript's line that starts with the prefix (after the opening lines).
std::string line_starting(const std::string& transcript, std::string_view prefix) {
  for (const std::string& l : split_lines(transcript))
    if (l.rfind(prefix, 0) == 0) return l;
  return "(no line starting with " + std::string(prefix) + ")";
}

class Transcript : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getcwd(home_, sizeof home_), nullptr);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  }
  void TearDown() override { ASSERT_EQ(chdir(home_), 0); }

  std::string run_bytes(const std::string& bytes, const std::string& keys) {
    dir_.write("arcm1", bytes);
    return run_in_process({"arcm1"}, keys);
  }
  // An archive of the two openings and then the description.
  std::string run(const std::string& description, const std::string& keys) {
    return run_bytes(archive(std::string(openings) + description), keys);
  }

  temp_dir dir_;
  char home_[PATH_MAX];
};

const std::string usage_screen =
    "\r\nTwreader v1.1 \r\nTo Use: `twreader arcmx'\r\n"
    "(ARCMx) is the name if the archived message file (unarchived)\r\n" +
    std::string(15, ' ') + "Press a Key\r\n";

TEST_F(Transcript, MissingFileShowsUsageThenExitScreenAfterAKey) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"nothere"}, {std::string(70, 'a')}, {"arcm1/"}}) {
    EXPECT_EQ(run_in_process(args, "x"), banner() + usage_screen + blank8 + thanks())
        << (args.empty() ? "(none)" : args[0]);
  }
  // Input that ends at the usage screen's key ends the run there.
  EXPECT_EQ(run_in_process({}, ""), banner() + usage_screen);
}

TEST_F(Transcript, ShortFilesEndAfterTheOpeningBlocks) {
  const std::string zeros(79, '\0');
  const std::string two = archive(openings);
  struct row {
    std::string name, bytes, expected;
  };
  const row rows[] = {
      {"0 blocks", "", banner() + zeros + "\r\n" + zeros + "\r\n" + press_a_key()},
      {"1 block", two.substr(0, 128),
       banner() + std::string("First opening block") + std::string(60, ' ') + "\r\n" + zeros +
           "\r\n" + press_a_key()},
      {"1.5 blocks", two.substr(0, 192),
       banner() + opening_lines("First opening block", "").substr(0, 81) + "Second opening block" +
           std::string(44, ' ') + std::string(15, '\0') + "\r\n" + press_a_key()},
      {"2 blocks", two, start_of_run() + blank8 + "\r\n" + thanks()},
      {"conference block last", two + archive("conference Last"),
       start_of_run() + blank8 + "\r\n" + thanks()},
      // A short block where a message would begin counts as the end of the file.
      {"half a header", two + archive("message\n").substr(0, 64),
       start_of_run() + blank8 + "\r\n" + thanks()},
  };
  for (const row& r : rows) EXPECT_EQ(run_bytes(r.bytes, "kkk"), r.expected) << r.name;
}

TEST_F(Transcript, ConferenceBlockWithoutNameEndIsErrorFiveInStage200) {
  const std::string out = run("block **TWIR**No end in sight\nmessage\n", "kY");
  EXPECT_EQ(out, start_of_run() + " 5 " + std::string(7, ' ') + " 200 \r\n");
}

// A file that is found but cannot be opened, and one whose first read fails: the two numbers,
// the system error's code and the stage, from column 1 under the banner, and nothing else.
TEST_F(Transcript, SystemFailuresOnOpenAndReadGiveTheirCodeAndStage) {
  // Opening a socket gives ENXIO; reading a process's memory at offset 0 gives EIO.
  const std::string socket_path = dir_.path() + "/socket";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  socket_path.copy(address.sun_path, socket_path.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  close(fd);
  struct row {
    std::string name, expected;
  };
  const row rows[] = {
      {"socket", " 68 " + std::string(10, ' ') + " 100 \r\n"},
      {"/proc/self/mem", " 57 " + std::string(10, ' ') + " 200 \r\n"},
  };
  for (const row& r : rows) EXPECT_EQ(run_in_process({r.name}, "kY"), banner() + r.expected) << r.name;
}

// Where the lookup meets a refusal, as a user whom the permissions hold to: the archive in a
// directory that may be searched but not listed is read; the others end in the two numbers in
// stage 100, not in the usage screen, which is kept for a name that matches no file.
TEST_F(Transcript, LookupFailuresGiveTheirCodeInStage100) {
  make_lookup_tree(dir_, archive(openings));
  const std::string read_through = start_of_run() + blank8 + "\r\n" + thanks();
  auto report = [](int code) {
    return banner() + " " + std::to_string(code) + " " + std::string(10, ' ') + " 100 \r\n";
  };
  struct row {
    std::string name, expected;
  };
  const row rows[] = {
      {"lk2/arcm1", read_through},  // search but no read permission
      {"lk1/arcm1", report(75)},    // no search permission
      {"arcm1/x", report(76)},      // a file where a directory should be
      {"LOOP1", report(75)},        // links in a loop
      {"nosuchdir/arcm1", report(76)},
      {"nothere", banner() + usage_screen + blank8 + thanks()},
  };
  for (const row& r : rows) {
    const std::optional<std::string> out =
        as_unprivileged([&r] { return run_in_process({r.name}, "kkk"); });
    if (!out) GTEST_SKIP() << "could not run as an unprivileged user";
    EXPECT_EQ(*out, r.expected) << r.name;
  }
}

// A read that fails part-way through a message's text: the archive is read through
// /proc/self/mem from a copy of its first 16 KB placed just before unmapped memory, so the first
// read-ahead succeeds and the second, inside the message's text, fails with EIO. The run ends in
// the error report, stage 600, right after the header; nothing of the text is shown.
TEST(ReadError, InsideAMessageTextIsReportedInStage600) {
  const std::string bytes =
      archive(std::string(openings) + message_with_lines(numbered_lines(2000)));
  ASSERT_GT(bytes.size(), 16384u + 1024u);
  void* map = mmap(nullptr, 32768, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  char* copy = static_cast<char*>(map);
  bytes.copy(copy, 16384);
  ASSERT_EQ(munmap(copy + 16384, 16384), 0);
  const int fd = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(lseek(fd, off_t(reinterpret_cast<uintptr_t>(copy)), SEEK_SET),
            off_t(reinterpret_cast<uintptr_t>(copy)));
  std::string output;
  tw::start_in_process_console(tw::console_kind::screen, {"arcm1"}, "kYYY", &output);
  try {
    twreader::run_reader_on(fd);
  } catch (const tw::program_ended&) {
  }
  munmap(copy, 16384);
  EXPECT_EQ(output, start_of_run() + default_header(1) + " 57 " + std::string(10, ' ') + " 600 \r\n");
}

TEST_F(Transcript, ConferenceNamesAndBlocksThatOnlyLookLikeThem) {
  // The block after a conference block is a header, whatever it holds: here a second conference
  // block whose byte 10 (the block count) is 1 and whose other fields are zero bytes.
  const std::string out =
      run("conference First\nblock **TWIR**X\\x01\\xE1\nconference \"\"\nmessage\n", "kYY");
  const std::string zero_header =
      "------------------\r\n"
      "Date: \xE1" + std::string(7, '\0') + " (" + std::string(5, '\0') + ")" +
      std::string(10, ' ') + "Number: 0  (First) Conference\r\n" +
      "  To: " + std::string(25, '\0') + "\r\n" +
      "From: " + std::string(25, ' ') + "   Read: Not Yet\r\n" +
      "Subj: " + std::string(25, '\0') + " Status: PUBLIC MESSAGE\r\n\r\n";
  EXPECT_EQ(out, start_of_run() + zero_header + "\r\n" + read_more + default_header(1, "") +
                     "\r\n" + read_more + exit_after_prompt);
  // Markers in another case, or not at the start, are message headers.
  for (const char* marker : {"**twir**", "**Twir**", " **TWIR**"}) {
    const std::string o = run("block \"" + std::string(marker) + "\\x01\\x01\\xE1\"\n", "kY");
    EXPECT_NE(o.find("Number: 0  () Conference"), std::string::npos) << marker;
    EXPECT_EQ(o.find(" 5 "), std::string::npos) << marker;
  }
}

TEST_F(Transcript, BlockCounts) {
  // 0 and 1: no text blocks; the body is one empty line.
  for (int count : {0, 1}) {
    EXPECT_EQ(run("message\n  blocks " + std::to_string(count) + "\n", "kY"),
              start_of_run() + default_header() + "\r\n" + read_more + exit_after_prompt)
        << count;
  }
  // 255: a text of 254 blocks, one line without a separator.
  const std::string x(254 * 128, 'x');
  EXPECT_EQ(run("message\ntext\n" + x + "\\c\nend text\n", "kY"),
            start_of_run() + default_header() + wrapped(x) + read_more + exit_after_prompt);
  // Past the end of the file: zero bytes for the missing blocks, then a quiet end.
  const std::string line = "Hello" + std::string(123, ' ') + std::string(3 * 128, '\0');
  EXPECT_EQ(run("message\n  blocks 5\ntext\nHello\\c\nend text\n", "kYYY"),
            start_of_run() + default_header() + wrapped(line) + read_more);
}

TEST_F(Transcript, ReadStatusAndAddressee) {
  struct row {
    std::string fields, to_line, from_line;
  };
  const std::string pad(25, ' ');
  auto to = [&](std::string name) { return "  To: " + (name + pad).substr(0, 25); };
  const std::string from = "From: SYSOP" + std::string(20, ' ') + "   ";
  const row rows[] = {
      {"to Somebody\nreply_date 880915\nreply_time 14:22", to("Somebody"),
       from + "Read: 09-15-88 (14:22)"},
      {"to Somebody\nreply_date 880915\nreply_time 14.22", to("Somebody"), from + "Read: Not Yet"},
      {"to ALL\nreply_date 880915\nreply_time 14.22", to("ALL"), from},
      {"to ALL\nreply_date 880915\nreply_time 14:22", to("ALL"), from + "Read: 09-15-88 (14:22)"},
      {"to All of you", to("All of you"), from + "Read: Not Yet"},
      {"to ALLEN", to("ALLEN"), from},
      {"to @USER@", to("ANY USER"), from + "Read: Not Yet"},
      {"to Dear @USER@ folks\nreply_date 261220\nreply_time \" 9:30\"", to("ANY USER"),
       from + "Read: 12-20-26 ( 9:30)"},
      {"to @user@", to("@user@"), from + "Read: Not Yet"},
      {"to Somebody\nreply_date 1\nreply_time 14:22", to("Somebody"), from + "Read: Not Yet"},
      {"to Somebody\nreply_date 50915\nreply_time 14:22", to("Somebody"),
       from + "Read: 91-15-50 (14:22)"},
      {"from \"Trailing \\x00 \\x00\\x00\"", to("ALL"), "From: Trailing" + std::string(17, ' ') + "   "},
  };
  for (const row& r : rows) {
    const std::string out = run("message\n" + r.fields + "\n", "kY");
    EXPECT_EQ(line_starting(out, "  To: "), r.to_line) << r.fields;
    EXPECT_EQ(line_starting(out, "From: "), r.from_line) << r.fields;
  }
}

TEST_F(Transcript, NumbersAndReferences) {
  struct row {
    std::string fields, number_piece, to_line_end;
  };
  const row rows[] = {
      {"number 2.5", "Number: 2  (", ""},
      {"number 3.5", "Number: 4  (", ""},
      {"number -12", "Number:-12  (", ""},
      {"number 1e12", "Number: 2147483647  (", ""},
      {"number -1e12", "Number:-2147483648  (", ""},
      {"refer 0", "Number: 1  (", ""},
      {"refer -5", "Number: 1  (", ""},
      {"refer 0.4", "Number: 1  (", ""},
      {"refer 0.6", "Number: 1  (", " Refer#: 1"},
      {"refer 7", "Number: 1  (", " Refer#: 7"},
      {"refer 3e9", "Number: 1  (", " Refer#: 2147483647"},
  };
  for (const row& r : rows) {
    const std::string out = run("message\n" + r.fields + "\n", "kY");
    EXPECT_NE(line_starting(out, "Date: ").find(r.number_piece), std::string::npos) << r.fields;
    EXPECT_EQ(line_starting(out, "  To: "), "  To: ALL" + std::string(22, ' ') + r.to_line_end)
        << r.fields;
  }
  const std::string out = run("message\n  subject A subject longer than twenty-five\n  echo E\n", "kY");
  EXPECT_EQ(line_starting(out, "Subj: "),
            "Subj: A subject longer than twe Status: PUBLIC MESSAGE (ECHO)");
}

TEST_F(Transcript, FirstNameTokenInAnyCase) {
  const std::string out = run(
      "message\ntext\nDear @FIRST@,\n@first@ and @FiRsT@\n@FIRST and @FIRST @ and @FIRSTT@\n"
      "@@FIRST@@\n@FIRST@FIRST@\\c\nend text\n",
      "kY");
  const std::string pad(128 - 90, ' ');  // the text's 90 bytes, blank-padded to a block
  EXPECT_EQ(out, start_of_run() + default_header() +
                     "Dear Tidewire user,\r\n"
                     "Tidewire user and Tidewire user\r\n"
                     "@FIRST and @FIRST @ and @FIRSTT@\r\n"
                     "@Tidewire user@\r\n" +
                     wrapped("Tidewire userFIRST@" + pad) + read_more + exit_after_prompt);
}

TEST_F(Transcript, ReplacementPastTheLongestTextIsErrorFiveInStage600) {
  // 254 blocks: 42 replacements grow the text to 32764 bytes, 43 would make it 32770.
  for (int tokens : {42, 43}) {
    std::string text;
    for (int i = 0; i < tokens; ++i) text += "@FIRST@";
    text.resize(254 * 128, 'x');
    const std::string out = run("message\ntext\n" + text + "\\c\nend text\n", "kY");
    if (tokens == 42) {
      EXPECT_NE(out.find(read_more), std::string::npos);
    } else {
      EXPECT_EQ(out, start_of_run() + default_header() + " 5 " + std::string(11, ' ') + " 600 \r\n");
    }
  }
}

TEST_F(Transcript, PagerStopsAfter15ThenEvery22Lines) {
  struct row {
    int lines;
    std::string keys;  // after "Press a Key"
    std::vector<std::pair<size_t, size_t>> pages;  // line ranges between More prompts
  };
  const row rows[] = {
      {30, "YY", {{1, 15}, {16, 30}}},
      {50, "YYY", {{1, 15}, {16, 37}, {38, 50}}},
      {15, "YY", {{1, 15}, {16, 15}}},  // the 15th line is the last: the prompt still comes
      {37, "YYY", {{1, 15}, {16, 37}, {38, 37}}},
      {14, "Y", {{1, 14}}},
  };
  for (const row& r : rows) {
    const std::vector<std::string> lines = numbered_lines(std::max(r.lines, 8));
    std::string expected = start_of_run() + default_header();
    bool last_page_empty = false;
    for (size_t p = 0; p < r.pages.size(); ++p) {
      if (p > 0) expected += more_prompt;
      expected += transcript_lines(lines, r.pages[p].first, r.pages[p].second);
      last_page_empty = r.pages[p].first > r.pages[p].second;
    }
    expected += (last_page_empty ? read_more_after_more : read_more) + exit_after_prompt;
    EXPECT_EQ(run(message_with_lines(lines), "k" + r.keys), expected) << r.lines;
  }
}

TEST_F(Transcript, AnswersAtTheMorePrompt) {
  const std::vector<std::string> lines = numbered_lines(40);
  const std::string description = message_with_lines(lines, 1) + message_with_lines(lines, 2);
  const std::string go_on = transcript_lines(lines, 1, 15) + more_prompt +
                            transcript_lines(lines, 16, 37) + more_prompt +
                            transcript_lines(lines, 38, 40);
  for (const std::string& key : {"Y"s, "y"s, "\r"s, " "s, "x"s, "\0"s, "\x1b"s}) {
    EXPECT_EQ(run(description, "k" + key + "YN"),
              start_of_run() + default_header(1) + go_on + read_more + exit_after_prompt)
        << int(key[0]);
  }
  for (const std::string& key : {"N"s, "n"s}) {
    EXPECT_EQ(run(description, "k" + key + "N"),
              start_of_run() + default_header(1) + transcript_lines(lines, 1, 15) + more_prompt +
                  read_more_after_more + exit_after_prompt)
        << key;
  }
  // D: no more stops for the rest of the run, in later messages too; each still asks to read on.
  for (const std::string& key : {"D"s, "d"s}) {
    EXPECT_EQ(run(description, "k" + key + "YY"),
              start_of_run() + default_header(1) + transcript_lines(lines, 1, 15) + more_prompt +
                  transcript_lines(lines, 16, 40) + read_more + default_header(2) +
                  transcript_lines(lines, 1, 40) + read_more + exit_after_prompt)
        << key;
  }
}

TEST_F(Transcript, AnswersAtReadMore) {
  const std::string description = "message\n  number 1\nmessage\n  number 2\n";
  for (const std::string& key : {"N"s, "n"s})
    EXPECT_EQ(run(description, "k" + key),
              start_of_run() + default_header(1) + "\r\n" + read_more + exit_after_prompt)
        << key;
  for (const std::string& key : {"Y"s, "y"s, "\r"s, "D"s, "\0"s})
    EXPECT_EQ(run(description, "k" + key + "Y"),
              start_of_run() + default_header(1) + "\r\n" + read_more + default_header(2) +
                  "\r\n" + read_more + exit_after_prompt)
        << int(key[0]);
}

TEST_F(Transcript, InputEndingWhileAPromptWaitsEndsTheRun) {
  const std::vector<std::string> lines = numbered_lines(20);
  const std::string description = message_with_lines(lines);
  EXPECT_EQ(run(description, ""), start_of_run());
  EXPECT_EQ(run(description, "k"), start_of_run() + default_header() +
                                       transcript_lines(lines, 1, 15) + "More Y,n, (D)ont Stop? ");
  EXPECT_EQ(run(description, "kY"), start_of_run() + default_header() +
                                        transcript_lines(lines, 1, 15) + more_prompt +
                                        transcript_lines(lines, 16, 20) + "Read more (Y,n)? ");
}

TEST_F(Transcript, NonStopStartsAfreshInEachRun) {
  // The run's state starts afresh each time: a D in one run does not carry into the next.
  const std::vector<std::string> lines = numbered_lines(20);
  run(message_with_lines(lines), "kDY");
  const std::string out = run(message_with_lines(lines), "kYY");
  EXPECT_NE(out.find(more_prompt), std::string::npos);
}

}  // namespace
