// twtxted: the editor of the package's text file `twirtext`, a file of fixed 80-byte records in
// the current directory. One record at a time is shown in an edit field on row 10; every edit is
// written back in place (and onto the disk) the moment it ends, and the key that ended it moves
// through the file.
#include <cstdint>
#include <optional>
#include <string>

#include "console.h"
#include "field_editor.h"
#include "files.h"

namespace {

constexpr int record_size = 80;
constexpr int line_width = 79;

// A problem with the file during editing is shown on this row, and what the user may do about it
// on the next; the layout leaves both free.
constexpr int problem_row = 14;
constexpr uint8_t problem_attribute = 79;  // white on red

uint64_t record_position(int64_t index) { return static_cast<uint64_t>(index) * record_size; }

// Reads one record into buffer, which holds blanks where the file delivers nothing.
tw::files::error read_record(tw::files::file& f, int64_t index, std::string& buffer) {
  buffer.assign(record_size, ' ');
  size_t got = 0;
  return tw::files::read_at(f, record_position(index), buffer.data(), buffer.size(), got);
}

// Writes exactly the record's 80 bytes at its place and waits until they are on the disk.
tw::files::error write_record(tw::files::file& f, int64_t index, const std::string& buffer) {
  return tw::files::write_at_synced(f, record_position(index), buffer.data(), buffer.size());
}

std::optional<int64_t> file_length(tw::files::file& f) {
  uint64_t bytes = 0;
  if (tw::files::length(f, bytes)) return std::nullopt;
  return static_cast<int64_t>(bytes);
}

// One row of the problem area: the text on a red bar, or a blank row for no text.
void show_problem_row(int row, const std::string& text) {
  std::string cells = text.substr(0, tw::screen::columns);
  cells.resize(tw::screen::columns, ' ');
  tw::write_at(cells, row, 1, text.empty() ? 7 : problem_attribute);
}

void show_problem(const std::string& message, const std::string& hint = "") {
  show_problem_row(problem_row, message);
  show_problem_row(problem_row + 1, hint);
}

void clear_problem() { show_problem(""); }

}  // namespace

int main(int argc, char** argv) {
  tw::start_console(tw::console_kind::stream, argc, argv);

  // `twirtext` in the current directory as DOS would find it: the exact name first, then the
  // name in any case, the first in byte order when there are several (not the directory's own
  // order, which differs from one file system to another). Only regular files count.
  const std::optional<std::string> name =
      tw::files::find("twirtext", tw::dos_names::want::regular_file).path;
  if (!name) {
    tw::clear_window();
    tw::write_line(
        "'TWIRTEXT' Not found! You must run 'twtxted.com' from the main bbs directory.");
    tw::write_line("");
    tw::end_program();
  }
  // Shown as blanks with every edit lost, a file that cannot be written would look editable;
  // say so instead and leave it alone.
  tw::files::file file;
  std::string holder;
  // A second editor on the same file would write its stale copies over the first one's edits:
  // the file is locked while it is edited, and a second editor ends without touching it.
  if (const tw::files::error error = tw::files::open_read_write_locked(*name, file, holder)) {
    tw::clear_window();
    if (!holder.empty())
      tw::write_line("'" + *name + "' is being edited by " + holder + "; it is left as it is.");
    else
      tw::write_line("'" + *name + "' cannot be opened for reading and writing: " +
                     error.reason + ".");
    tw::write_line("");
    tw::end_program();
  }

  tw::clear_window();
  tw::set_colour(15, 0);
  tw::write_at("Tidewire 'twirtext' Editor", 1, 27, 54);
  tw::write_at("Version 1.0", 2, 35, 63);
  tw::write_line("");
  tw::write_at("Press 'ESC' to End. \x18 \x19 to move thru file.  PgUp= -10  PgDn= +10", 24, 8,
               120);
  tw::write_at("Editing ", 12, 29, 75);

  int64_t index = 0;
  const int64_t record_count = file_length(file).value_or(0) / record_size;

  std::string buffer;
  std::string line;
  int16_t text_length = 0;
  int16_t exit_code = 0;
  const int16_t numeric_only = 0, upper_case = 0, normal_attr = 27, edit_attr = 31, row = 10,
                column = 1;
  bool unsaved = false;        // line holds an edit whose write failed: edit it again, unread
  // The line as it stood when Esc was refused because it could not be written: a second Esc
  // with nothing new typed leaves without it.
  std::optional<std::string> refused_at_esc;
  bool problem_shown = false;  // rows 14-15 hold a report

  for (;;) {
    bool read_failed = false;
    if (!unsaved) {
      if (const tw::files::error error = read_record(file, index, buffer)) {
        show_problem("Record " + std::to_string(index + 1) + " could not be read: " +
                     error.reason + ".");
        problem_shown = true;
        read_failed = true;
      }
      line = buffer.substr(0, line_width);
    }
    const std::string shown = line;
    tw::write_at(std::to_string(index + 1) + " of " + std::to_string(record_count) + "   ", 12,
                 37, 75);

    tw::edit_field(line, text_length, exit_code, numeric_only, upper_case, normal_attr,
                   edit_attr, row, column);

    // A record that could not be read is written only when the user has typed something into
    // it: blanks shown in place of unread bytes must not replace them.
    if (!(read_failed && line == shown)) {
      buffer = line + ' ';
      // Every edit that ends tries its write, again and again while the write fails.
      if (const tw::files::error error = write_record(file, index, buffer)) {
        const bool leaving = exit_code == 27 && refused_at_esc == line;
        if (!leaving) {
          if (exit_code == 27)
            refused_at_esc = line;
          else
            refused_at_esc.reset();
          show_problem("Record " + std::to_string(index + 1) + " was not written: " +
                           error.reason + ".",
                       refused_at_esc ? "Esc again leaves without it." : "");
          problem_shown = true;
          unsaved = true;
          continue;
        }
      } else if (!read_failed && problem_shown) {
        clear_problem();
        problem_shown = false;
      }
    }
    unsaved = false;
    refused_at_esc.reset();

    if (exit_code == -73) {  // PgUp
      index -= 10;
      if (index < 0) index = 0;
    } else if (exit_code == -81) {  // PgDn
      index += 10;
      if (index >= record_count) index = record_count - 1;
      if (index < 0) index = 0;  // a file of no whole record still shows record 1
    } else if (exit_code == 27) {  // Esc
      break;
    } else if (exit_code == -72) {  // Up
      if (index > 0) index -= 1;
    } else if (exit_code == -80 || exit_code == 13) {  // Down, Enter
      const std::optional<int64_t> length = file_length(file);
      if (length && index < *length / record_size - 1) index += 1;
    }
  }

  if (problem_shown) clear_problem();  // the report goes with the field and the help line
  tw::write_at("Written by the Tidewire developers", 3, 30, 36);
  tw::write_text("\x1b[10H\x1b[K\x1b[12H\x1b[K\x1b[24H\x1b[K\x1b[A\x1b[0H");
  file.close();
  tw::end_program();
}
