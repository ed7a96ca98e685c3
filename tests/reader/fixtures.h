// Shared pieces of the reader's tests: temporary directories, archives from descriptions, the
// fixed texts of the reader's screens, and an in-process run of the reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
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

// Runs check as a user without privileges and returns what it returned: in a forked child that
// becomes uid and gid 65534 with no other groups when the tests run as root, else in this
// process. Nothing when the child could not give up root or the check failed there.
std::optional<std::string> as_unprivileged(const std::function<std::string()>& check);

// Fills d, opened to every user, with the paths that the lookup's failures are tested on:
//   arcm1                     a file (each of the files holds bytes)
//   lk1/arcm1                 in a directory that no one but root may search (mode 000)
//   lk2/arcm1, lk2/sub/arcm2  in a directory that may be searched but not listed (mode 311)
//   LOOP1, LOOP2              links to each other
//   dangling                  a link to nothing
//   subdir                    a directory
void make_lookup_tree(const temp_dir& d, std::string_view bytes);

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

// The samples of a 16-bit mono WAV file, and its rate (none when it is not one).
std::vector<int16_t> read_wav(const std::string& path, int& rate);

// The exit screen's tones (900, 1700, 2300 Hz) in a WAV file, in order, each with its length in
// 10 ms windows: each window's frequency from its zero crossings, runs of one frequency taken as
// a tone. A window across the change from one tone to the next counts for neither, so a tone is a
// run of at least two windows. rate and samples are those of the file.
struct tone_run {
  int frequency;
  int windows;
};
std::vector<tone_run> exit_tones_in_wav(const std::string& path, int& rate, size_t& samples);

}  // namespace readertest
