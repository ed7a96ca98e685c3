// The text console: an 80 x 25 PC text screen, keys, pauses, tones and the command tail.
//
// One set of operations with two behaviours, chosen once by start_console():
//  - the screen console (twreader): screen output into cells with a text window, cursor,
//    numbers, control bytes, key reading, pauses that leave the key pending, tones;
//  - the stream console (twtxted, twecho): bytes to standard output as they are, direct cell
//    writes, a pause that drops keys, the bell.
// Operations a behaviour does not have are not to be called under it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

// Texts are byte strings of the PC character set (code page 437), shown as they are.
using text = std::string;

enum class console_kind { screen, stream };

// Takes hold of the terminal (when there is one) and fixes the behaviour for the whole run.
// argc/argv give the command tail. Call once, before any other console operation.
void start_console(console_kind kind, int argc, char** argv);

// A refused argument (error 5), thrown to the program's own failure handling.
struct console_failure {
  int code;
};

// ---- both behaviours ----
void clear_window();
void set_colour(std::optional<int> foreground, std::optional<int> background);
void write_text(std::string_view text);
void write_line(std::string_view text);
void pause_for_key(int32_t seconds);
text command_tail();
// Restores the terminal, closes every open file and ends the program with exit status 0.
[[noreturn]] void end_program();
// A line for standard error, written when the program ends, after the terminal is given back:
// written at once, the screen's own cursor would come back over it.
void tell_at_end(std::string_view line);

// ---- screen console only ----
void move_cursor(std::optional<int> row, std::optional<int> column, std::optional<int> visible);
void set_text_window(int top, int bottom);
enum class number_ending { none, zone, line };
void write_number(int32_t value, number_ending ending);
uint8_t read_key();
void play_tone(int frequency, float duration_ticks);

// ---- in-process console, for unit tests, fuzzing and benchmarks ----
// A console of the given kind with no terminal at all: standard input is taken to be the bytes of
// keys (not a terminal), standard output goes to the end of *output (not a terminal), the command
// tail comes from args (as argv[1..]). Pauses and tones take no time and sound nothing. Instead of
// ending the process, end_program throws program_ended (also at the end of keys, where a real
// run would end). May be called again to start afresh: every console state is reset.
// With output == nullptr, standard output is taken to be the terminal instead: screen and stream
// output then go to the screen model only (read it back with tw::screen::get_cell).
struct program_ended {};
void start_in_process_console(console_kind kind, const std::vector<std::string>& args,
                              std::string keys, std::string* output);

// ---- stream console only ----
void write_at(std::string_view text, int row, int column, uint8_t attribute);
void beep();

}  // namespace tw
