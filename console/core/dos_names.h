// Finding a file by name the way the old system's directory search did, on a file system whose
// names are case-sensitive. Pure logic: the file system is asked only through directory_view,
// so the same search runs on every platform and is tested on listings made up in memory.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::dos_names {

// Letters a-z compared without regard to case; every other byte as itself.
bool same_ignoring_case(std::string_view a, std::string_view b);

// Whether a path part holds the wildcards "*" or "?".
bool has_wildcards(std::string_view part);

// Whether a DOS wildcard pattern (one path part) matches a name, letters a-z compared without
// regard to case: the part is split at its last dot into a name and an extension (no dot: no
// extension), and each is matched on its own; "?" matches any one character, or nothing once
// the name's part has ended; "*" matches the rest of its part (whatever follows it in that part
// is ignored); "*.*" matches every name.
bool wildcard_match(std::string_view pattern, std::string_view name);

// What a path leads to, links followed.
struct entry {
  enum kind_t { absent, directory, regular_file, other_file, refused };
  kind_t kind = absent;
  int code = 0;  // for `refused`: the error number (files.h) of the system's refusal
};

// What the search may ask of the file system.
class directory_view {
 public:
  virtual ~directory_view() = default;
  // The entry at path. A dangling link and a name longer than the system allows are `absent`;
  // a path through a file where a directory should be is refused with 76.
  virtual entry look(const std::string& path) = 0;
  // The names in a directory ("" is the current one), "." and ".." left out, in any order.
  // Returns 0, or the error number that kept the directory from being listed.
  virtual int list(const std::string& directory, std::vector<std::string>& names) = 0;
  // The longest path the system takes, in bytes.
  virtual std::size_t longest_path() const = 0;
  // Whether a byte separates the parts of a path ("/"; Windows takes "\\" as well). Paths the
  // search builds join their parts with "/".
  virtual bool is_separator(char c) const { return c == '/'; }
};

// Which entries may be the file: anything but a directory (a device or a FIFO too), or only a
// regular file.
enum class want { any_file, regular_file };

struct found {
  std::optional<std::string> path;
  int code = 53;  // 0 when found; else the error number of why not
};

// Finds the file named by `name`:
//  - trailing blanks of the name are dropped (the old system's names could not end in blanks);
//  - the name as given is tried first; failing that, each part of the path is matched without
//    regard to case, an exact match first, else the first match in byte order of the names;
//  - "*" and "?" in the last part are wildcards (see wildcard_match);
//  - directories never match the last part.
// A directory that may be searched but not listed finds a part only as it is spelt or spelt in
// lower case. When nothing is found the code says why: 53 when no file matches (an empty name,
// one ending in "/", one that matches only directories, one longer than the system allows
// included); 76 when a directory of the path is missing or is not a directory; otherwise the
// error number that stopped the search (75 for a directory that may not be searched, or may not
// be listed when its part must be matched by listing it, and for a link loop).
found find(std::string_view name, directory_view& directories, want what = want::any_file);

}  // namespace tw::dos_names
