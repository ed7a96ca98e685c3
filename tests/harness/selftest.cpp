// Checks of the harness itself, with ordinary system programs standing in for ours.
#include <gtest/gtest.h>

#include "harness.h"

namespace {

using twtest::pty_session;
using twtest::run_options;

run_options shell(const std::string& script) { return run_options{{"-c", script}}; }

TEST(PtySession, ReadsCellsColoursAndCursor) {
  pty_session s("/bin/sh", shell("printf '\\033[34;41mA\\033[0m\\033[94;5mB\\033[0m\\303\\251"
                                 "\\033[?25l\\033[4 q\\033[5;7H'; sleep 5"));
  ASSERT_TRUE(s.wait_for_text("AB\xC3\xA9"));
  ASSERT_TRUE(s.wait_settled());
  auto a = s.cell(1, 1), b = s.cell(1, 2), e = s.cell(1, 3), blank = s.cell(2, 1);
  EXPECT_EQ(a.symbol, "A");
  EXPECT_EQ(a.foreground, 4);
  EXPECT_EQ(a.background, 1);
  EXPECT_FALSE(a.blink);
  EXPECT_EQ(b.foreground, 12);
  EXPECT_EQ(b.background, -1);
  EXPECT_TRUE(b.blink);
  EXPECT_EQ(e.symbol, "\xC3\xA9");
  EXPECT_EQ(e.foreground, -1);
  EXPECT_EQ(blank.symbol, " ");
  EXPECT_FALSE(s.cursor_visible());
  EXPECT_EQ(s.cursor_shape(), twtest::cursor_look::underline);
  EXPECT_EQ(s.cursor_row(), 5);
  EXPECT_EQ(s.cursor_column(), 7);
}

// A character whose UTF-8 bytes arrive in separate reads is still one character, as it is on
// a real terminal; the loaded machine cuts the program's writes at any byte.
TEST(PtySession, CharacterCutAcrossReadsIsOneCharacter) {
  pty_session s("/bin/sh", shell("printf 'a\\342'; sleep 0.2; printf '\\226'; sleep 0.2; "
                                 "printf '\\240\\360\\237'; sleep 0.2; printf '\\230\\200b'; "
                                 "sleep 5"));
  ASSERT_TRUE(s.wait_for_text("b"));
  EXPECT_EQ(s.cell(1, 2).symbol, "\u25A0");
  EXPECT_EQ(s.cell(1, 3).symbol, "\U0001F600");
  EXPECT_EQ(s.cell(1, 5).symbol, "b");
}

// The emulator's answers (here to the cursor position query) must reach the program.
TEST(PtySession, AnswersTheCursorPositionQuery) {
  pty_session s("/bin/sh",
                shell("stty raw -echo; printf '\\033[3;5H\\033[6n'; "
                      "r=$(dd bs=1 count=6 2>/dev/null | tr '\\033' E); stty sane; "
                      "printf 'got %s' \"$r\""));
  EXPECT_TRUE(s.wait_for_text("got E[3;5R")) << s.screen_text();
  EXPECT_TRUE(s.wait_exit());
  EXPECT_EQ(s.exit_status(), 0);
}

TEST(PtySession, TellsTerminalSettingsAndExitStatus) {
  struct {
    const char* script;
    bool same;
    int status;
  } cases[] = {
      {"true", true, 0},
      {"stty raw -echo", false, 0},
      {"stty -icanon min 0 time 3", false, 0},
      {"exit 3", true, 3},
      {"kill -TERM $$", true, 128 + 15},
  };
  for (auto& c : cases) {
    pty_session s("/bin/sh", shell(c.script));
    ASSERT_TRUE(s.wait_exit()) << c.script;
    EXPECT_EQ(twtest::same_settings(s.termios_before(), s.termios_now()), c.same) << c.script;
    EXPECT_EQ(s.exit_status(), c.status) << c.script;
  }
}

TEST(PtySession, TellsWhetherAScrollRegionIsLeft) {
  struct {
    const char* bytes;
    bool whole;
  } cases[] = {
      {"x", true},
      {"\\033[3;25r", false},       // region down to the last row
      {"\\033[1;24r", false},       // last row outside the region
      {"\\033[3;25rx\\033[r", true},
      {"\\033[3;25r\\033[1;25r", true},
      {"\\033[3;25r\\033]0;title", false},  // unfinished string at the end
  };
  for (auto& c : cases) {
    pty_session s("/bin/sh", shell(std::string("printf '") + c.bytes + "'"));
    ASSERT_TRUE(s.wait_exit());
    EXPECT_EQ(s.whole_screen_scrolls(), c.whole) << c.bytes;
  }
}

// Large output must not stall the program, and all of it is read by the time it has ended.
TEST(PtySession, KeepsEveryOutputByte) {
  pty_session s("/bin/sh", shell("stty -opost; head -c 300000 /dev/zero | tr '\\0' x"));
  ASSERT_TRUE(s.wait_exit());
  EXPECT_EQ(s.output().size(), 300000u);
}

TEST(PtySession, ResizeReachesTheProgram) {
  pty_session s("/bin/sh", shell("read -r go; stty size"));
  s.resize(20, 60);
  s.send("\r");  // after the resize
  EXPECT_TRUE(s.wait_for_text("20 60"));
  EXPECT_TRUE(s.wait_exit());
}

TEST(PtySession, TypedKeysReachTheProgram) {
  pty_session s("/bin/sh", shell("read -r line; echo \"got <$line>\""));
  s.send("hello\r");
  EXPECT_TRUE(s.wait_for_text("got <hello>"));
  EXPECT_TRUE(s.wait_exit());
}

TEST(RunRedirected, PassesBytesBothWaysWithoutATerminal) {
  std::string input(200000, 'a');
  for (size_t i = 0; i < input.size(); i += 7) input[i] = char(i % 256);
  auto t = twtest::run_redirected("/bin/sh", input, shell("cat; echo err >&2; exit 4"));
  EXPECT_EQ(t.out, input);
  EXPECT_EQ(t.err, "err\n");
  EXPECT_EQ(t.status, 4);

  auto tty = twtest::run_redirected(
      "/bin/sh", "", shell("if (exec 3</dev/tty) 2>/dev/null; then echo tty; else echo none; fi"));
  EXPECT_EQ(tty.out, "none\n");
}

TEST(RunRedirected, SetsEnvironmentAndDirectory) {
  run_options o = shell("echo \"$TIDEWIRE_SPEAKER $LC_ALL $EXTRA\"; pwd");
  o.env["EXTRA"] = "yes";
  o.cwd = "/tmp";
  auto t = twtest::run_redirected("/bin/sh", "", o);
  EXPECT_EQ(t.out, "none C.UTF-8 yes\n/tmp\n");
  o.env["TIDEWIRE_SPEAKER"] = "wav:/x";
  EXPECT_EQ(twtest::run_redirected("/bin/sh", "", o).out, "wav:/x C.UTF-8 yes\n/tmp\n");
}

}  // namespace
