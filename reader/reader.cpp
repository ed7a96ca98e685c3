#include "reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>

#include "archive.h"
#include "archive_file.h"
#include "console.h"

namespace twreader {

namespace {

constexpr int longest_text = 32767;
constexpr std::string_view first_name_token = "@FIRST@";

// Everything the reader keeps for its run.
struct reader_state {
  std::string user_name;
  archive_file archive;
  std::string conference_name;
  block header{};
  bool non_stop = false;  // D at a More prompt: no more stops for the rest of the run
  int stage = 100;        // where a failure happens, for the error report
  std::string line, status;  // header lines are built here, message after message
};

uint8_t upper(uint8_t c) { return (c >= 'a' && c <= 'z') ? static_cast<uint8_t>(c - 32) : c; }

// Up to 80 blanks.
std::string_view blanks(int n) {
  static const std::string row(80, ' ');
  return std::string_view(row).substr(0, static_cast<size_t>(n));
}

// The helpers below append to a line being built, so that a header line needs no temporaries.

// A field shown 25 characters wide: cut, or filled out with blanks.
void append_25(std::string& out, std::string_view field) {
  const size_t n = std::min<size_t>(field.size(), 25);
  out.append(field.data(), n);
  out.append(25 - n, ' ');
}

// A blank or "-", then the digits.
void append_number(std::string& out, int32_t value) {
  const int64_t v = value;
  out += v < 0 ? '-' : ' ';
  char digits[24];
  const std::to_chars_result r = std::to_chars(digits, digits + sizeof digits, v < 0 ? -v : v);
  out.append(digits, r.ptr);
}

std::string_view without_trailing(std::string_view text) {
  size_t n = text.size();
  while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == '\0')) --n;
  return text.substr(0, n);
}

// Column 1 of the row the cursor is on.
void back_to_column_1() { tw::move_cursor(std::nullopt, 1, std::nullopt); }

[[noreturn]] void end_run(reader_state& s) {
  s.archive.close();
  tw::end_program();
}

[[noreturn]] void show_exit_screen(reader_state& s) {
  s.stage = 600;
  tw::clear_window();
  tw::move_cursor(10, 1, std::nullopt);
  tw::move_cursor(std::nullopt, std::nullopt, 0);
  tw::write_text(blanks(8));
  tw::write_text("Thanks for using `Twreader'- Tidewire archived message reader!");
  tw::play_tone(1700, 2);
  tw::play_tone(2300, 3);
  tw::play_tone(900, 4);
  tw::pause_for_key(1);
  end_run(s);
}

[[noreturn]] void show_usage_screen(reader_state& s) {
  tw::write_line("");
  tw::write_line("Twreader v1.1 ");
  tw::write_line("To Use: `twreader arcmx'");
  tw::write_line("(ARCMx) is the name if the archived message file (unarchived)");
  tw::write_text(blanks(15));
  tw::write_line("Press a Key");
  tw::read_key();
  show_exit_screen(s);
}

[[noreturn]] void handle_failure(reader_state& s, int code) {
  if (code == 53) show_usage_screen(s);
  tw::write_number(code, tw::number_ending::zone);
  tw::write_number(s.stage, tw::number_ending::line);
  end_run(s);
}

}  // namespace

void append_read_status(std::string& out, const message_header& h) {
  if (h.reply_date > 1 && h.reply_time.find(':') != std::string::npos) {
    out.append("Read: ").append(reply_date_text(h.reply_date));
    out.append(" (").append(h.reply_time).append(")");
  } else if (h.to_name.compare(0, 3, "ALL") != 0) {
    out.append("Read: Not Yet");
  }
}

