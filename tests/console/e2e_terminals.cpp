// The three programs on terminals of other kinds: one that never answers the cursor query, one
// wider than 80 columns, one that cannot place its cursor (TERM=dumb), one without cursor shapes
// (vt100), the common 80 x 24, and twtxted with standard output redirected or no terminal at all.
#include <regex>

#include "e2e_driver.h"

namespace {

const std::string arcm1 = SAMPLES "/arcm1";

std::string numbered_records(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) {
    std::string r = "record " + std::to_string(i);
    r.resize(80, ' ');
    s += r;
  }
  return s;
}

// ESC [ ... with a final byte that places the cursor at a row or column of the screen.
bool has_absolute_move(const std::string& out) {
  static const std::regex move("\x1b\\[[0-9;]*[HfdG`]");
  return std::regex_search(out, move);
}

int row_of(const twtest::pty_session& s, const std::string& text) {
  for (int r = 1; r <= 25; ++r)
    if (s.row_text(r).find(text) != std::string::npos) return r;
  return 0;
}

// The editor's directory: a twirtext of three records.
struct editor_dir {
  e2e::scratch files;
  editor_dir() { std::ofstream(files.path("twirtext"), std::ios::binary) << numbered_records(3); }
  twtest::run_options options() const {
    twtest::run_options o;
    o.cwd = files.dir();
    return o;
  }
};

// Programs whose first output clears the screen never ask where the cursor is: on a terminal
// that never answers they show their first frame without the wait.
TEST(Terminals, ClearingProgramsNeverAskWhereTheCursorIs) {
  {
    twtest::run_options o;
    o.args = {arcm1};
    o.answers = false;
    twtest::pty_session s(TWREADER, o);
    ASSERT_TRUE(s.wait_for_text("Press a Key", 10000)) << s.screen_text();
    EXPECT_EQ(s.output().find("\x1b[6n"), std::string::npos);
    EXPECT_EQ(s.row_text(1), std::string(20, ' ') + "Tidewire Offline Message Reader v1.1");
  }
  {
    editor_dir d;
    auto o = d.options();
    o.answers = false;
    twtest::pty_session s(TWTXTED, o);
    ASSERT_TRUE(s.wait_for_text("record 1")) << s.screen_text();
    EXPECT_EQ(s.output().find("\x1b[6n"), std::string::npos);
    s.send("\x1b");
    ASSERT_TRUE(s.wait_exit());
  }
}

// twecho only writes lines: a stream at the cursor, below what the shell wrote, with no absolute
// move and no question, on a terminal that never answers. On 80 x 24 it fits: no size note.
TEST(Terminals, LinesOnlyProgramWritesAStreamBelowTheShell) {
  for (int rows : {25, 24}) {
    SCOPED_TRACE(rows);
    twtest::run_options o;
    o.rows = rows;
    o.answers = false;
    o.args = {"-c", "printf 'one\\r\\ntwo\\r\\nSHELL-ABOVE\\r\\n'; exec \"$0\"", TWECHO};
    twtest::pty_session s("/bin/sh", o);
    ASSERT_TRUE(s.wait_for_text("Usable with com ports 1-4")) << s.screen_text();
    s.send("k");
    ASSERT_TRUE(s.wait_exit());
    EXPECT_EQ(s.exit_status(), 0);
    EXPECT_EQ(s.output().find("\x1b[6n"), std::string::npos);
    EXPECT_FALSE(has_absolute_move(s.output())) << s.output();
    EXPECT_EQ(s.row_text(3), "SHELL-ABOVE") << s.screen_text();
    EXPECT_EQ(s.row_text(5), "Tidewire Serial Echo Program v1.1") << s.screen_text();
    EXPECT_GT(row_of(s, "Usage: twecho"), 5) << s.screen_text();
    EXPECT_EQ(s.screen_text().find("needs a terminal"), std::string::npos) << s.screen_text();
  }
}

// A program that writes at the cursor before placing it asks; when no answer comes it loses no
// more than the wait and draws over nothing the terminal showed.
TEST(Terminals, NoAnswerDrawsOverNothing) {
  e2e::scratch files;
  auto o = e2e::driver_options("screen", e2e::script({"text Hello", "at 3 1 7 x"}), files.path("log"));
  o.answers = false;
  o.args.insert(o.args.begin(), {"-c", "printf 'SHELL-ABOVE\\r\\n'; exec \"$0\" \"$@\"", CONDRIVER});
  twtest::pty_session s("/bin/sh", o);
  ASSERT_TRUE(s.wait_exit());
  EXPECT_NE(s.output().find("\x1b[6n"), std::string::npos);
  EXPECT_EQ(row_of(s, "SHELL-ABOVE"), 0) << s.screen_text();  // moved up, out of the way
  EXPECT_EQ(s.row_text(1), "Hello") << s.screen_text();
}

