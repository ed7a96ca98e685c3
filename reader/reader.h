// twreader: the start-up, the message loop, show_message with its pager, the exit and usage
// screens and the error report. The state lives in one run; a run always ends in end_program
// (with the in-process console: tw::program_ended is thrown), so it can be started again.
#pragma once

#include <string>
#include <string_view>

#include "archive.h"

namespace twreader {

// The whole program after tw::start_console: the archive named by the command tail.
[[noreturn]] void run_reader();

// The same, with the archive already open as fd (taken over): the name is neither looked up nor
// opened. For the fuzz target.
[[noreturn]] void run_reader_on(int fd);

// Whether a file of that name is found (see find_file).
bool file_exists(std::string_view name);

// The 1-based position of the first match of pattern in text at or after start, or 0. "?" in the
// pattern matches any byte; the letters a-z match without regard to case.
int find_pattern(int start, std::string_view text, std::string_view pattern);

// The text without its trailing run of blanks and zero bytes.
std::string trim_trailing(std::string_view text);

// The reply date as MM-DD-YY, taken from the characters of its decimal text (sign blank first).
std::string reply_date_text(float reply_date);

// A signed number as the header lines show it: a blank or "-", then the digits.
std::string number_text(int32_t value);

// The name that "@FIRST@" stands for.
inline constexpr std::string_view reader_user_name = "Tidewire user";

// Appends the read status of the header's "From" line: "Read: MM-DD-YY (hh:mm)" when the
// addressee has read it, nothing for a message to "ALL", otherwise "Read: Not Yet".
void append_read_status(std::string& out, const message_header& h);

// Replaces "@FIRST@" (any case) with the user's name, left to right; what a replacement inserts
// is not searched again. Throws reader_failure{5} when the text would grow past 32,767 bytes.
void replace_first_name(std::string& text, const std::string& user_name);

}  // namespace twreader
