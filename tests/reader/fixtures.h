// Shared pieces of the reader's tests: temporary directories, archives from descriptions, the
// fixed texts of the reader's screens, and an in-process run of the reader.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace readertest {

// A fresh directory under /tmp, removed with everything in it at the end.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  const std::string& path() const { return path_; }
  // Writes a file (name relative to the directory); returns its full path.
  std::string write(const std::string& name, std::string_view bytes) const;
  std::string make_directory(const std::string& name) const;

 private:
  std::string path_;
};

// The archive that a description (tools/archive_builder.h) builds.
std::string archive(std::string_view description);

// Two opening blocks, to start a description with.
inline constexpr std::string_view openings = "opening First opening block\nopening Second opening block\n";

// The reader's fixed output in a redirected run.
std::string banner();                       // rows 1 and 2
std::string opening_lines(std::string_view first, std::string_view second);  // 79 bytes each
std::string press_a_key();                  // the empty line and the prompt
std::string thanks();                       // the exit screen's text
inline const std::string more_prompt = "More Y,n, (D)ont Stop? " + std::string(35, ' ');
inline const std::string read_more = "Read more (Y,n)? " + std::string(17, ' ');

// The transcript of the start of a run on an archive that begins with `openings`.
std::string start_of_run();

// The six header lines of a message with the builder's default fields, number n, in the given
// conference.
std::string default_header(int number = 1, std::string_view conference = "");

// Lines "Line 01", "Line 02", ... of at most 22 characters whose text, each line followed by the
// separator, fills whole blocks: the message shows exactly these lines.
std::vector<std::string> numbered_lines(int n);
// The description of a message with those lines.
std::string message_with_lines(const std::vector<std::string>& lines, int number = 1);
// The lines as a transcript shows them.
std::string transcript_lines(const std::vector<std::string>& lines, size_t from, size_t to);

// Runs the reader through the in-process console with the given command-line arguments and keys;
// returns everything written to standard output.
std::string run_in_process(const std::vector<std::string>& args, const std::string& keys);

}  // namespace readertest
