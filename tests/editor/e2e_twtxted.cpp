// twtxted itself: in a pty read back by a terminal emulator, with its file's bytes read after
// every step, and with redirected input and output for byte-exact transcripts.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cp437.h"
#include "harness.h"

namespace {

namespace fs = std::filesystem;
using twtest::cursor_look;
using twtest::pty_session;

// Keys as a terminal sends them.
const std::string up = "\x1b[A", down = "\x1b[B", right = "\x1b[C", left = "\x1b[D",
                  home = "\x1b[H", end = "\x1b[F", ins = "\x1b[2~", del = "\x1b[3~",
                  page_up = "\x1b[5~", page_down = "\x1b[6~", f1 = "\x1bOP",
                  alt_c = "\x1b" "c", alt_r = "\x1b" "r", backspace = "\x7f", enter = "\r",
                  ctrl_a = "\x01", ctrl_b = "\x02";

// One record of the file: the line blank-padded to 79 bytes, then byte 80.
std::string record(std::string_view line, char byte80 = '#') {
  std::string r(line.substr(0, 79));
  r.resize(79, ' ');
  return r + byte80;
}

// A file of n distinct records, each with a non-blank byte 80 so that write-backs show.
std::string numbered_file(int n) {
  std::string f;
  for (int i = 1; i <= n; ++i) f += record("line " + std::to_string(i) + " of the file");
  return f;
}

// What the editor writes back for record n (1-based): the 79 bytes of the line and a blank.
void put_record(std::string& file, int n, std::string_view line) {
  file.replace(size_t(n - 1) * 80, 80, record(line, ' '));
}
std::string line_of(const std::string& file, int n) { return file.substr(size_t(n - 1) * 80, 79); }

// PC colour numbers to the ANSI palette: blue and red change places.
int ansi(int pc) { return (pc & 0b1010) | ((pc & 1) << 2) | ((pc & 4) >> 2); }

std::string row12(int record, long count) {
  return std::string(28, ' ') + "Editing " + std::to_string(record) + " of " +
         std::to_string(count);
}

std::string escaped_tail(const std::string& out) {
  std::string t;
  for (unsigned char c : out.substr(out.size() > 600 ? out.size() - 600 : 0))
    t += c == 27 ? std::string("\\e") : c < 32 ? "\\x" + std::to_string(c) : std::string(1, char(c));
  return t;
}

class twtxted : public ::testing::Test {
 protected:
  std::string dir;

