// The Windows programs under wine, end to end: twreader.exe's and twtxted.exe's redirected
// transcripts byte for byte against the Linux programs on the same inputs, twreader.exe and
// twtxted.exe on a terminal through wine's console (read back by libvterm), twecho.exe on a pty
// pair that the prefix's dosdevices maps to a COM port above 4.
//
// Every run goes through tests/wine/run-wine, which covers each /dev/ttyS* with /dev/null
// before wine starts. The waits are for screen content and the programs' ends, never for time.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <cmath>
#include <random>
#include <sstream>

#include "../echo/line_pair.h"
#include "cp437.h"
#include "fixtures.h"
#include "harness.h"

namespace {

namespace fs = std::filesystem;
using readertest::temp_dir;

// Wine's first start in a test may take a while on a loaded machine.
constexpr int wine_ms = 60000;

twtest::run_options under_wine(const std::string& exe, std::vector<std::string> args,
                               const std::string& cwd, std::vector<std::string> before = {}) {
  twtest::run_options o;
  o.args = std::move(before);
  o.args.push_back(exe);
  for (auto& a : args) o.args.push_back(std::move(a));
  o.cwd = cwd;
  o.env["WINEPREFIX"] = WINE_PREFIX;
  o.env["TIDEWIRE_SPEAKER"] = "none";
  return o;
}

twtest::run_options natively(std::vector<std::string> args, const std::string& cwd) {
  twtest::run_options o;
  o.args = std::move(args);
  o.cwd = cwd;
  o.env["TIDEWIRE_SPEAKER"] = "none";
  return o;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// ---- redirected transcripts: twreader.exe against twreader ----

// An archive of random messages: random header fields and lines, with bytes of the whole code
// page in the text.
std::string random_archive(unsigned seed) {
  std::mt19937 random(seed);
  auto pick = [&](int n) { return int(random() % unsigned(n)); };
  std::string d(readertest::openings);
  const int conferences = 1 + pick(3);
  int number = 1;
  for (int c = 0; c < conferences; ++c) {
    d += "conference Conference " + std::to_string(c + 1) + "\n";
    const int messages = 1 + pick(4);
    for (int m = 0; m < messages; ++m) {
      d += "message\n  number " + std::to_string(number++) + "\n";
      if (pick(2)) d += "  to Reader " + std::to_string(pick(100)) + "\n";
      d += "text\n";
      const int lines = pick(40);
      for (int l = 0; l < lines; ++l) {
        std::string line;
        const int length = pick(70);
        for (int k = 0; k < length; ++k) {
          const int r = pick(10);
          if (r < 7)
            line += char('a' + pick(26));
          else if (r < 8)
            line += ' ';
          else
            line += tw::cp437::to_utf8(uint8_t(0x80 + pick(128)));
        }
        d += line + "\n";
      }
      d += "end text\n";
    }
  }
  return readertest::archive(d);
}

std::string random_keys(unsigned seed) {
  std::mt19937 random(seed * 7919u + 1);
  const std::string alphabet = "kYyNnDd \r";
  std::string keys = "k";
  for (int i = 0; i < 30; ++i) keys += alphabet[random() % alphabet.size()];
  return keys;
}

struct transcript_case {
  std::string name;
  std::map<std::string, std::string> files;  // written into the run's directory
  std::vector<std::string> args;
  std::string keys;
  std::string shows = "";  // text the transcript holds: the archive was found and read
  std::vector<std::string> windows_args = {};  // when they differ from args
};

void PrintTo(const transcript_case& c, std::ostream* out) { *out << c.name; }

const std::string long_message = [] {
  std::string d = "message\n  number 7\n  to Somebody\ntext\n";
  for (int i = 1; i <= 40; ++i) d += "Body line " + std::to_string(i) + "\n";
  return d + "end text\n";
}();

std::vector<transcript_case> transcript_cases() {
  std::vector<transcript_case> cases = {
      {"sample_archive_read_as_a_script",
       {{"arcm1", read_file(SAMPLES_DIR "/arcm1")}}, {"arcm1"}, "kYYYDN"},
      {"name_found_without_regard_to_case",
       {{"arcm1", readertest::archive(std::string(readertest::openings) + "conference Main\n" +
                                      long_message)}},
       {"ARCM1"}, "kYYYY", "Body line 1"},
      {"wildcards_in_the_name",
       {{"ArcM1", readertest::archive(std::string(readertest::openings) + long_message)}},
       {"arc?1*"}, "kYY", "Body line 1"},
      {"directory_part_matched_without_regard_to_case",
       {{"Sub/ARCM1", readertest::archive(std::string(readertest::openings) + long_message)}},
       {"sub/arcm1"}, "kYY", "Body line 1"},
      {"backslash_between_the_parts",
       {{"Sub/ARCM1", readertest::archive(std::string(readertest::openings) + long_message)}},
       {"sub/arcm1"}, "kYY", "Body line 1", {"sub\\arcm1"}},
      {"no_archive", {}, {"arcm1"}, "kkk"},
      {"file_shorter_than_a_block", {{"arcm1", "short"}}, {"arcm1"}, "kkk"},
      {"directory_that_is_not_there", {}, {"nosuchdir/arcm1"}, "kkk"},
      {"keys_end_before_the_archive", {{"arcm1", random_archive(99)}}, {"arcm1"}, "k"},
  };
  for (unsigned seed = 1; seed <= 4; ++seed)
    cases.push_back({"random_archive_" + std::to_string(seed), {{"arcm1", random_archive(seed)}},
                     {"arcm1"}, random_keys(seed)});
  return cases;
}

class Transcript : public testing::TestWithParam<transcript_case> {};

TEST_P(Transcript, ReaderExeGivesTheLinuxTranscriptByteForByte) {
  const transcript_case& c = GetParam();
  temp_dir linux_dir, windows_dir;
  for (const auto& [name, bytes] : c.files) {
    for (const temp_dir* d : {&linux_dir, &windows_dir}) {
      if (const size_t slash = name.rfind('/'); slash != std::string::npos)
        fs::create_directories(d->path() + "/" + name.substr(0, slash));
      d->write(name, bytes);
    }
  }
  const twtest::transcript want =
      twtest::run_redirected(TWREADER, c.keys, natively(c.args, linux_dir.path()));
  const twtest::transcript got =
      twtest::run_redirected(RUN_WINE, c.keys,
                             under_wine(TWREADER_EXE, c.windows_args.empty() ? c.args : c.windows_args,
                                        windows_dir.path()));
  EXPECT_EQ(got.status, want.status);
  EXPECT_EQ(got.err, want.err);
  ASSERT_EQ(got.out.size(), want.out.size());
  EXPECT_EQ(got.out, want.out);
  EXPECT_FALSE(want.out.empty());
  EXPECT_NE(want.out.find(c.shows), std::string::npos) << want.out;
}

INSTANTIATE_TEST_SUITE_P(Wine, Transcript, testing::ValuesIn(transcript_cases()),
                         [](const auto& test) { return test.param.name; });

// ---- twtxted.exe redirected: the same transcript and the same file as twtxted ----

std::string record(std::string_view line, char byte80 = '#') {
  std::string r(line.substr(0, 79));
  r.resize(79, ' ');
  return r + byte80;
}

TEST(WineEditor, RedirectedSessionGivesTheLinuxTranscriptAndFile) {
  const std::string file = record("first line") + record("second line") + record("third line");
  const std::string keys = "ok\x1b[B" "and \x1b[B\x1b";
  temp_dir linux_dir, windows_dir;
  linux_dir.write("twirtext", file);
  windows_dir.write("TWIRTEXT", file);
  const twtest::transcript want =
      twtest::run_redirected(TWTXTED, keys, natively({}, linux_dir.path()));
  const twtest::transcript got =
      twtest::run_redirected(RUN_WINE, keys, under_wine(TWTXTED_EXE, {}, windows_dir.path()));
  EXPECT_EQ(got.status, want.status);
  EXPECT_EQ(got.out, want.out);
  EXPECT_EQ(got.err, want.err);
  const std::string linux_file = read_file(linux_dir.path() + "/twirtext");
  EXPECT_NE(linux_file, file);
  EXPECT_EQ(read_file(windows_dir.path() + "/TWIRTEXT"), linux_file);
}

// ---- on a terminal, through wine's console ----

TEST(WineTerminal, ReaderShowsBannerHeaderCodePageTextAndTheExitScreen) {
  temp_dir d;
  d.write("arcm1", readertest::archive(std::string(readertest::openings) + "conference Main\n" +
                                       "message\n  number 3\ntext\nShade \u2591\u2592\u2593 box \u2554\u2550\u2557"
                                       " face \u263A sum \u03A3\nend text\n"));
  twtest::pty_session s(RUN_WINE, under_wine(TWREADER_EXE, {"arcm1"}, d.path()));
  ASSERT_TRUE(s.wait_for_text("Press a Key", wine_ms)) << s.screen_text();
  EXPECT_EQ(s.row_text(1), std::string(20, ' ') + "Tidewire Offline Message Reader v1.1");
  EXPECT_EQ(s.row_text(2), std::string(79, '*'));
  EXPECT_NE(s.screen_text().find("First opening block"), std::string::npos) << s.screen_text();
  s.send("k");
  ASSERT_TRUE(s.wait_for_text("Shade", wine_ms)) << s.screen_text();
  EXPECT_TRUE(s.wait_for_text("Shade \u2591\u2592\u2593 box \u2554\u2550\u2557 face \u263A sum \u03A3"))
      << s.screen_text();
  EXPECT_NE(s.screen_text().find("Number: 3"), std::string::npos) << s.screen_text();
  // Keys until the end of the archive and the exit screen.
  for (int i = 0; i < 20 && !s.wait_for_text("Twreader'", 2000); ++i) s.send("Y");
  ASSERT_TRUE(s.wait_for_text(readertest::thanks(), wine_ms)) << s.screen_text();
  ASSERT_TRUE(s.wait_exit(wine_ms));
  EXPECT_EQ(s.exit_status(), 0);
}

TEST(WineTerminal, EditorShowsTheFieldAndWritesATypedLineBack) {
  temp_dir d;
  const std::string file = record("line 1 of the file") + record("line 2 of the file") +
                           record("line 3 of the file");
  d.write("twirtext", file);
  twtest::pty_session s(RUN_WINE, under_wine(TWTXTED_EXE, {}, d.path()));
  ASSERT_TRUE(s.wait_for_text("Editing 1 of 3", wine_ms)) << s.screen_text();
  EXPECT_EQ(s.row_text(1), std::string(26, ' ') + "Tidewire 'twirtext' Editor");
  // The field on row 10 with the cursor in it once the edit has begun.
  for (int waited = 0; waited < wine_ms && !(s.row_text(10).starts_with("line 1 of the file") &&
                                             s.cursor_row() == 10);
       waited += 10)
    s.pause_ms(10);
  EXPECT_TRUE(s.row_text(10).starts_with("line 1 of the file")) << s.screen_text();
  EXPECT_EQ(s.cursor_row(), 10);
  // Down writes line 1 and moves to line 2; typed text goes over the line's start; Esc writes it
  // and ends the program.
  s.send("\x1b[B");
  ASSERT_TRUE(s.wait_for_text("Editing 2 of 3", wine_ms)) << s.screen_text();
  s.send("Typed");
  ASSERT_TRUE(s.wait_for_text("Typed", wine_ms)) << s.screen_text();
  s.send("\x1b");
  ASSERT_TRUE(s.wait_exit(wine_ms)) << s.screen_text();
  EXPECT_EQ(s.row_text(1), std::string(26, ' ') + "Tidewire 'twirtext' Editor") << s.screen_text();
  EXPECT_EQ(s.row_text(10), "") << s.screen_text();
  EXPECT_EQ(s.exit_status(), 0);
  std::string want = file;
  want.replace(0, 80, record("line 1 of the file", ' '));
  want.replace(80, 80, record("Typed2 of the file", ' '));
  EXPECT_EQ(read_file(d.path() + "/twirtext"), want);
}

TEST(WineTerminal, CtrlCInTheReaderIsABreak) {
  temp_dir d;
  d.write("arcm1", readertest::archive(std::string(readertest::openings)));
  twtest::pty_session s(RUN_WINE, under_wine(TWREADER_EXE, {"arcm1"}, d.path()));
  ASSERT_TRUE(s.wait_for_text("Press a Key", wine_ms)) << s.screen_text();
  // Wine's console turns the byte into a Ctrl-C event; on a heavily loaded machine it was seen to
  // drop one (once in four stressed runs), so the key is pressed again until the break shows.
  bool broke = false;
  for (int waited = 0; !broke && waited < wine_ms; waited += 5000) {
    s.send("\x03");
    broke = s.wait_for_text("*Break*", 5000);
  }
  ASSERT_TRUE(broke) << s.screen_text();
  ASSERT_TRUE(s.wait_exit(wine_ms));
  EXPECT_EQ(s.exit_status(), 0);
}

// Ctrl-C ends the editor, as it ends a program on Windows (wine gives the exit status 0, Windows
// STATUS_CONTROL_C_EXIT), with the screen given back: normal
// colours and the cursor shown. The file keeps what it had.
TEST(WineTerminal, CtrlCEndsTheEditorWithTheCursorShown) {
  temp_dir d;
  const std::string file = record("line 1") + record("line 2");
  d.write("twirtext", file);
  twtest::pty_session s(RUN_WINE, under_wine(TWTXTED_EXE, {}, d.path()));
  ASSERT_TRUE(s.wait_for_text("Editing 1 of 2", wine_ms)) << s.screen_text();
  s.send("\x03");
  ASSERT_TRUE(s.wait_exit(wine_ms)) << s.screen_text();
  EXPECT_TRUE(s.cursor_visible());
  EXPECT_EQ(read_file(d.path() + "/twirtext"), file);
}

// The tones of the exit screen, in a WAV file: each 10 ms window's frequency from its zero
// crossings, runs of one frequency taken as a tone, with their lengths in windows.
TEST(WineTerminal, ExitScreenTonesGoToAWavFile) {
  temp_dir d;
  d.write("arcm1", readertest::archive(std::string(readertest::openings)));
  twtest::run_options o = under_wine(TWREADER_EXE, {"arcm1"}, d.path());
  o.env["TIDEWIRE_SPEAKER"] = "wav:" + d.path() + "/tones.wav";
  twtest::pty_session s(RUN_WINE, o);
  ASSERT_TRUE(s.wait_for_text("Press a Key", wine_ms)) << s.screen_text();
  s.send("k");
  ASSERT_TRUE(s.wait_exit(wine_ms));
  int rate = 0;
  size_t samples = 0;
  const std::vector<readertest::tone_run> tones =
      readertest::exit_tones_in_wav(d.path() + "/tones.wav", rate, samples);
  ASSERT_EQ(rate, 48000);
  std::string seen;
  for (auto [f, n] : tones) seen += std::to_string(f) + "x" + std::to_string(n) + " ";
  ASSERT_EQ(tones.size(), 3u) << seen;
  EXPECT_EQ(tones[0].frequency, 1700);
  EXPECT_EQ(tones[1].frequency, 2300);
  EXPECT_EQ(tones[2].frequency, 900);
  // 2, 3 and 4 ticks of 54.9 ms, back to back: 110, 165 and 220 ms, give or take a window.
  EXPECT_NEAR(tones[0].windows, 11, 1);
  EXPECT_NEAR(tones[1].windows, 16, 1);
  EXPECT_NEAR(tones[2].windows, 21, 1);
  EXPECT_NEAR(double(samples) / rate, 0.494, 0.02);  // nothing before or after them
}

TEST(WineEditor, ASecondEditorLeavesTheFileAlone) {
  temp_dir d;
  const std::string file = record("line 1") + record("line 2");
  d.write("twirtext", file);
  twtest::pty_session first(RUN_WINE, under_wine(TWTXTED_EXE, {}, d.path()));
  ASSERT_TRUE(first.wait_for_text("Editing 1 of 2", wine_ms)) << first.screen_text();
  const twtest::transcript second =
      twtest::run_redirected(RUN_WINE, "second\x1b", under_wine(TWTXTED_EXE, {}, d.path()));
  EXPECT_EQ(second.status, 0);
  EXPECT_NE(second.out.find("'twirtext' is being edited by another program; it is left as it is."),
            std::string::npos)
      << second.out;
  EXPECT_EQ(read_file(d.path() + "/twirtext"), file);
  first.send("\x1b");
  ASSERT_TRUE(first.wait_exit(wine_ms));
}

// ---- twarc.exe: the same archive as twarc, through files and through standard input and output ----

TEST(WineTools, ArchiveBuilderMakesTheLinuxArchive) {
  const std::string description = read_file(SAMPLES_DIR "/arcm1.txt");
  ASSERT_FALSE(description.empty());
  temp_dir linux_dir, windows_dir;
  linux_dir.write("arcm1.txt", description);
  windows_dir.write("arcm1.txt", description);
  const twtest::transcript want =
      twtest::run_redirected(TWARC, "", natively({"arcm1.txt", "-"}, linux_dir.path()));
  ASSERT_EQ(want.status, 0);
  const twtest::transcript piped = twtest::run_redirected(
      RUN_WINE, description, under_wine(TWARC_EXE, {"-", "-"}, windows_dir.path()));
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.out, want.out);
  const twtest::transcript to_file = twtest::run_redirected(
      RUN_WINE, "", under_wine(TWARC_EXE, {"arcm1.txt", "ARCM1"}, windows_dir.path()));
  EXPECT_EQ(to_file.status, 0);
  EXPECT_EQ(read_file(windows_dir.path() + "/ARCM1"), want.out);
  // The archive described again and given as JSON, as twarc gives them.
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"decode", "ARCM1", "-"}, {"json", "ARCM1", "-"}}) {
    linux_dir.write("ARCM1", want.out);
    const twtest::transcript linux_run =
        twtest::run_redirected(TWARC, "", natively(words, linux_dir.path()));
    const twtest::transcript windows_run =
        twtest::run_redirected(RUN_WINE, "", under_wine(TWARC_EXE, words, windows_dir.path()));
    EXPECT_EQ(windows_run.status, linux_run.status) << words[0];
    EXPECT_EQ(windows_run.out, linux_run.out) << words[0];
    EXPECT_FALSE(linux_run.out.empty()) << words[0];
  }
}

