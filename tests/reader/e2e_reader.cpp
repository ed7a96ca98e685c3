// The real twreader: redirected (byte-exact transcripts) and on a terminal (a pty read back by
// libvterm).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>

#include "cp437.h"
#include "fixtures.h"
#include "harness.h"

namespace {

using namespace readertest;

const std::string long_message = [] {
  std::string d = "message\n  number 7\n  to Somebody\ntext\n";
  for (int i = 1; i <= 40; ++i) d += "Body line " + std::to_string(i) + "\n";
  return d + "end text\n";
}();

twtest::run_options in_dir(const temp_dir& d, std::vector<std::string> args = {"arcm1"}) {
  twtest::run_options o;
  o.args = std::move(args);
  o.cwd = d.path();
  o.env["TIDEWIRE_SPEAKER"] = "none";
  return o;
}

TEST(Redirected, RealProgramGivesTheInProcessTranscript) {
  temp_dir d;
  const std::string bytes = archive(std::string(openings) + "conference Main\n" + long_message +
                                    "message\n  number 8\n");
  d.write("arcm1", bytes);
  const std::string keys = "kYYYY";
  const twtest::transcript t = twtest::run_redirected(TWREADER, keys, in_dir(d, {"ARCM1"}));
  EXPECT_EQ(t.status, 0);
  EXPECT_EQ(t.err, "");
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  ASSERT_EQ(chdir(d.path().c_str()), 0);
  const std::string expected = run_in_process({"arcm1"}, keys);
  ASSERT_EQ(chdir(here), 0);
  EXPECT_EQ(t.out, expected);
  EXPECT_NE(t.out.find(thanks()), std::string::npos);
}

// A path that cannot lead to a file is reported with its code in stage 100, not as a missing file.
TEST(Redirected, PathThatCannotBeFollowedIsReportedInStage100) {
  temp_dir d;
  make_lookup_tree(d, archive(openings));
  struct row {
    std::string name;
    int code;
  };
  const row rows[] = {{"arcm1/x", 76}, {"nosuchdir/arcm1", 76}, {"LOOP1", 75}};
  for (const row& r : rows) {
    const twtest::transcript t = twtest::run_redirected(TWREADER, "kkk", in_dir(d, {r.name}));
    EXPECT_EQ(t.status, 0) << r.name;
    EXPECT_EQ(t.out, banner() + " " + std::to_string(r.code) + " " + std::string(10, ' ') +
                         " 100 \r\n")
        << r.name;
  }
}

TEST(Redirected, SampleArchiveAsAScriptReadsIt) {
  // printf 'kYYYDN' | twreader samples/arcm1: D at the first More prompt, then N ends the run.
  twtest::run_options o;
  o.args = {SAMPLES_DIR "/arcm1"};
  o.env["TIDEWIRE_SPEAKER"] = "none";
  const twtest::transcript t = twtest::run_redirected(TWREADER, "kYYYDN", o);
  EXPECT_EQ(t.status, 0);
  EXPECT_NE(t.out.find("Line 40 of the weekly notes"), std::string::npos);
  EXPECT_EQ(t.out.find("(ECHO)"), std::string::npos);  // N before the last message
  EXPECT_NE(t.out.find(thanks()), std::string::npos);
}

// ---- on a terminal ----

void expect_banner(const twtest::pty_session& s) {
  EXPECT_EQ(s.row_text(1), std::string(20, ' ') + "Tidewire Offline Message Reader v1.1");
  EXPECT_EQ(s.row_text(2), std::string(79, '*'));
}

TEST(Terminal, StartScreenMessagesPromptsAndExitScreen) {
  temp_dir d;
  d.write("arcm1", archive(std::string(openings) + "conference Main\n" + long_message));
  twtest::pty_session s(TWREADER, in_dir(d));
  ASSERT_TRUE(s.wait_for_text("Press a Key"));
  expect_banner(s);
  EXPECT_EQ(s.row_text(8), "First opening block");
  EXPECT_EQ(s.row_text(9), "Second opening block");
  EXPECT_EQ(s.row_text(11), std::string(35, ' ') + "Press a Key");
  EXPECT_TRUE(s.cursor_visible());

  s.send("k");
  ASSERT_TRUE(s.wait_for_text("More Y,n, (D)ont Stop?"));
  expect_banner(s);
  EXPECT_EQ(s.row_text(3), "------------------");
  EXPECT_EQ(s.row_text(4), "Date: 12-22-26 (12:00)          Number: 7  (Main) Conference");
  EXPECT_EQ(s.row_text(6), "From: SYSOP" + std::string(23, ' ') + "Read: Not Yet");
  EXPECT_EQ(s.row_text(9), "Body line 1");
  EXPECT_EQ(s.row_text(23), "Body line 15");
  EXPECT_EQ(s.row_text(24), "More Y,n, (D)ont Stop?");
  EXPECT_EQ(s.cursor_row(), 24);

  // The answer erases the prompt in place; the text goes on there and scrolls rows 3-25 only.
  s.send("y");
  ASSERT_TRUE(s.wait_for_text("Body line 37"));
  ASSERT_TRUE(s.wait_settled());
  expect_banner(s);
  EXPECT_EQ(s.row_text(24), "Body line 37");
  EXPECT_EQ(s.row_text(25), "More Y,n, (D)ont Stop?");
  EXPECT_EQ(s.row_text(3), "Body line 16");  // line 16 overwrote the erased prompt on row 24

  s.send("\r");
  ASSERT_TRUE(s.wait_for_text("Read more (Y,n)?"));
  ASSERT_TRUE(s.wait_settled());
  EXPECT_EQ(s.row_text(25), "Read more (Y,n)?");
  EXPECT_EQ(s.row_text(24), "");  // the last line: the blanks that pad the last block
  EXPECT_EQ(s.row_text(23), "Body line 40");

  s.send("n");
  ASSERT_TRUE(s.wait_exit());
  EXPECT_EQ(s.exit_status(), 0);
  expect_banner(s);
  EXPECT_EQ(s.row_text(10), std::string(8, ' ') + thanks());
  for (int r = 3; r <= 25; ++r) {
    if (r != 10) {
      EXPECT_EQ(s.row_text(r), "") << r;
    }
  }
  EXPECT_TRUE(twtest::same_settings(s.termios_before(), s.termios_now()));
}

TEST(Terminal, KeyDuringTheOpeningPausePassesPressAKey) {
  temp_dir d;
  d.write("arcm1", archive(std::string(openings) + "message\n  number 3\n"));
  twtest::pty_session s(TWREADER, in_dir(d));
  ASSERT_TRUE(s.wait_for_text("Second opening block"));
  // The line is on the screen just before the pause begins, and a key that comes first is one
  // already waiting, which does not end the pause: send it once the pause waits.
  ASSERT_TRUE(s.wait_blocked_in_poll());
  const auto sent = std::chrono::steady_clock::now();
  s.send("x");
  // One key ends the 2-second pause and then answers "Press a Key": the message follows at once.
  ASSERT_TRUE(s.wait_for_text("Read more (Y,n)?", 5000));
  const double waited =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
  EXPECT_LT(waited, 1.5) << "the pause did not end at the key";
  EXPECT_NE(s.screen_text().find("Number: 3"), std::string::npos);
}

TEST(Terminal, UsageScreenForAMissingFile) {
  temp_dir d;
  twtest::pty_session s(TWREADER, in_dir(d, {"nothere"}));
  ASSERT_TRUE(s.wait_for_text("Press a Key"));
  ASSERT_TRUE(s.wait_settled());
  expect_banner(s);
  EXPECT_EQ(s.row_text(3), "");
  EXPECT_EQ(s.row_text(4), "Twreader v1.1");
  EXPECT_EQ(s.row_text(5), "To Use: `twreader arcmx'");
  EXPECT_EQ(s.row_text(6), "(ARCMx) is the name if the archived message file (unarchived)");
  EXPECT_EQ(s.row_text(7), std::string(15, ' ') + "Press a Key");
  s.send(" ");
  ASSERT_TRUE(s.wait_exit());
  EXPECT_EQ(s.row_text(10), std::string(8, ' ') + thanks());
  EXPECT_EQ(s.exit_status(), 0);
}

TEST(Terminal, ErrorReportFromColumnOne) {
  temp_dir d;
  d.write("arcm1", archive(std::string(openings) + "block **TWIR**without an end\n"));
  twtest::pty_session s(TWREADER, in_dir(d));
  ASSERT_TRUE(s.wait_for_text("Press a Key"));
  s.send("k");
  ASSERT_TRUE(s.wait_exit());
  EXPECT_EQ(s.exit_status(), 0);
  // The window was cleared: code in columns 1-3, blanks to column 14, stage in columns 15-19.
  EXPECT_EQ(s.row_text(3), " 5" + std::string(13, ' ') + "200");
  EXPECT_EQ(s.row_text(4), "");
  expect_banner(s);
  EXPECT_TRUE(twtest::same_settings(s.termios_before(), s.termios_now()));
}

TEST(Terminal, CtrlCWhileWaitingForAKeyIsBreak) {
  // At a prompt the break acts at once; during the opening pause it only ends the pause, and acts
  // at the wait for a key that follows ("Press a Key").
  struct row {
    const char* name;
    std::string keys_first, wait_for, written;
  };
  const row rows[] = {
      {"at a More prompt", "k", "More Y,n, (D)ont Stop?", "More Y,n, (D)ont Stop? *Break*"},
      {"in the opening pause", "", "Second opening block", "Press a Key*Break*"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    temp_dir d;
    d.write("arcm1", archive(std::string(openings) + long_message));
    twtest::pty_session s(TWREADER, in_dir(d));
    ASSERT_TRUE(s.wait_for_text("Second opening block"));
    if (!r.keys_first.empty()) s.send(r.keys_first);
    ASSERT_TRUE(s.wait_for_text(r.wait_for));
    // The opening pause begins just after its line shows: break once the program waits in it
    // (or at the prompt).
    ASSERT_TRUE(s.wait_blocked_in_poll());
    s.send("\x03");
    ASSERT_TRUE(s.wait_exit());
    EXPECT_EQ(s.exit_status(), 0);
    EXPECT_NE(s.screen_text().find(r.written + "\nFatal error! Returning to DOS..\n"),
              std::string::npos)
        << s.screen_text();
    EXPECT_EQ(s.screen_text().find(thanks()), std::string::npos);
    EXPECT_TRUE(twtest::same_settings(s.termios_before(), s.termios_now()));
  }
}

// Whether the process is inside an openat() call: the system says which call it waits in.
bool waits_in_open(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  in >> number;
  return number == SYS_openat;
}
bool becomes_waiting_in_open(twtest::pty_session& s) {
  for (int waited = 0; waited < 5000; waited += 10) {
    if (waits_in_open(s.pid())) return true;
    s.pause_ms(10);
  }
  return false;
}

// An archive that is a FIFO: the open waits for its writer. A resize or a stop and continue
// meanwhile leave it waiting (they once ended it as error 75 in stage 100); Ctrl-C ends the
// program with "*Break*", as at any wait.
TEST(Terminal, OpenWaitingForAFifoOutlastsAResizeAndEndsAtCtrlC) {
  temp_dir d;
  const std::string fifo = d.path() + "/arcm1";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  {
    twtest::pty_session s(TWREADER, in_dir(d));
    ASSERT_TRUE(becomes_waiting_in_open(s)) << s.screen_text();
    s.resize(30, 90);
    s.signal(SIGCONT);
    ASSERT_TRUE(s.wait_settled());
    ASSERT_TRUE(becomes_waiting_in_open(s)) << s.screen_text();
    EXPECT_EQ(s.exit_status(), -1);
    EXPECT_EQ(s.screen_text().find("100"), std::string::npos) << s.screen_text();
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    const std::string bytes = archive(std::string(openings) + long_message);
    ASSERT_EQ(::write(writer, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    ::close(writer);
    ASSERT_TRUE(s.wait_for_text("Second opening block")) << s.screen_text();
    s.send("\x03");
    ASSERT_TRUE(s.wait_exit());
  }
  twtest::pty_session s(TWREADER, in_dir(d));
  ASSERT_TRUE(becomes_waiting_in_open(s)) << s.screen_text();
  s.send("\x03");
  ASSERT_TRUE(s.wait_exit()) << s.screen_text();
  EXPECT_EQ(s.exit_status(), 0);
  EXPECT_NE(s.screen_text().find("*Break*"), std::string::npos) << s.screen_text();
  EXPECT_EQ(s.screen_text().find("100"), std::string::npos) << s.screen_text();
  EXPECT_TRUE(twtest::same_settings(s.termios_before(), s.termios_now()));
}

TEST(Terminal, EveryByteShowsAsItsSymbol) {
  // Every printable code (all but the control bytes 7, 9-13 and 28-31 and the separator E3),
  // 32 to a line; then escape sequences, which must show as text and not be obeyed.
  std::vector<std::vector<uint8_t>> lines(1);
  for (int b = 0; b < 256; ++b) {
    if (b == 7 || (b >= 9 && b <= 13) || (b >= 28 && b <= 31) || b == 0xE3) continue;
    if (lines.back().size() == 32) lines.emplace_back();
    lines.back().push_back(static_cast<uint8_t>(b));
  }
  std::string text;
  for (const auto& l : lines) {
    for (uint8_t b : l) {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02X", b);
      text += hex;
    }
    text += "\n";
  }
  text += "\\x1B[2J\\x1B[31mred?\\x1B]0;title\\x07\\x1B[H\\x1B[?25l end\n";
  temp_dir d;
  d.write("arcm1", archive(std::string(openings) + "message\ntext\n" + text + "end text\n"));
  twtest::pty_session s(TWREADER, in_dir(d));
  ASSERT_TRUE(s.wait_for_text("Press a Key"));
  s.send("k");
  ASSERT_TRUE(s.wait_for_text("Read more (Y,n)?"));
  ASSERT_TRUE(s.wait_settled());
  expect_banner(s);
  for (size_t l = 0; l < lines.size(); ++l)
    for (size_t c = 0; c < lines[l].size(); ++c) {
      const uint8_t b = lines[l][c];
      const std::string want(tw::cp437::to_utf8(b));
      const twtest::cell_view v = s.cell(9 + static_cast<int>(l), 1 + static_cast<int>(c));
      EXPECT_EQ(v.symbol, want) << "byte " << int(b);
      EXPECT_EQ(v.foreground, -1) << "byte " << int(b);
    }
  const int esc_row = 9 + static_cast<int>(lines.size());
  EXPECT_EQ(s.row_text(esc_row), "←[2J←[31mred?←]0;title←[H←[?25l end");
  EXPECT_EQ(s.cell(esc_row, 11).foreground, -1);  // "red?" in the default colours
  EXPECT_EQ(s.row_text(esc_row + 1), "");          // the padding line
  EXPECT_TRUE(s.cursor_visible());
  s.send("n");
  ASSERT_TRUE(s.wait_exit());
}

// On a terminal of 24 rows the view follows the cursor: when the text reaches row 25, that row
// becomes the terminal's last and the banner's first row is hidden, so every prompt is in sight.
// A resize to 25 rows shows the whole screen again. SIGTERM at that prompt ends the program by
// the signal, with the terminal given back and the screen left as it was.
TEST(Terminal, SmallerTerminalThenResizeThenSigterm) {
  temp_dir d;
  d.write("arcm1", archive(std::string(openings) + long_message));
  twtest::run_options o = in_dir(d);
  o.rows = 24;
  twtest::pty_session s(TWREADER, o);
  ASSERT_TRUE(s.wait_for_text("Press a Key"));
  s.send("k");
  ASSERT_TRUE(s.wait_for_text("More Y,n, (D)ont Stop?"));
  EXPECT_EQ(s.row_text(24), "More Y,n, (D)ont Stop?");
  s.send("y");
  ASSERT_TRUE(s.wait_for_text("Body line 37"));
  ASSERT_TRUE(s.wait_settled());
  EXPECT_EQ(s.row_text(1), std::string(79, '*'));
  EXPECT_EQ(s.row_text(2), "Body line 16");
  EXPECT_EQ(s.row_text(23), "Body line 37");
  EXPECT_EQ(s.row_text(24), "More Y,n, (D)ont Stop?");
  EXPECT_EQ(s.cursor_row(), 24);

  s.resize(25, 80);
  ASSERT_TRUE(s.wait_for_text("More Y,n, (D)ont Stop?"));
  ASSERT_TRUE(s.wait_settled());
  expect_banner(s);
  EXPECT_EQ(s.row_text(3), "Body line 16");
  EXPECT_EQ(s.row_text(24), "Body line 37");
  EXPECT_EQ(s.row_text(25), "More Y,n, (D)ont Stop?");

  s.signal(SIGTERM);
  ASSERT_TRUE(s.wait_exit());
  EXPECT_EQ(s.exit_status(), 128 + SIGTERM);
  EXPECT_TRUE(twtest::same_settings(s.termios_before(), s.termios_now()));
  EXPECT_TRUE(s.cursor_visible());
  expect_banner(s);
  EXPECT_EQ(s.row_text(25), "More Y,n, (D)ont Stop?");
  EXPECT_EQ(s.screen_text().find(thanks()), std::string::npos);
}

// A speaker setting that cannot be honoured leaves the run as it is and says why at the end.
TEST(Redirected, SpeakerSettingThatFailsIsToldOnStandardError) {
  temp_dir d;
  d.write("arcm1", archive(std::string(openings)));
  twtest::run_options o = in_dir(d);
  const std::string expected = twtest::run_redirected(TWREADER, "k", o).out;
  o.env["TIDEWIRE_SPEAKER"] = "wav:" + d.path() + "/no/tones.wav";
  const twtest::transcript t = twtest::run_redirected(TWREADER, "k", o);
  EXPECT_EQ(t.status, 0);
  EXPECT_EQ(t.out, expected);
  EXPECT_EQ(t.err, "twreader: TIDEWIRE_SPEAKER: cannot write " + d.path() +
                       "/no/tones.wav: No such file or directory; the tones were silent.\n");
}

// Standard output that takes no more ends the run: a reader of the pipe that went away ends it
// as it ends any filter (SIGPIPE, nothing said), a full disk is told on standard error with
// status 1. Either way the program does not go on reading keys for output nobody gets.
TEST(Redirected, OutputThatCannotBeWrittenEndsTheRun) {
  temp_dir d;
  std::string description(openings);
  for (int n = 1; n <= 400; ++n) description += "message\n  number " + std::to_string(n) + "\n";
  d.write("arcm1", archive(description));
  const struct {
    const char* what;
    std::string shell;
    int status;
    std::string err;
  } cases[] = {
      {"pipe closed", "set -o pipefail; \"$0\" arcm1 | head -c 100 >/dev/null", 128 + SIGPIPE, ""},
      {"disk full", "exec \"$0\" arcm1 >/dev/full", 1,
       "twreader: cannot write standard output: No space left on device\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    twtest::run_options o = in_dir(d, {"-c", c.shell, TWREADER});
    // Keys for a few messages only: a run that went on would wait at the end of its keys.
    const twtest::transcript t = twtest::run_redirected("/bin/bash", "kD", o);
    EXPECT_EQ(t.status, c.status);
    EXPECT_EQ(t.err, c.err);
  }
}

TEST(Terminal, ExitScreenSoundsThreeTones) {
  temp_dir d;
  d.write("arcm1", archive(std::string(openings)));
  twtest::run_options o = in_dir(d);
  o.env["TIDEWIRE_SPEAKER"] = "wav:" + d.path() + "/tones.wav";
  twtest::pty_session s(TWREADER, o);
  ASSERT_TRUE(s.wait_for_text("Press a Key"));
  s.send("k");
  ASSERT_TRUE(s.wait_exit());
  int rate = 0;
  size_t samples = 0;
  std::vector<int> tones;
  for (const tone_run& t : exit_tones_in_wav(d.path() + "/tones.wav", rate, samples))
    tones.push_back(t.frequency);
  ASSERT_GT(rate, 0);
  EXPECT_EQ(tones, (std::vector<int>{1700, 2300, 900}));
}

}  // namespace

