// Finding the archive by its (upper-cased) name, opening it and reading it one block at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "archive.h"
#include "files.h"

namespace twreader {

// A failure of the reader with its error code (53 file missing, 5 bad data, 14 out of memory,
// 57-76 file-system failures).
struct reader_failure {
  int code;
};

// Finds a file the way the old system's directory search did (tw::dos_names::find: the name as
// given first, then each part of the path without regard to case, "*" and "?" in the last part),
// anything but a directory. Returns the path of the file found, or nothing.
std::optional<std::string> find_file(std::string_view name);

// What find_file found, with the reader's error code when it found nothing: 53 when no file
// matches the name (an empty name, one ending in "/", or one that matches only directories
// included); 76 when a directory of the path is missing or is not a directory; otherwise the
// code of the system error that stopped the search, 75 for a directory that may not be searched,
// or may not be listed when its part has to be matched by listing it, and for a link loop.
struct file_search {
  std::optional<std::string> path;
  int code = 53;  // 0 when found
};
file_search search_file(std::string_view name);

// The archive, opened read-only with no lock, read in 128-byte blocks in order. The file is read
// ahead in pieces of a few kilobytes, so that a block costs no system call of its own; what the
// program sees is the same block by block, a read error included.
class archive_file {
 public:
  archive_file() = default;
  ~archive_file();
  archive_file(const archive_file&) = delete;
  archive_file& operator=(const archive_file&) = delete;

  // Opens the file; throws reader_failure with the mapped error code. A FIFO waits for its
  // writer; a resize or a stop meanwhile does not end the wait, Ctrl-C ends the program with
  // "*Break*" as at any wait.
  void open(const std::string& path);
  // Reads from an already open descriptor (taken over: closed by close()).
  void adopt(int fd);
  void close();

  // Reads the next block into current(). A read that fills less than a whole block sets
  // at_end(); the missing bytes are zero, and every block after it is zero bytes, read without a
  // system call. Throws reader_failure on a read error.
  void read_block();
  const block& current() const { return block_; }
  bool at_end() const { return at_end_; }

 private:
  // Fills the read-ahead buffer from the file; false at the file's end.
  bool refill();

  static constexpr size_t read_ahead_size = 128 * block_size;  // 16 KB

  tw::files::file file_;
  bool at_end_ = false;
  block block_{};
  std::unique_ptr<uint8_t[]> buffer_;
  size_t buffered_from_ = 0, buffered_to_ = 0;  // the bytes of buffer_ read but not yet used
};

}  // namespace twreader