  void SetUp() override {
    // In memory where there is a tmpfs: every edit waits for its record to reach the disk, and
    // a disk busy with other tests' writes can hold a program for seconds.
    std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string tmpl = base + "/twtxted-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    chmod(dir.c_str(), 0755);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  std::string path(const std::string& name = "twirtext") const { return dir + "/" + name; }
  void write_file(const std::string& bytes, const std::string& name = "twirtext") const {
    std::ofstream(path(name), std::ios::binary) << bytes;
  }
  std::string file(const std::string& name = "twirtext") const {
    std::ifstream in(path(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  twtest::run_options options() const {
    twtest::run_options o;
    o.cwd = dir;
    return o;
  }

  std::unique_ptr<pty_session> start(twtest::run_options o, const std::string& program = TWTXTED) {
    auto s = std::make_unique<pty_session>(program, o);
    EXPECT_TRUE(s->wait_for_text("Editing")) << s->screen_text();
    return s;
  }
  std::unique_ptr<pty_session> start() { return start(options()); }

  // Waits until the screen shows the record and the cursor where given and the file holds
  // exactly `want`; reports what differs when that does not happen.
  void expect(pty_session& s, int record_no, long count, int cursor_column,
              const std::string& want, const char* what) {
    // The field in its edit colours: the edit has begun, not just ended.
    auto reached = [&] {
      return s.row_text(12) == row12(record_no, count) && s.cursor_row() == 10 &&
             s.cursor_column() == cursor_column && field_in_edit_colours(s) && file() == want;
    };
    // The screen passes through redraws, so the state seen by the loop is the verdict: a second
    // look could land in the middle of the next redraw.
    bool seen = reached();
    for (int waited = 0; waited < 10000 && !seen; waited += 10) {
      s.pause_ms(10);
      seen = reached();
    }
    if (seen) return;
    std::string got = file();
    size_t diff = 0;
    while (diff < got.size() && diff < want.size() && got[diff] == want[diff]) ++diff;
    ADD_FAILURE() << what << ": row 12 \"" << s.row_text(12) << "\" want \""
                  << row12(record_no, count) << "\"; cursor " << s.cursor_row() << ","
                  << s.cursor_column() << " want 10," << cursor_column << "; file "
                  << (got == want ? "as expected"
                                  : "differs from byte " + std::to_string(diff) + " (record " +
                                        std::to_string(diff / 80 + 1) + ")")
                  << "; field colours " << s.cell(10, 1).foreground << "/"
                  << s.cell(10, 1).background << " to " << s.cell(10, 79).foreground << "/"
                  << s.cell(10, 79).background << "\n"
                  << s.screen_text() << "\nstatus " << s.exit_status() << ", last output: " << escaped_tail(s.output());
  }

  static bool field_in_edit_colours(pty_session& s) {
    for (int c = 1; c <= 79; ++c) {
      twtest::cell_view v = s.cell(10, c);
      if (v.foreground != 15 || v.background != ansi(1)) return false;
    }
    return true;
  }

  // Waits until the field shows the line (blank-padded to 79) in its edit colours.
  static void expect_field(pty_session& s, std::string line) {
    line.resize(79, ' ');
    auto reached = [&] {
      return field_on_screen(s) == field_symbols(line) && field_in_edit_colours(s);
    };
    bool seen = reached();
    for (int waited = 0; waited < 5000 && !seen; waited += 10) {
      s.pause_ms(10);
      seen = reached();
    }
    EXPECT_TRUE(seen) << "field \"" << s.row_text(10) << "\" want \"" << field_symbols(line)
                           << "\"";
  }

  // The field's 79 cells as UTF-8 symbols.
  static std::string field_symbols(const std::string& line) {
    std::string s;
    for (unsigned char c : line) s += tw::cp437::to_utf8(c);
    return s;
  }
  static std::string field_on_screen(pty_session& s) {
    std::string t;
    for (int c = 1; c <= 79; ++c) t += s.cell(10, c).symbol;
    return t;
  }
};

// The cursor's look settles once the program waits for the next key.
bool shape_becomes(pty_session& s, cursor_look look) {
  for (int waited = 0; waited < 2000 && s.cursor_shape() != look; waited += 10) s.pause_ms(10);
  return s.cursor_shape() == look;
}

void expect_colours(pty_session& s, int row, int column, int length, int attribute) {
  for (int c = column; c < column + length; ++c) {
    twtest::cell_view v = s.cell(row, c);
    EXPECT_EQ(v.foreground, ansi(attribute & 15)) << "row " << row << " column " << c;
    EXPECT_EQ(v.background, ansi((attribute >> 4) & 7)) << "row " << row << " column " << c;
  }
}

TEST_F(twtxted, screen_layout_and_moving_through_120_records) {
  std::string want = numbered_file(120);
  write_file(want);
  // The terminal shows something on every row before the program starts: the start clears it.
  twtest::run_options o = options();
  o.args = {"-c", std::string("i=1; while [ $i -le 25 ]; do printf '\\033[%d;1Hleft over %d' $i $i; "
                              "i=$((i+1)); done; exec ") + TWTXTED};
  auto s = start(o, "/bin/sh");
  // "Editing " comes first, the record number after the record has been read.
  ASSERT_TRUE(s->wait_for_text("Editing 1 of 120")) << s->screen_text();

  for (int r : {3, 4, 5, 6, 7, 8, 9, 11, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 25})
    EXPECT_EQ(s->row_text(r), "") << "row " << r << " cleared";
  EXPECT_EQ(s->row_text(1), std::string(26, ' ') + "Tidewire 'twirtext' Editor");
  expect_colours(*s, 1, 27, 26, 54);
  EXPECT_EQ(s->row_text(2), std::string(34, ' ') + "Version 1.0");
  expect_colours(*s, 2, 35, 11, 63);
  EXPECT_EQ(s->row_text(3), "");
  EXPECT_EQ(s->row_text(24), std::string(7, ' ') +
                                 "Press 'ESC' to End. \u2191 \u2193 to move thru file.  PgUp= -10  "
                                 "PgDn= +10");
  expect_colours(*s, 24, 8, 64, 120);
  expect_colours(*s, 12, 29, 19, 75);  // "Editing 1 of 120" and three blanks
  expect_field(*s, "line 1 of the file");  // white on blue while editing
  EXPECT_EQ(s->cell(10, 80).background, -1) << "the field is 79 cells wide";
  EXPECT_TRUE(shape_becomes(*s, cursor_look::underline));
  EXPECT_TRUE(s->cursor_visible());
  put_record(want, 1, line_of(want, 1));
  expect(*s, 1, 120, 1, numbered_file(120), "start: nothing written yet");

  s->send(page_down);
  expect(*s, 11, 120, 1, want, "PgDn writes record 1 back with a blank byte 80");
  put_record(want, 11, line_of(want, 11));
  s->send(page_up);
  expect(*s, 1, 120, 1, want, "PgUp within the first ten goes to record 1");
  EXPECT_EQ(s->row_text(12), row12(1, 120)) << "the blanks wipe the longer number";
  s->send(up + "U" + down);
  put_record(want, 1, "U" + line_of(want, 1).substr(1));
  expect(*s, 2, 120, 1, want, "Up on record 1 stays there");
  put_record(want, 2, line_of(want, 2));
  s->send(enter);
  expect(*s, 3, 120, 1, want, "Enter moves down");
  put_record(want, 3, line_of(want, 3));
  s->send(page_down + "P");
  expect(*s, 13, 120, 2, want, "PgDn from record 3");
  s->send(page_up);
  put_record(want, 13, "P" + line_of(want, 13).substr(1));
  expect(*s, 3, 120, 1, want, "PgUp from record 13");
  s->send(page_up);
  expect(*s, 1, 120, 1, want, "PgUp from record 3 stops at record 1");

  for (int i = 0; i < 11; ++i) s->send(page_down);
  for (int i = 0; i < 4; ++i) s->send(down);
  for (int r : {11, 21, 31, 41, 51, 61, 71, 81, 91, 101, 111, 112, 113, 114})
    put_record(want, r, line_of(want, r));
  expect(*s, 115, 120, 1, want, "on to record 115");
  s->send(page_down);
  put_record(want, 115, line_of(want, 115));
  expect(*s, 120, 120, 1, want, "PgDn from 115 goes to the last record");
  EXPECT_EQ(s->row_text(12), row12(120, 120));
  s->send(down + "D" + enter + "E" + page_down + "F" + up);
  put_record(want, 120, "F" + line_of(want, 120).substr(1));
  expect(*s, 119, 120, 1, want, "Down, Enter and PgDn on the last record stay on it");

  // Keys that the loop does not act on edit the same record again from column 1.
  s->send(right + right + f1);
  put_record(want, 119, line_of(want, 119));
  expect(*s, 119, 120, 1, want, "F1 starts the same record again");
  s->send(right + "\t" + "T" + down);
  put_record(want, 119, "Tine 119 of the file");
  expect(*s, 120, 120, 1, want, "Tab too");

  // Only the records shown were written; the others keep their byte 80.
  for (int r = 1; r <= 120; ++r) {
    const bool shown =
        std::set<int>{1,  2,  3,  11, 13, 21, 31,  41,  51,  61,  71,
                      81, 91, 101, 111, 112, 113, 114, 115, 119, 120}
            .count(r);
    EXPECT_EQ(file()[size_t(r) * 80 - 1], shown ? ' ' : '#') << "record " << r;
  }
}

TEST_F(twtxted, editing_keys_in_the_field) {
  const std::string full = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!\"#$%&'()*+,-./:;";
  ASSERT_EQ(full.size(), 79u);
  std::string want = record(full) + record("short") + record(std::string("ab\0", 3)) +
                     record("") + record("twelve chars");
  write_file(want);
  auto s = start();

  // Right on column 79 ends the edit; a character typed into column 79 writes the line. Both
  // start the same line again at column 1.
  s->send(end);
  expect(*s, 1, 5, 79, want, "End on a full line goes to column 79");
  s->send(right);
  put_record(want, 1, full);
  expect(*s, 1, 5, 1, want, "Right on column 79");
  s->send(end + "!");
  put_record(want, 1, full.substr(0, 78) + "!");
  expect(*s, 1, 5, 1, want, "typed into column 79");
  s->send(end + del + ctrl_a);
  put_record(want, 1, full.substr(0, 78));
  expect(*s, 1, 5, 79, want, "Del on column 79 blanks it; End still goes to column 79");
  // Insert mode: the block cursor, the last character pushed out; back to overtype with Ins.
  s->send(home + ins);
  EXPECT_TRUE(shape_becomes(*s, cursor_look::block)) << "Ins: insert mode";
  s->send("<>");
  expect_field(*s, "<>" + full.substr(0, 77));
  s->send(ins);
  EXPECT_TRUE(shape_becomes(*s, cursor_look::underline)) << "Ins again: overtype";
  s->send(ins + ctrl_a);
  put_record(want, 1, "<>" + full.substr(0, 77));
  expect(*s, 1, 5, 3, want, "Ctrl-A writes and resumes where the cursor stood");
  EXPECT_TRUE(shape_becomes(*s, cursor_look::block)) << "insert mode carries into a resume";
  s->send("[" + ctrl_b);
  put_record(want, 1, "<>[" + full.substr(0, 76));
  expect(*s, 1, 5, 1, want, "Ctrl-B writes and resumes at column 1");
  s->send(down);
  expect(*s, 2, 5, 1, want, "Down from record 1");
  EXPECT_TRUE(shape_becomes(*s, cursor_look::underline)) << "a new line starts in overtype";
  s->pause_ms(100);
  EXPECT_EQ(s->cursor_shape(), cursor_look::underline) << "and stays so";

  // Backspace on the first cell ends the edit with nothing changed; elsewhere it deletes.
  s->send(backspace + "X");
  put_record(want, 2, "short");
  expect(*s, 2, 5, 2, want, "Backspace on column 1");
  s->send(right + right + backspace + ctrl_a);
  put_record(want, 2, "Xhrt");
  expect(*s, 2, 5, 3, want, "Backspace in the line");
  s->send(end + backspace + del + home + del + enter);
  put_record(want, 2, "hr");
  expect(*s, 3, 5, 1, want, "Del at the end and at the start");

  // A zero byte is not blank for End.
  s->send(end);
  expect(*s, 3, 5, 4, want, "End after a zero byte");
  EXPECT_EQ(s->cell(10, 3).symbol, " ") << "byte 0 shows as a blank";
  s->send(down + end);
  put_record(want, 3, std::string("ab\0", 3));
  expect(*s, 4, 5, 1, want, "End on a blank field stays on column 1");

  // Alt-C then Enter blanks the line; Alt-R brings the line back after changes and after Alt-C.
  s->send(down + "zz" + alt_c + "y" + alt_r + ctrl_a);
  put_record(want, 4, "");
  put_record(want, 5, "twelve chars");
  expect(*s, 5, 5, 2, want, "Alt-R after changes and after Alt-C");
  expect_field(*s, "twelve chars");
  s->send(alt_c + enter);
  put_record(want, 5, "");
  expect(*s, 5, 5, 1, want, "Alt-C then Enter on the last record");
  expect_field(*s, "");

  // Left on column 1 and Right on column 79 edit the line again from its start.
  s->send("L" + left + left);
  put_record(want, 5, "L");
  expect(*s, 5, 5, 1, want, "Left on column 1");
}

TEST_F(twtxted, every_byte_shown_as_its_symbol_and_written_back_unchanged) {
  std::string low, high;
  for (int c = 0; c < 32; ++c) low += char(c);
  for (int c = 128; c < 128 + 79; ++c) high += char(c);
  std::string top;
  for (int c = 207; c < 256; ++c) top += char(c);
  std::string want = record(low + "\x7f", '\x1a') + record(high, '\xff') + record(top, '\0');
  write_file(want);
  auto s = start();
  expect_field(*s, line_of(want, 1));
  s->send(down);
  put_record(want, 1, line_of(want, 1));
  expect(*s, 2, 3, 1, want, "record 1 written back unchanged but byte 80");
  expect_field(*s, line_of(want, 2));
  // Typed characters of code page 437 are stored as their bytes.
  s->send("\xc3\xa9\xe2\x96\x91" + down);
  put_record(want, 2, "\x82\xb0" + line_of(want, 2).substr(2));
  expect(*s, 3, 3, 1, want, "typed é and ░");
  expect_field(*s, line_of(want, 3));
}

TEST_F(twtxted, esc_writes_the_line_and_leaves_title_version_and_credit) {
  std::string want = numbered_file(3);
  write_file(want);
  auto s = start();
  s->send(down + "Esc" + "\x1b");
  ASSERT_TRUE(s->wait_exit());
  EXPECT_EQ(s->exit_status(), 0);
  put_record(want, 1, line_of(want, 1));
  put_record(want, 2, "Esc" + line_of(want, 2).substr(3));
  EXPECT_EQ(file(), want);
  EXPECT_EQ(s->row_text(1), std::string(26, ' ') + "Tidewire 'twirtext' Editor");
  EXPECT_EQ(s->row_text(2), std::string(34, ' ') + "Version 1.0");
  const std::string credit = s->row_text(3);
  ASSERT_GT(credit.size(), 29u);
  EXPECT_EQ(credit.substr(0, 29), std::string(29, ' '));
  expect_colours(*s, 3, 30, int(credit.size()) - 29, 36);
  for (int r : {10, 12, 24}) EXPECT_EQ(s->row_text(r), "") << "row " << r;
  for (int r : {4, 5, 6, 7, 8, 9, 11, 13, 14, 25}) EXPECT_EQ(s->row_text(r), "") << "row " << r;
  EXPECT_EQ(s->cursor_row(), 1);
  EXPECT_EQ(s->cursor_column(), 1);
  EXPECT_TRUE(twtest::same_settings(s->termios_before(), s->termios_now()));
}

TEST_F(twtxted, whole_session_transcript_with_redirected_input_and_output) {
  std::string want = numbered_file(2);
  write_file(want);
  twtest::transcript t = twtest::run_redirected(TWTXTED, "ok" + down + "\x1b", options());
  EXPECT_EQ(t.status, 0);
  put_record(want, 1, "ok" + line_of(want, 1).substr(2));
  put_record(want, 2, line_of(want, 2));
  EXPECT_EQ(file(), want);
  // Stream output is only the empty line that moves the cursor and the closing sequences.
  EXPECT_EQ(t.out, "\r\n\x1b[10H\x1b[K\x1b[12H\x1b[K\x1b[24H\x1b[K\x1b[A\x1b[0H");
}

TEST_F(twtxted, length_not_a_multiple_of_80_and_a_file_of_no_whole_record) {
  std::string want = numbered_file(3) + "a tail of forty bytes...................";
  write_file(want);
  {
    auto s = start();
    s->send(down + down + down + enter + "3" + page_down + "4" + up);
    for (int r = 1; r <= 2; ++r) put_record(want, r, line_of(want, r));
    put_record(want, 3, "4" + line_of(want, 3).substr(1));
    expect(*s, 2, 3, 1, want, "Down stops at the last whole record; the tail stays");
    s->send("\x1b");
    EXPECT_TRUE(s->wait_exit());
  }
  write_file("short");
  auto s = start();
  want = "short";
  expect(*s, 1, 0, 1, want, "record 1 of 0");
  s->send(page_down + "a" + down + "b" + page_up + "c" + up);
  want = record("chort", ' ');
  expect(*s, 1, 0, 1, want, "PgDn, Down and PgUp stay on record 1; the file grows to 80");
}

TEST_F(twtxted, record_1000_reachable_and_written_in_place) {
  std::string want = numbered_file(1000);
  write_file(want);
  auto s = start();
  std::string keys;
  for (int i = 0; i < 100; ++i) keys += page_down;
  s->send(keys);
  for (int r = 1; r < 1000; r += 10) put_record(want, r, line_of(want, r));
  expect(*s, 1000, 1000, 1, want, "PgDn 100 times");
  s->send("K" + up);
  put_record(want, 1000, "K" + line_of(want, 1000).substr(1));
  expect(*s, 999, 1000, 1, want, "record 1000 written at bytes 79920-79999");
  expect_field(*s, "line 999 of the file");
}

TEST_F(twtxted, not_found_clears_writes_the_message_and_creates_nothing) {
  fs::create_directory(path("twirtext"));  // a directory of that name is not the file
  twtest::transcript t = twtest::run_redirected(TWTXTED, "", options());
  EXPECT_EQ(t.status, 0);
  EXPECT_EQ(t.out,
            "'TWIRTEXT' Not found! You must run 'twtxted.com' from the main bbs directory.\r\n"
            "\r\n");
  fs::remove(path("twirtext"));
  EXPECT_TRUE(fs::is_empty(dir));

  // In a terminal that shows something on every row: the screen is cleared first.
  twtest::run_options o = options();
  o.args = {"-c", std::string("i=1; while [ $i -le 25 ]; do printf '\\033[%d;1Hleft over %d' $i $i; "
                              "i=$((i+1)); done; exec ") + TWTXTED};
  auto s = std::make_unique<pty_session>("/bin/sh", o);
  ASSERT_TRUE(s->wait_exit());
  EXPECT_EQ(s->exit_status(), 0);
  EXPECT_EQ(s->row_text(1),
            "'TWIRTEXT' Not found! You must run 'twtxted.com' from the main bbs directory.");
  for (int r = 2; r <= 25; ++r) EXPECT_EQ(s->row_text(r), "") << "row " << r;
  EXPECT_EQ(s->cursor_row(), 3);
  EXPECT_EQ(s->cursor_column(), 1);
  EXPECT_TRUE(twtest::same_settings(s->termios_before(), s->termios_now()));
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(twtxted, file_found_without_regard_to_case) {
  struct found_case {
    std::vector<std::string> files;  // regular files made, each holding other bytes
    std::vector<std::string> dirs;   // directories made
    std::string edited;              // the one that is edited
  };
  const std::vector<found_case> cases = {
      {{"TWIRTEXT"}, {}, "TWIRTEXT"},
      {{"TwirText"}, {}, "TwirText"},
      {{"TWIRTEXT", "twirtext"}, {}, "twirtext"},  // the exact name first
      // Else the first in name order, whatever order the directory lists them in.
      {{"TwirText", "tWIRTEXT", "TWIRTEXT"}, {}, "TWIRTEXT"},
      {{"TWIRTEXT", "tWIRTEXT", "TwirText"}, {}, "TWIRTEXT"},
      {{"TWIRTEXT"}, {"twirtext"}, "TWIRTEXT"},    // a directory is no match
  };
  for (const found_case& c : cases) {
    for (const auto& entry : fs::directory_iterator(dir)) fs::remove_all(entry.path());
    for (const std::string& d : c.dirs) fs::create_directory(path(d));
    for (const std::string& f : c.files) write_file(numbered_file(2) + f, f);
    twtest::transcript t = twtest::run_redirected(TWTXTED, "C" + down, options());
    EXPECT_EQ(t.status, 0);
    for (const std::string& f : c.files) {
      std::string want = numbered_file(2) + f;
      if (f == c.edited) put_record(want, 1, "C" + line_of(want, 1).substr(1));
      EXPECT_EQ(file(f), want) << f << " of " << c.files.size() << " files";
    }
    EXPECT_EQ(size_t(std::distance(fs::directory_iterator(dir), fs::directory_iterator())),
              c.files.size() + c.dirs.size())
        << "nothing created";
  }
}

// A file the program may not write: the message says so and why, the file is left alone. Root
// may write any file, so as root the program runs as nobody.
TEST_F(twtxted, read_only_file_is_refused_with_a_clear_message) {
  const std::string want = numbered_file(4);
  write_file(want);
  chmod(path().c_str(), 0444);
  twtest::run_options o = options();
  std::string program = TWTXTED;
  if (geteuid() == 0) {
    program = "/usr/bin/setpriv";
    o.args = {"--reuid=65534", "--regid=65534", "--clear-groups", TWTXTED};
  }
  twtest::transcript t = twtest::run_redirected(program, "xyz" + down + "\x1b", o);
  EXPECT_EQ(t.status, 0) << t.err;
  EXPECT_EQ(t.out, "'twirtext' cannot be opened for reading and writing: Permission denied.\r\n\r\n");
  EXPECT_EQ(file(), want);

  auto s = std::make_unique<pty_session>(program, o);
  ASSERT_TRUE(s->wait_exit());
  EXPECT_EQ(s->exit_status(), 0);
  EXPECT_EQ(s->row_text(1), "'twirtext' cannot be opened for reading and writing: Permission denied.");
  EXPECT_TRUE(twtest::same_settings(s->termios_before(), s->termios_now()));
  EXPECT_EQ(file(), want);
}

// Writes past a file size limit fail (EFBIG): the failure is shown on row 14, the line stays in
// the field, and the program does not move on until the user gives up the line with Esc twice.
TEST_F(twtxted, failed_write_is_reported_and_the_line_kept) {
  std::string want = numbered_file(40);
  write_file(want);
  twtest::run_options o = options();
  // 5 blocks of 512 bytes: records 1 to 32 may be written, 33 on may not.
  o.args = {"-c", std::string("trap '' XFSZ; ulimit -f 5; exec ") + TWTXTED};
  auto s = start(o, "/bin/sh");
  s->send(page_down + page_down + page_down + down + down);
  for (int r : {1, 11, 21, 31, 32}) put_record(want, r, line_of(want, r));
  expect(*s, 33, 40, 1, want, "records up to 32 written");
  EXPECT_EQ(s->row_text(14), "");
  s->send("X" + down);
  ASSERT_TRUE(s->wait_for_text("Record 33 was not written: File too large.")) << s->screen_text();
  expect(*s, 33, 40, 1, want, "stays on record 33");
  expect_field(*s, "Xine 33 of the file");  // the line is kept
  expect_colours(*s, 14, 1, 80, 79);
  EXPECT_EQ(s->row_text(15), "");
  s->send(up + "Y" + page_up);
  expect_field(*s, "Yine 33 of the file");
  expect(*s, 33, 40, 1, want, "still on record 33");
  s->send("\x1b");
  ASSERT_TRUE(s->wait_for_text("Esc again leaves without it.")) << s->screen_text();
  EXPECT_EQ(s->exit_status(), -1) << "one Esc does not lose the line";
  // The hint has a row of its own, so that a long reason or record number cannot cut it off.
  EXPECT_EQ(s->row_text(14), "Record 33 was not written: File too large.");
  EXPECT_EQ(s->row_text(15), "Esc again leaves without it.");
  expect_colours(*s, 15, 1, 80, 79);
  s->send("\x1b");
  ASSERT_TRUE(s->wait_exit());
  EXPECT_EQ(s->exit_status(), 0);
  EXPECT_EQ(file(), want);
}

// /proc/self/mem is a file whose reads and writes at offset 0 fail (EIO): the record that could
// not be read is not overwritten by the blanks shown in its place, and what fails is said.
TEST_F(twtxted, failed_read_is_reported_and_not_written_over) {
  fs::create_symlink("/proc/self/mem", path());
  auto s = start();
  ASSERT_TRUE(s->wait_for_text("Record 1 could not be read: Input/output error.")) << s->screen_text();
  // The record's number comes after the report: wait for it, not just for the report.
  ASSERT_TRUE(s->wait_for_text("Editing 1 of 0")) << s->screen_text();
  EXPECT_EQ(s->row_text(12), row12(1, 0));
  s->send(down + "typed" + down);
  ASSERT_TRUE(s->wait_for_text("Record 1 was not written: Input/output error.")) << s->screen_text();
  s->send("\x1b");
  ASSERT_TRUE(s->wait_for_text("Esc again leaves without it.")) << s->screen_text();
  s->send("\x1b");
  ASSERT_TRUE(s->wait_exit());
  EXPECT_EQ(s->exit_status(), 0);
}

// Each record written is on the disk before anything else happens: the system calls, traced,
// show an fdatasync of the file after every write, before the next read of a record or a key.
TEST_F(twtxted, every_write_is_synced_before_the_next_edit) {
  const char* strace = "/usr/bin/strace";
  if (access(strace, X_OK) != 0) GTEST_SKIP() << "needs strace";
  std::string want = numbered_file(5);
  write_file(want);
  const std::string log = path("trace");
  twtest::run_options o = options();
  o.args = {"-f", "-y", "-qq", "-e", "signal=none", "-o", log, "-e",
            "trace=read,pread64,pwrite64,fdatasync,exit_group", TWTXTED};
  auto s = start(o, strace);
  s->send("a" + down);
  put_record(want, 1, "a" + line_of(want, 1).substr(1));
  expect(*s, 2, 5, 1, want, "Down");
  s->send("b" + ctrl_a);
  put_record(want, 2, "b" + line_of(want, 2).substr(1));
  expect(*s, 2, 5, 2, want, "Ctrl-A");
  s->send(down);
  expect(*s, 3, 5, 1, want, "Down");
  s->send(page_down);
  put_record(want, 3, line_of(want, 3));
  expect(*s, 5, 5, 1, want, "PgDn");
  s->send(up);
  put_record(want, 5, line_of(want, 5));
  expect(*s, 4, 5, 1, want, "Up");
  s->send("\x1b");
  ASSERT_TRUE(s->wait_exit());
  EXPECT_EQ(s->exit_status(), 0);
  put_record(want, 4, line_of(want, 4));
  EXPECT_EQ(file(), want);

  std::ifstream in(log);
  std::vector<long> offsets;
  bool unsynced = false;
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    const bool on_file = line.find("/twirtext>") != std::string::npos;
    if (on_file && line.find("pwrite64(") != std::string::npos) {
      EXPECT_FALSE(unsynced) << "two writes without a sync between: " << line;
      const size_t close = line.rfind(") = 80");
      ASSERT_NE(close, std::string::npos) << line;
      offsets.push_back(std::stol(line.substr(line.rfind(", ", close) + 2)));
      unsynced = true;
    } else if (on_file && line.find("fdatasync(") != std::string::npos) {
      EXPECT_NE(line.find(") = 0"), std::string::npos) << line;
      unsynced = false;
    } else if (unsynced) {
      ADD_FAILURE() << "before the write was synced: " << line;
    }
  }
  EXPECT_FALSE(unsynced) << "the last write was never synced";
  EXPECT_GT(lines, 0);
  EXPECT_EQ(offsets, (std::vector<long>{0, 80, 80, 160, 320, 240}));
}

// SIGKILL at random moments while keys are typed: each record is as it was or as last written,
// whole, and nothing else in the file changes.
TEST_F(twtxted, killed_at_random_moments_loses_no_written_record) {
  const int records = 30;
  const std::string original = numbered_file(records);
  std::mt19937 random(20261222);
  int changed = 0;
  for (int run = 0; run < 20; ++run) {
    write_file(original);
    auto s = start();
    const int kill_after_ms = int(random() % 300);
    const auto began = std::chrono::steady_clock::now();
    auto elapsed = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::steady_clock::now() - began)
          .count();
    };
    for (int r = 0; r < records && elapsed() < kill_after_ms; ++r) {
      // Each record: a letter written by Ctrl-A, a second letter written by Down.
      s->send(std::string(1, char('a' + r % 26)) + ctrl_a + char('A' + r % 26) + down);
      s->pause_ms(int(random() % 20));
    }
    s->signal(SIGKILL);
    ASSERT_TRUE(s->wait_exit());
    // SIGKILL cannot be caught: the terminal stays raw, and stty sane gives it back.
    const std::string slave = ptsname(s->master_fd());
    ASSERT_EQ(std::system(("stty sane < " + slave).c_str()), 0) << "run " << run;
    const termios after = s->termios_now();
    EXPECT_TRUE((after.c_lflag & (ICANON | ECHO | ISIG)) == (ICANON | ECHO | ISIG) &&
                (after.c_iflag & ICRNL) && (after.c_oflag & OPOST))
        << "run " << run;
    const std::string got = file();
    ASSERT_EQ(got.size(), original.size()) << "run " << run;
    for (int r = 1; r <= records; ++r) {
      std::string before = original.substr(size_t(r - 1) * 80, 80);
      std::string once = before, twice;
      once[0] = char('a' + (r - 1) % 26);
      once[79] = ' ';
      twice = once;
      twice[1] = char('A' + (r - 1) % 26);
      const std::string now = got.substr(size_t(r - 1) * 80, 80);
      EXPECT_TRUE(now == before || now == once || now == twice)
          << "run " << run << " record " << r << ": " << now;
      changed += now != before;
    }
  }
  EXPECT_GT(changed, 20) << "the kills came too early to test anything";
}

// A terminal smaller than the 80 x 25 screen shows what fits; editing, writing back and the end
// work as on a full screen, and the program says at the end what size it needs.
TEST_F(twtxted, small_terminal_edits_and_ends_cleanly) {
  // The size note comes only when something drawn was out of sight: on 80 x 24 the editor's rows
  // 1-24 all show.
  struct size_case {
    int rows, columns;
    bool note;
  };
  for (const size_case c : {size_case{24, 80, false}, size_case{20, 60, true}}) {
    SCOPED_TRACE(std::to_string(c.rows) + " x " + std::to_string(c.columns));
    std::string want = numbered_file(3);
    write_file(want);
    twtest::run_options o = options();
    o.rows = c.rows;
    o.columns = c.columns;
    auto s = start(o);
    ASSERT_TRUE(s->wait_for_text("line 1 of the file")) << s->screen_text();
    EXPECT_EQ(s->row_text(10).substr(0, 18), "line 1 of the file");
    s->send(end + "!" + home + "S" + down + "\x1b");  // "!" after the text, "S" over the "l"
    ASSERT_TRUE(s->wait_exit());
    EXPECT_EQ(s->exit_status(), 0);
    put_record(want, 1, "Sine 1 of the file!");
    put_record(want, 2, line_of(want, 2));
    EXPECT_EQ(file(), want);
    EXPECT_TRUE(twtest::same_settings(s->termios_before(), s->termios_now()));
    EXPECT_TRUE(s->cursor_visible());
    EXPECT_EQ(s->screen_text().find("twtxted: this program needs a terminal of at least 80 x 25.") !=
                  std::string::npos,
              c.note)
        << s->screen_text();
    // The note comes below the closing screen and covers none of it.
    EXPECT_NE(s->row_text(2).find("Version 1.0"), std::string::npos) << s->screen_text();
    EXPECT_NE(s->row_text(3).find("Written by"), std::string::npos) << s->screen_text();
  }
}

// SIGTERM, SIGHUP and SIGQUIT end the program with the terminal as it was; so do Ctrl-C and
// Ctrl-\. The program ends by that signal, as the man page says (130 for Ctrl-C in a shell).
TEST_F(twtxted, signals_and_ctrl_c_restore_the_terminal) {
  const std::string want = numbered_file(3);
  for (int how : {SIGTERM, SIGHUP, SIGQUIT, SIGINT}) {
    write_file(want);
    auto s = start();
    s->send(ins + "abc");
    ASSERT_TRUE(s->wait_for_text("abcline 1")) << s->screen_text();
    if (how == SIGINT)
      s->send("\x03");
    else
      s->signal(how);
    ASSERT_TRUE(s->wait_exit()) << "signal " << how;
    EXPECT_EQ(s->exit_status(), 128 + how);
    EXPECT_TRUE(twtest::same_settings(s->termios_before(), s->termios_now())) << "signal " << how;
    EXPECT_TRUE(s->cursor_visible()) << "signal " << how;
    EXPECT_EQ(file(), want) << "an edit that has not ended is not written";
  }
}

// Two editors on one file would each write back their own copy of a record. The first one
// holds the file; a second one says who is editing it and ends without touching it, on a
// terminal and redirected alike, and the first one's edits go on.
TEST_F(twtxted, second_editor_is_kept_out_while_the_first_edits) {
  std::string want = numbered_file(3);
  write_file(want);
  auto first = start();
  const std::string told = "'twirtext' is being edited by process " +
                           std::to_string(first->pid()) + " (twtxted); it is left as it is.";
  twtest::transcript t = twtest::run_redirected(TWTXTED, "QQ" + down + "\x1b", options());
  EXPECT_EQ(t.status, 0);
  EXPECT_EQ(t.out, told + "\r\n\r\n");
  EXPECT_EQ(file(), want);
  {
    auto second = std::make_unique<pty_session>(TWTXTED, options());
    ASSERT_TRUE(second->wait_exit());
    EXPECT_EQ(second->exit_status(), 0);
    EXPECT_EQ(second->row_text(1), told);
    EXPECT_TRUE(twtest::same_settings(second->termios_before(), second->termios_now()));
  }
  EXPECT_EQ(file(), want);
  first->send("AB" + down + "\x1b");
  ASSERT_TRUE(first->wait_exit());
  put_record(want, 1, "AB" + line_of(want, 1).substr(2));
  put_record(want, 2, line_of(want, 2));
  EXPECT_EQ(file(), want);
  // Once the first has ended the file is free again.
  t = twtest::run_redirected(TWTXTED, "C\x1b", options());
  put_record(want, 1, "CB" + line_of(want, 1).substr(2));
  EXPECT_EQ(file(), want);
}

// A disk that takes no more: every edit that ends tries its write again, Esc on a line that is
// not on the disk asks for a second Esc each time something new was typed, and the report rows
// are cleared when the program ends.
TEST_F(twtxted, failed_writes_are_tried_again_and_esc_always_asks_twice) {
  std::string want = numbered_file(40);
  write_file(want);
  twtest::run_options o = options();
  // SIGXFSZ left as the shell has it: a write past the limit must fail, not end the program.
  o.args = {"-c", std::string("ulimit -f 5; exec ") + TWTXTED};
  auto s = start(o, "/bin/sh");
  s->send(page_down + page_down + page_down + down + down);
  for (int r : {1, 11, 21, 31, 32}) put_record(want, r, line_of(want, r));
  expect(*s, 33, 40, 1, want, "records up to 32 written");
  s->send("X\x1b");
  ASSERT_TRUE(s->wait_for_text("Esc again leaves without it.")) << s->screen_text();
  s->send("Z\x1b");  // something new typed: its write is tried, and Esc asks again
  expect_field(*s, "Zine 33 of the file");
  EXPECT_EQ(s->exit_status(), -1) << "Esc after new typing left without asking";
  EXPECT_EQ(s->row_text(15), "Esc again leaves without it.");
  s->send(up);  // an edit that ends with another key: tried again, the hint goes
  ASSERT_TRUE(s->wait_for_text("Record 33 was not written: File too large.")) << s->screen_text();
  for (int waited = 0; waited < 5000 && s->row_text(15) != ""; waited += 10) s->pause_ms(10);
  EXPECT_EQ(s->row_text(15), "");
  s->send("\x1b");
  ASSERT_TRUE(s->wait_for_text("Esc again leaves without it.")) << s->screen_text();
  s->send("\x1b");
  ASSERT_TRUE(s->wait_exit());
  EXPECT_EQ(s->exit_status(), 0);
  EXPECT_EQ(file(), want);
  EXPECT_EQ(s->row_text(14), "");
  EXPECT_EQ(s->row_text(15), "");
}

// Ctrl-J (byte 10) is a key of its own, not Enter: like any other key it writes the line and
// starts it again on the same record.
TEST_F(twtxted, ctrl_j_is_not_enter) {
  std::string want = numbered_file(3);
  write_file(want);
  auto s = start();
  s->send("J\n");
  put_record(want, 1, "J" + line_of(want, 1).substr(1));
  expect(*s, 1, 3, 1, want, "Ctrl-J stays on record 1");
  s->send("K\r");
  put_record(want, 1, "K" + line_of(want, 1).substr(1));
  expect(*s, 2, 3, 1, want, "Enter moves on");
}

// A line copied off the screen and pasted back: the terminal's bracketed paste is on while the
// program runs, and what is pasted is stored symbol for symbol, control codes' symbols included;
// a line end ends the paste, and the field's end takes no more. The same symbols typed on their
// own keep the key table's meaning.
TEST_F(twtxted, pasted_symbols_are_stored_as_their_bytes) {
  std::string want = numbered_file(3);
  write_file(want);
  auto s = start();
  ASSERT_NE(s->output().find("\x1b[?2004h"), std::string::npos) << "bracketed paste not on";
  // ♥ ♪ ← ▲ and é: bytes 3, 13, 27, 30 and 130.
  s->send("\x1b[200~\xe2\x99\xa5\xe2\x99\xaa\xe2\x86\x90\xe2\x96\xb2\xc3\xa9\x1b[201~");
  s->send(down);
  put_record(want, 1, std::string("\x03\x0d\x1b\x1e\x82") + line_of(want, 1).substr(5));
  expect(*s, 2, 3, 1, want, "pasted symbols stored");
  s->send("\x1b[200~one\r\ntwo\x1b[201~" + down);
  put_record(want, 2, "one" + line_of(want, 2).substr(3));
  expect(*s, 3, 3, 1, want, "a line end ends the paste");
  s->send(end + "\x1b[200~" + std::string(100, '+') + "\x1b[201~" + up);
  std::string full = line_of(want, 3).substr(0, 18) + std::string(61, '+');
  put_record(want, 3, full);
  expect(*s, 2, 3, 1, want, "the paste fills the field and no more");
  s->send("\xe2\x99\xaa");  // ♪ typed alone is Ctrl-M: Enter
  expect(*s, 3, 3, 1, want, "a symbol typed alone keeps the key table");
  s->send("\x1b");
  ASSERT_TRUE(s->wait_exit());
  EXPECT_NE(s->output().rfind("\x1b[?2004l"), std::string::npos) << "bracketed paste left on";
  EXPECT_GT(s->output().rfind("\x1b[?2004l"), s->output().rfind("\x1b[?2004h"));
}

}  // namespace
