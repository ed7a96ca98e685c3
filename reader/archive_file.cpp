#include "archive_file.h"

#include <algorithm>
#include <cstring>

#include "console.h"

namespace twreader {

file_search search_file(std::string_view name) {
  tw::dos_names::found f = tw::files::find(name, tw::dos_names::want::any_file);
  return {std::move(f.path), f.code};
}

std::optional<std::string> find_file(std::string_view name) { return search_file(name).path; }

archive_file::~archive_file() { close(); }

void archive_file::open(const std::string& path) {
  close();
  at_end_ = false;
  for (;;) {
    const tw::files::error e = tw::files::open_read(path, file_);
    if (!e) return;
    // Only Ctrl-C cuts the wait for a FIFO's writer short: the key wait acts on it at once, as
    // at any wait, and ends the program with "*Break*".
    if (e.interrupted) {
      tw::read_key();
      continue;
    }
    throw reader_failure{e.code};
  }
}

void archive_file::adopt(int fd) {
  close();
  at_end_ = false;
  file_ = tw::files::file::adopt(fd);
}

void archive_file::close() {
  file_.close();
  buffered_from_ = buffered_to_ = 0;
}

bool archive_file::refill() {
  if (!buffer_) buffer_ = std::make_unique<uint8_t[]>(read_ahead_size);
  buffered_from_ = buffered_to_ = 0;
  size_t got = 0;
  if (const tw::files::error e = tw::files::read_next(file_, buffer_.get(), read_ahead_size, got))
    throw reader_failure{e.code};
  buffered_to_ = got;
  return got > 0;
}

void archive_file::read_block() {
  size_t filled = 0;
  try {
    while (filled < block_.size()) {
      // Once the file's end has been met the rest are zero blocks: the system is not asked again.
      if (buffered_from_ == buffered_to_ && (at_end_ || !refill())) break;
      const size_t n = std::min(block_.size() - filled, buffered_to_ - buffered_from_);
      std::memcpy(block_.data() + filled, buffer_.get() + buffered_from_, n);
      filled += n;
      buffered_from_ += n;
    }
  } catch (const reader_failure&) {
    std::memset(block_.data() + filled, 0, block_.size() - filled);
    throw;
  }
  if (filled < block_.size()) {
    std::memset(block_.data() + filled, 0, block_.size() - filled);
    at_end_ = true;
  }
}

}  // namespace twreader
