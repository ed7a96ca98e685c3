#include "archive_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace twreader {

namespace {

uint8_t fold(uint8_t c) { return (c >= 'a' && c <= 'z') ? static_cast<uint8_t>(c - 32) : c; }

bool same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

// One part (name or extension) against its pattern, as the old directory search compared the
// blank-padded fields.
bool match_part(std::string_view pattern, std::string_view part) {
  for (size_t i = 0;; ++i) {
    if (i == pattern.size()) return i >= part.size();
    const uint8_t p = pattern[i];
    if (p == '*') return true;
    if (p == '?') continue;
    if (i >= part.size() || fold(p) != fold(part[i])) return false;
  }
}

void split_extension(std::string_view s, std::string_view& name, std::string_view& extension) {
  const size_t dot = s.rfind('.');
  if (dot == std::string_view::npos) {
    name = s;
    extension = {};
  } else {
    name = s.substr(0, dot);
    extension = s.substr(dot + 1);
  }
}

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string join(const std::string& directory, std::string_view part) {
  if (directory.empty()) return std::string(part);
  if (directory.back() == '/') return directory + std::string(part);
  return directory + "/" + std::string(part);
}

bool has_wildcards(std::string_view part) { return part.find_first_of("*?") != part.npos; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// The search for one part of the path in one directory: the path found, or why there is none.
struct entry_search {
  std::optional<std::string> path;
  // ENOENT: nothing of that name; ENOTDIR: only files where a directory was wanted; anything
  // else: the system error that kept a candidate (or the directory's listing) from being seen.
  int error = ENOENT;

  // Keeps the most telling reason: a refusal by the system outweighs "not a directory", which
  // outweighs "nothing there"; among refusals the first one met is kept.
  void note(int e) {
    if (error == ENOENT || (error == ENOTDIR && e != ENOENT)) error = e;
  }
};

// Takes the candidate when it is a directory (want_directory) or anything but one; otherwise
// notes why not. A dangling link and a name too long for the system are no entry at all.
bool consider(const std::string& path, bool want_directory, entry_search& s) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    const int e = errno;
    if (e != ENOENT && e != ENAMETOOLONG) s.note(e);
    return false;
  }
  if (S_ISDIR(st.st_mode) == want_directory) {
    s.path = path;
    return true;
  }
  if (want_directory) s.note(ENOTDIR);
  return false;
}

// The entry of directory that matches part (exact first, then the first in name order) and is a
// directory (want_directory) or anything but one.
entry_search find_entry(const std::string& directory, std::string_view part, bool want_directory,
                        bool wildcards) {
  entry_search s;
  if (consider(join(directory, part), want_directory, s)) return s;
  DIR* d = ::opendir(directory.empty() ? "." : directory.c_str());
  if (d == nullptr) {
    const int e = errno;
    // A directory that may be searched but not read (mode 711) still gives up names spelt
    // exactly. The name arrives upper-cased while this system's names are mostly lower case, so
    // that spelling is tried too; any other spelling, and every wildcard, needs the listing.
    if (!wildcards && lower(part) != part &&
        consider(join(directory, lower(part)), want_directory, s))
      return s;
    s.note(e);
    return s;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    if (wildcards ? wildcard_match(part, n) : same_ignoring_case(part, n)) names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& n : names)
    if (consider(join(directory, n), want_directory, s)) return s;
  return s;
}

}  // namespace

bool wildcard_match(std::string_view pattern, std::string_view name) {
  std::string_view pattern_name, pattern_extension, file_name, file_extension;
  split_extension(pattern, pattern_name, pattern_extension);
  split_extension(name, file_name, file_extension);
  return match_part(pattern_name, file_name) && match_part(pattern_extension, file_extension);
}

file_search search_file(std::string_view given) {
  std::string name(given);
  while (!name.empty() && name.back() == ' ') name.pop_back();
  if (name.empty() || name.size() >= PATH_MAX || name.find('\0') != name.npos) return {};
  if (is_file(name)) return {name, 0};

  std::vector<std::string_view> parts;
  std::string_view rest = name;
  std::string path;
  if (rest.front() == '/') path = "/";
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (!part.empty()) parts.push_back(part);
    if (slash == rest.npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (parts.empty() || name.back() == '/') return {};
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string_view part = parts[i];
    if (part == "." || part == "..") {
      path = join(path, part);
      continue;
    }
    entry_search found = find_entry(path, part, true, false);
    if (!found.path) return {std::nullopt, error_code_for(found.error, true)};
    path = std::move(*found.path);
  }
  entry_search found = find_entry(path, parts.back(), false, has_wildcards(parts.back()));
  if (!found.path) return {std::nullopt, error_code_for(found.error)};
  return {std::move(found.path), 0};
}

std::optional<std::string> find_file(std::string_view name) { return search_file(name).path; }

int error_code_for(int e, bool directory_missing) {
  switch (e) {
    case ENOENT:
      return directory_missing ? 76 : 53;
    case ENOTDIR:
      return 76;
    case EBUSY:
    case ETXTBSY:
    case EAGAIN:
      return 70;  // held by someone else
    case EIO:
      return 57;
    case ENXIO:
    case ENODEV:
      return 68;  // the device is not there
    case ENOMEDIUM:
      return 71;  // no medium in the drive
    case EMEDIUMTYPE:
      return 72;
    case ENOMEM:
      return 14;
    default:
      return 75;  // permission (EACCES, EPERM) and every other refusal
  }
}

archive_file::~archive_file() { close(); }

void archive_file::open(const std::string& path) {
  close();
  at_end_ = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    const int e = errno;
    bool directory_missing = false;
    if (e == ENOENT) {
      const size_t slash = path.rfind('/');
      const std::string directory =
          slash == path.npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
      directory_missing = !is_directory(directory);
    }
    throw reader_failure{error_code_for(e, directory_missing)};
  }
  fd_ = fd;
}

void archive_file::adopt(int fd) {
  close();
  at_end_ = false;
  fd_ = fd;
}

void archive_file::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buffered_from_ = buffered_to_ = 0;
}

bool archive_file::refill() {
  if (!buffer_) buffer_ = std::make_unique<uint8_t[]>(read_ahead_size);
  buffered_from_ = buffered_to_ = 0;
  for (;;) {
    const ssize_t n = ::read(fd_, buffer_.get(), read_ahead_size);
    if (n >= 0) {
      buffered_to_ = static_cast<size_t>(n);
      return n > 0;
    }
    if (errno != EINTR) throw reader_failure{error_code_for(errno)};
  }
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