namespace {

void write_header_lines(reader_state& s, message_header& h) {
  s.status.clear();
  append_read_status(s.status, h);  // before the "To" name changes: "ALL" is looked for in it
  if (h.to_name.find("@USER@") != std::string::npos) h.to_name = "ANY USER";
  std::string& line = s.line;
  tw::write_line("------------------");
  line.assign("Date: ").append(h.date_text).append(" (").append(h.time_text).append(")");
  line.append(10, ' ').append("Number:");
  append_number(line, h.message_number);
  line.append("  (").append(s.conference_name).append(") Conference");
  tw::write_line(line);
  line.assign("  To: ");
  append_25(line, h.to_name);
  if (h.reference_number > 0) {
    line.append(" Refer#:");
    append_number(line, h.reference_number);
  }
  tw::write_line(line);
  line.assign("From: ");
  append_25(line, without_trailing(h.from_name));
  line.append("   ").append(s.status);
  tw::write_line(line);
  line.assign("Subj: ");
  append_25(line, h.subject);
  line.append(" Status: PUBLIC MESSAGE");
  if (h.echo_flag == 'E') line.append(" (ECHO)");
  tw::write_line(line);
  tw::write_line("");
}

}  // namespace

// "@FIRST@" in any case becomes the user's name, left to right; what a replacement inserts is
// not searched again. A text that would grow past the longest text is refused (error 5). A text
// without the token is left as it is, uncopied.
void replace_first_name(std::string& text, const std::string& user_name) {
  std::string out;
  const size_t growth = user_name.size() - first_name_token.size();
  size_t replaced = 0;
  int from = 1;
  for (int p; (p = find_pattern(from, text, first_name_token)) != 0;) {
    if (text.size() + (replaced + 1) * growth > longest_text) throw reader_failure{5};
    if (out.empty()) out.reserve(text.size() + growth);
    out.append(text, static_cast<size_t>(from - 1), static_cast<size_t>(p - from));
    out += user_name;
    ++replaced;
    from = p + static_cast<int>(first_name_token.size());
  }
  if (replaced == 0) return;
  if (static_cast<size_t>(from - 1) < text.size()) out.append(text, static_cast<size_t>(from - 1));
  text.swap(out);
}

namespace {

// The More prompt: true when the answer stops this message's text.
bool ask_more(reader_state& s, int& line_counter) {
  tw::write_text("More Y,n, (D)ont Stop? ");
  const uint8_t answer = upper(tw::read_key());
  back_to_column_1();
  line_counter = 0;
  tw::write_text(blanks(35));
  back_to_column_1();
  if (answer == 'D') s.non_stop = true;
  return answer == 'N';
}

// "Read more (Y,n)? ": true when the answer ends the run.
bool ask_read_more() {
  tw::write_text("Read more (Y,n)? ");
  const uint8_t answer = upper(tw::read_key());
  back_to_column_1();
  tw::write_text(blanks(17));
  back_to_column_1();
  return answer == 'N';
}

// Shows the message whose header block is in s.header; true when the user asks to stop.
bool show_message(reader_state& s) {
  s.stage = 400;
  message_header h = decode_message_header(s.header);
  write_header_lines(s, h);
  int line_counter = 7;

  s.stage = 600;
  std::string text;
  if (h.block_count > 1) text.reserve(static_cast<size_t>(h.block_count - 1) * block_size);
  for (int i = 1; i < h.block_count; ++i) {
    s.archive.read_block();
    text.append(reinterpret_cast<const char*>(s.archive.current().data()), block_size);
  }
  replace_first_name(text, s.user_name);

  std::string_view rest = text;
  bool stop = false;
  do {
    const size_t p = rest.find(static_cast<char>(line_separator));
    const std::string_view line = rest.substr(0, p);
    rest = p == rest.npos ? std::string_view{} : rest.substr(p + 1);
    tw::write_line(line);
    ++line_counter;
    stop = false;
    if (line_counter >= 22 && !s.non_stop) stop = ask_more(s, line_counter);
  } while (!rest.empty() && !stop);

  return ask_read_more();
}

[[noreturn]] void message_loop(reader_state& s) {
  for (;;) {
    s.stage = 200;
    if (s.archive.at_end()) end_run(s);
    tw::clear_window();
    s.archive.read_block();
    if (is_conference_block(s.archive.current())) {
      s.conference_name = read_conference_name(s.archive.current());
      s.archive.read_block();
    }
    if (s.archive.at_end()) show_exit_screen(s);
    s.header = s.archive.current();
    if (show_message(s)) show_exit_screen(s);
  }
}

[[noreturn]] void run(std::optional<int> open_fd) {
  reader_state s;
  s.user_name = std::string(reader_user_name);
  tw::move_cursor(std::nullopt, std::nullopt, 1);
  tw::set_colour(7, 0);
  tw::clear_window();
  tw::write_text(blanks(20));
  tw::write_line("Tidewire Offline Message Reader v1.1");
  tw::write_line(std::string(79, '*'));
  tw::set_text_window(3, 25);
  const std::string name = tw::command_tail();
  try {
    s.stage = 100;
    if (open_fd) {
      s.archive.adopt(*open_fd);
    } else {
      const file_search found = search_file(name);
      if (!found.path) throw reader_failure{found.code};
      s.archive.open(*found.path);
    }

    s.stage = 200;
    tw::move_cursor(8, 1, std::nullopt);
    for (int i = 0; i < 2; ++i) {
      s.archive.read_block();
      tw::write_line(std::string_view(reinterpret_cast<const char*>(s.archive.current().data()), 79));
    }
    tw::pause_for_key(2);
    tw::write_line("");
    tw::write_text(blanks(35));
    tw::write_text("Press a Key");
    tw::read_key();
    message_loop(s);
  } catch (const reader_failure& f) {
    handle_failure(s, f.code);
  } catch (const bad_archive&) {
    handle_failure(s, 5);
  } catch (const tw::console_failure& f) {
    handle_failure(s, f.code);
  } catch (const std::bad_alloc&) {
    handle_failure(s, 14);
  }
}

}  // namespace