// ---- twecho.exe on a pty pair mapped to a COM port ----

struct echo_run {
  twtest::transcript run;
  std::string line;
};

// Runs twecho.exe with COM1 named as \\.\COMn, where COMn (above 4, from the pty's number so
// that tests running at once never share one) is the pty pair's slave in dosdevices.
echo_run echo_on_pty(std::vector<std::string> args) {
  echotest::line_pair line;
  line.set_other_line();
  line.start_reading();
  const std::string pts = line.path().substr(line.path().rfind('/') + 1);
  const int com = 10 + std::stoi(pts) % 240;
  temp_dir d;
  twtest::run_options o = under_wine(TWECHO_EXE, std::move(args), d.path(),
                                     {"--com", std::to_string(com) + "=" + line.path()});
  o.env["TIDEWIRE_COM1"] = "\\\\.\\COM" + std::to_string(com);
  for (int n = 2; n <= 4; ++n) o.env["TIDEWIRE_COM" + std::to_string(n)] = "c:\\nonexistent\\port";
  echo_run r;
  r.run = twtest::run_redirected(RUN_WINE, "", o);
  line.stop_reading();
  r.line = line.received();
  return r;
}

// On a terminal: the banner as lines at the cursor, then the text on the line. (No key is typed
// into the pause: wine's console may then draw a typed blank over the line being shown.)
TEST(WineSerial, EchoOnATerminalWritesItsBannerAsLinesAtTheCursorAndSends) {
  echotest::line_pair line;
  line.start_reading();
  const std::string pts = line.path().substr(line.path().rfind('/') + 1);
  const int com = 10 + std::stoi(pts) % 240;
  temp_dir d;
  twtest::run_options o = under_wine(TWECHO_EXE, {"1", "9600", "on a terminal"}, d.path(),
                                     {"--com", std::to_string(com) + "=" + line.path()});
  o.env["TIDEWIRE_COM1"] = "\\\\.\\COM" + std::to_string(com);
  twtest::pty_session s(RUN_WINE, o);
  ASSERT_TRUE(s.wait_exit(wine_ms)) << s.screen_text();
  EXPECT_EQ(s.exit_status(), 0);
  EXPECT_EQ(s.row_text(2), "Tidewire Serial Echo Program v1.1") << s.screen_text();
  EXPECT_EQ(s.row_text(3), "        by the Tidewire developers");
  EXPECT_EQ(s.row_text(5), "Usable with com ports 1-4");
  line.stop_reading();
  EXPECT_EQ(line.received(), "\r\n\r\non a terminal\r\n");
}