// A terminal wider than 80 columns: the rows the program clears are cleared across the whole
// terminal, so nothing old stays beside the banner or scrolls in the text window.
TEST(Terminals, ClearedRowsAreClearedAcrossAWideTerminal) {
  twtest::run_options o;
  o.columns = 100;
  o.args = {"-c",
            "for r in $(seq 1 25); do printf '\\033[%d;85HOLD%d' $r $r; done; printf '\\033[H'; "
            "exec \"$0\" \"$@\"",
            TWREADER, arcm1};
  twtest::pty_session s("/bin/sh", o);
  ASSERT_TRUE(s.wait_for_text("Press a Key", 10000)) << s.screen_text();
  EXPECT_EQ(s.screen_text().find("OLD"), std::string::npos) << s.screen_text();
}

// TERM=dumb cannot place the cursor: the reader writes its transcript there, as redirected,
// and says why on standard error, on a line of its own below the exit screen's text (which has
// no line end); nothing the terminal would print as text is sent.
TEST(Terminals, DumbTerminalGetsTheTranscript) {
  twtest::run_options o;
  o.env["TERM"] = "dumb";
  o.args = {arcm1};
  twtest::pty_session s(TWREADER, o);
  ASSERT_TRUE(s.wait_for_text("Press a Key", 10000)) << s.screen_text();
  s.send("k");
  s.send("NNNN");
  ASSERT_TRUE(s.wait_exit(15000));
  EXPECT_EQ(s.output().find('\x1b'), std::string::npos) << s.output();
  EXPECT_NE(s.output().find("Tidewire Offline Message Reader v1.1\r"), std::string::npos);
  // CR LF, the pty adding a CR to the LF as terminals do.
  EXPECT_NE(s.output().find("reader!\r\r\ntwreader: the terminal (TERM=dumb) cannot place its cursor"),
            std::string::npos)
      << s.output();
}

// vt100 has no cursor shapes (no Ss in its entry): the editor's underline and block cursors are
// not asked for.
TEST(Terminals, NoCursorShapeWhereTheEntryHasNone) {
  for (const char* term : {"vt100", "xterm-256color"}) {
    SCOPED_TRACE(term);
    editor_dir d;
    auto o = d.options();
    o.env["TERM"] = term;
    twtest::pty_session s(TWTXTED, o);
    ASSERT_TRUE(s.wait_for_text("record 1")) << s.screen_text();
    s.send("\x1b");
    ASSERT_TRUE(s.wait_exit());
    static const std::regex shape("\x1b\\[[0-9]* q");
    EXPECT_EQ(std::regex_search(s.output(), shape), std::string(term) != "vt100");
  }
}

// A character typed over the line in twtxted costs the terminal one byte.
TEST(Terminals, EditorSendsOneBytePerTypedCharacter) {
  editor_dir d;
  twtest::pty_session s(TWTXTED, d.options());
  ASSERT_TRUE(s.wait_for_text("record 1")) << s.screen_text();
  const std::pair<char, const char*> typed[] = {{'X', "Xecord 1"}, {'Y', "XYcord 1"}, {'Z', "XYZord 1"}};
  for (auto [ch, shown] : typed) {
    ASSERT_TRUE(s.wait_settled());
    const size_t before = s.output().size();
    s.send(std::string(1, ch));
    ASSERT_TRUE(s.wait_for_text(shown)) << s.screen_text();
    ASSERT_TRUE(s.wait_settled());
    EXPECT_EQ(s.output().substr(before), std::string(1, ch));
  }
  s.send("\x1b");
  ASSERT_TRUE(s.wait_exit());
}

// twtxted with standard output redirected draws on the terminal; the file is edited as ever.
TEST(Terminals, EditorWithOutputRedirectedDrawsOnTheTerminal) {
  editor_dir d;
  auto o = d.options();
  o.env["OUT"] = d.files.path("out");
  o.args = {"-c", "exec \"$0\" > \"$OUT\"", TWTXTED};
  twtest::pty_session s("/bin/sh", o);
  ASSERT_TRUE(s.wait_for_text("record 1")) << s.screen_text();
  EXPECT_NE(s.row_text(1).find("Tidewire 'twirtext' Editor"), std::string::npos);
  s.send("X\x1b");
  ASSERT_TRUE(s.wait_exit());
  EXPECT_EQ(s.exit_status(), 0);
  EXPECT_EQ(e2e::read_file(d.files.path("twirtext")).substr(0, 9), "Xecord 1 ");
}

// No terminal at all and nothing on standard input: the editor says so on standard error.
TEST(Terminals, EditorWithNoTerminalAndNoInputSaysSo) {
  editor_dir d;
  const twtest::transcript t = twtest::run_redirected(TWTXTED, "", d.options());
  EXPECT_EQ(t.status, 0);
  EXPECT_NE(t.err.find("twtxted: no terminal to show the screen on, and nothing on standard input"),
            std::string::npos)
      << t.err;
  EXPECT_EQ(e2e::read_file(d.files.path("twirtext")), numbered_records(3));
}

}  // namespace
