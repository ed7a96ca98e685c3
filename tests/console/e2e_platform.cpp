// The platform under the console, tried with the real programs: keys from a pipe, a WAV file that
// cannot grow, a keyboard that fails, Ctrl-Z on xterm, closed standard descriptors, typed UTF-8
// under any locale, and a terminal that had its signals switched off.
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "e2e_driver.h"

namespace {

using twtest::pty_session;

// One record of twirtext: the line blank-padded to 79 bytes, then byte 80.
std::string record(const std::string& line, char byte80 = '#') {
  std::string r = line.substr(0, 79);
  r.resize(79, ' ');
  return r + byte80;
}

// A shell line that runs the program with its arguments ("$0" "$@") after the set-up.
twtest::run_options through_shell(const std::string& setup, const std::string& program,
                                  std::vector<std::string> args) {
  twtest::run_options o;
  o.args = {"-c", setup + "; exec \"$0\" \"$@\"", program};
  for (auto& a : args) o.args.push_back(a);
  return o;
}

// Keys from a pipe are decoded as one stream: a sequence or a character that straddles two
// reads of the input (4 KB each) is still one key.
TEST(Platform, KeysFromAPipeAreNotCutAtReads) {
  for (int typed : {4000, 4095, 4094}) {
    e2e::scratch dir;
    {
      std::ofstream f(dir.path("twirtext"), std::ios::binary);
      f << record("line 1") << record("line 2") << record("line 3");
    }
    twtest::run_options o;
    o.cwd = dir.dir();
    // Down to record 2, Z over its first letter, Esc to write it and end.
    const std::string keys = std::string(size_t(typed), 'a') + "\x1b[B" + "Z" + "\x1b";
    const twtest::transcript t = twtest::run_redirected(TWTXTED, keys, o);
    EXPECT_EQ(t.status, 0) << typed;
    const std::string file = e2e::read_file(dir.path("twirtext"));
    ASSERT_EQ(file.size(), 240u) << typed;
    EXPECT_EQ(file.substr(80, 80), record("Zine 2", ' ')) << typed;
    EXPECT_EQ(file.substr(160), record("line 3")) << typed;
  }
}

// A WAV file that reaches the file-size limit becomes silence with the same timing: the reader
// ends normally and says that the file was cut short.
TEST(Platform, WavFileThatCannotGrowIsCutShortAndTheProgramEnds) {
  e2e::scratch dir;
  const std::string wav = dir.path("tones.wav");
  twtest::run_options o = through_shell("ulimit -f 20", TWREADER, {SAMPLES_DIR "/arcm1"});
  o.env["TIDEWIRE_SPEAKER"] = "wav:" + wav;
  const twtest::transcript t = twtest::run_redirected("/bin/sh", "kYYYDN", o);
  EXPECT_EQ(t.status, 0) << t.err;
  EXPECT_NE(t.out.find("Thanks for calling"), std::string::npos) << t.out.substr(t.out.size() - 300);
  EXPECT_NE(t.err.find("TIDEWIRE_SPEAKER: cannot write " + wav), std::string::npos) << t.err;
  EXPECT_NE(t.err.find("cut short"), std::string::npos) << t.err;
  struct stat st{};
  ASSERT_EQ(stat(wav.c_str(), &st), 0);
  EXPECT_LE(st.st_size, 20 * 1024);
}

// A keyboard read that fails (from the background, with SIGTTIN ignored) gives the terminal's
// modes back before the keyboard is let go.
TEST(Platform, KeyboardThatFailsIsGivenBackFirst) {
  e2e::scratch dir;
  twtest::run_options o;
  o.args = {"screen"};
  o.env["TIDEWIRE_SPEAKER"] = "none";
  o.env["CONDRIVER_JOB"] = "1";
  o.env["CONDRIVER_LOG"] = dir.path("log");
  o.env["CONDRIVER_SCRIPT"] = "text ready\ngiveaway\nmark given\nkey\nmark after";
  pty_session s(CONDRIVER, o);
  ASSERT_TRUE(e2e::wait_logged(dir.path("log"), "mark given"));
  EXPECT_FALSE(twtest::same_settings(s.termios_now(), s.termios_before()));
  s.send("x");
  ASSERT_TRUE(s.wait_exit());
  EXPECT_TRUE(twtest::same_settings(s.termios_now(), s.termios_before()));
  EXPECT_TRUE(s.termios_now().c_lflag & ICANON);
  EXPECT_TRUE(s.termios_now().c_lflag & ECHO);
}

// Ctrl-Z gives back what a normal end gives back, xterm's Alt mode included.
TEST(Platform, StopOnXtermUndoesTheAltMode) {
  e2e::scratch dir;
  twtest::run_options o;
  o.args = {"screen"};
  o.env["TERM"] = "xterm";
  o.env["TIDEWIRE_SPEAKER"] = "none";
  o.env["CONDRIVER_JOB"] = "1";
  o.env["CONDRIVER_LOG"] = dir.path("log");
  o.env["CONDRIVER_SCRIPT"] = "text ready\nkey\nkey";
  pty_session s(CONDRIVER, o);
  ASSERT_TRUE(s.wait_for_text("ready"));
  ASSERT_NE(s.output().find("\x1b[?1036h"), std::string::npos);
  const size_t before = s.output().size();
  s.send("\x1a");
  ASSERT_TRUE(s.wait_settled());
  const std::string after = s.output().substr(before);
  EXPECT_NE(after.find("\x1b[?1036r"), std::string::npos) << e2e::hex_escape(0) << after.size();
  EXPECT_TRUE(twtest::same_settings(s.termios_now(), s.termios_before()));
  const std::string pid = e2e::logged(dir.path("log"), "start pid=").at(0).substr(10);
  kill(pid_t(std::stoi(pid)), SIGKILL);
  s.wait_exit();
}

// With standard input closed and no terminal, the input has ended: the reader ends at its first
// key wait instead of waiting for ever on a descriptor of its own that took number 0.
TEST(Platform, ClosedStandardInputIsAnEndedOne) {
  e2e::scratch dir;
  twtest::run_options o =
      through_shell("exec 0<&-", "/usr/bin/timeout", {"20", TWREADER, SAMPLES_DIR "/arcm1"});
  o.env["TIDEWIRE_SPEAKER"] = "none";
  const twtest::transcript t = twtest::run_redirected("/bin/sh", "", o);
  EXPECT_EQ(t.status, 0) << t.err;
  EXPECT_NE(t.out.find("Press a Key"), std::string::npos) << t.out;
}

// A typed UTF-8 character is one key whatever the locale; output is UTF-8 when the locale's name
// says so, even where that locale is not installed.
TEST(Platform, TypedUtf8IsOneKeyUnderAnyLocale) {
  for (const char* lang : {"C", "xx_YY.UTF-8"}) {
    e2e::scratch dir;
    twtest::run_options o;
    o.args = {"screen"};
    o.env["LANG"] = lang;
    o.env["LC_ALL"] = "";
    o.env["LC_CTYPE"] = "";
    o.env["TIDEWIRE_SPEAKER"] = "none";
    o.env["CONDRIVER_LOG"] = dir.path("log");
    o.env["CONDRIVER_SCRIPT"] = "text ready \\xB0\nkey\nkey";
    pty_session s(CONDRIVER, o);
    ASSERT_TRUE(s.wait_for_text("ready")) << lang;
    s.send("\xc3\xa9x");
    ASSERT_TRUE(s.wait_exit()) << lang;
    EXPECT_EQ(e2e::logged(dir.path("log"), "key "),
              (std::vector<std::string>{"key 130", "key 120"}))
        << lang;
    EXPECT_EQ(s.cell(1, 7).symbol, std::string(lang) == "C" ? "#" : "\u2591") << lang;
  }
}

// Ctrl-C is Ctrl-Break for the reader even when the terminal had its signals switched off.
TEST(Platform, CtrlCBreaksAfterSttyMinusIsig) {
  twtest::run_options o = through_shell("stty -isig", TWREADER, {SAMPLES_DIR "/arcm1"});
  o.env["TIDEWIRE_SPEAKER"] = "none";
  pty_session s("/bin/sh", o);
  ASSERT_TRUE(s.wait_for_text("Press a Key", 8000)) << s.screen_text();
  s.send("\x03");
  ASSERT_TRUE(s.wait_for_text("*Break*")) << s.screen_text();
  ASSERT_TRUE(s.wait_exit());
}

}  // namespace