const std::string echo_banner =
    "\r\nTidewire Serial Echo Program v1.1\r\n        by the Tidewire developers\r\n\r\n"
    "Usable with com ports 1-4\r\n\r\n";

// The command line is Unicode on Windows: its characters go out as their code page 437 bytes
// (the degree sign is F8h there).
TEST(WineSerial, EchoSendsExactlyTheFramedTextOnTheLine) {
  const echo_run r = echo_on_pty({"1", "38400", "Hello  from\u00B0 Windows"});
  EXPECT_EQ(r.run.status, 0);
  EXPECT_EQ(r.run.out, echo_banner);
  EXPECT_EQ(r.run.err, "");
  EXPECT_EQ(r.line, "\r\n\r\nHello  from\xF8 Windows\r\n");
}

TEST(WineSerial, PortsThatCannotServeGiveTheDriverErrorAndTheReason) {
  temp_dir d;
  d.write("plain-file", "x");
  struct row {
    std::string device, reason;
  };
  const row rows[] = {
      {"c:\\nonexistent\\port", "does not exist (TIDEWIRE_COM2 can name the device to use)"},
      {"plain-file", "is not a serial device"},
  };
  for (const row& r : rows) {
    twtest::run_options o = under_wine(TWECHO_EXE, {"2", "9600", "hi"}, d.path());
    for (int n = 1; n <= 4; ++n) o.env["TIDEWIRE_COM" + std::to_string(n)] = "c:\\nonexistent\\port";
    o.env["TIDEWIRE_COM2"] = r.device;
    const twtest::transcript t = twtest::run_redirected(RUN_WINE, "", o);
    EXPECT_EQ(t.status, 0) << r.device;
    EXPECT_EQ(t.out, echo_banner + "Error Initializing Fossil!! Check config.sys!\r\n") << r.device;
    EXPECT_EQ(t.err, "twecho: COM2: " + r.device + " " + r.reason + "\n") << r.device;
  }
}

}  // namespace