void run_reader() { run(std::nullopt); }

void run_reader_on(int fd) { run(fd); }

bool file_exists(std::string_view name) { return find_file(name).has_value(); }

int find_pattern(int start, std::string_view text, std::string_view pattern) {
  const int length = static_cast<int>(text.size());
  if (start < 1 || text.empty() || start > length) return 0;
  if (pattern.empty()) return start;
  const int width = static_cast<int>(pattern.size());
  const uint8_t first = pattern[0];
  // A first pattern byte that matches only itself lets the scan jump from one to the next.
  const bool jump = first != '?' && upper(first) == first && !(first >= 'A' && first <= 'Z');
  for (int i = start; i + width - 1 <= length; ++i) {
    if (jump) {
      const void* at = std::memchr(text.data() + i - 1, first, static_cast<size_t>(length - i + 1));
      if (at == nullptr) return 0;
      i = static_cast<int>(static_cast<const char*>(at) - text.data()) + 1;
      if (i + width - 1 > length) return 0;
    }
    int k = 0;
    while (k < width) {
      const uint8_t p = pattern[k];
      if (p != '?' && upper(p) != upper(text[i - 1 + k])) break;
      ++k;
    }
    if (k == width) return i;
  }
  return 0;
}

std::string trim_trailing(std::string_view text) { return std::string(without_trailing(text)); }

std::string number_text(int32_t value) {
  std::string t;
  append_number(t, value);
  return t;
}

std::string reply_date_text(float reply_date) {
  // The decimal text: sign blank (or "-"), then up to seven significant digits.
  char digits[32];
  const float magnitude = reply_date < 0 ? -reply_date : reply_date;
  if (magnitude >= 1.0f && magnitude < 1e7f && magnitude == std::floor(magnitude)) {
    // A whole number of at most seven digits (a date YYMMDD is one): "%.7G" gives just its digits.
    *std::to_chars(digits, digits + sizeof digits - 1, static_cast<int32_t>(magnitude)).ptr = '\0';
  } else {
    std::snprintf(digits, sizeof digits, "%.7G", static_cast<double>(magnitude));
  }
  const std::string t = std::string(reply_date < 0 ? "-" : " ") + digits;
  // Characters counted from 1; those past the end are simply missing.
  auto middle = [&t](size_t from, size_t count) {
    return from - 1 < t.size() ? t.substr(from - 1, count) : std::string();
  };
  const std::string last_two = t.size() >= 2 ? t.substr(t.size() - 2) : t;
  return middle(4, 2) + "-" + last_two + "-" + middle(2, 2);
}

}  // namespace twreader
