#include "core/dos_names.h"

#include <algorithm>

namespace tw::dos_names {

namespace {

constexpr int nothing_there = 53;
constexpr int not_a_directory = 76;

unsigned char fold(unsigned char c) { return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 32) : c; }

// One part (name or extension) against its pattern, as the old directory search compared the
// blank-padded fields.
bool match_part(std::string_view pattern, std::string_view part) {
  for (size_t i = 0;; ++i) {
    if (i == pattern.size()) return i >= part.size();
    const unsigned char p = static_cast<unsigned char>(pattern[i]);
    if (p == '*') return true;
    if (p == '?') continue;
    if (i >= part.size() || fold(p) != fold(static_cast<unsigned char>(part[i]))) return false;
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

std::string join(const std::string& directory, std::string_view part) {
  if (directory.empty()) return std::string(part);
  if (directory.back() == '/') return directory + std::string(part);
  return directory + "/" + std::string(part);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// The search for one part of the path in one directory: the path found, or why there is none.
struct entry_search {
  std::optional<std::string> path;
  // 53: nothing of that name; 76: only files where a directory was wanted; anything else: the
  // system's refusal that kept a candidate (or the directory's listing) from being seen.
  int code = nothing_there;

  // Keeps the most telling reason: a refusal by the system outweighs "not a directory", which
  // outweighs "nothing there"; among refusals the first one met is kept.
  void note(int c) {
    if (code == nothing_there || (code == not_a_directory && c != nothing_there)) code = c;
  }
};

bool acceptable(entry::kind_t kind, bool want_directory, want what) {
  if (want_directory) return kind == entry::directory;
  return kind == entry::regular_file || (what == want::any_file && kind == entry::other_file);
}

// Takes the candidate when it is what is wanted; otherwise notes why not.
bool consider(directory_view& d, const std::string& path, bool want_directory, want what,
              entry_search& s) {
  const entry e = d.look(path);
  if (e.kind == entry::absent) return false;
  if (e.kind == entry::refused) {
    s.note(e.code);
    return false;
  }
  if (acceptable(e.kind, want_directory, what)) {
    s.path = path;
    return true;
  }
  if (want_directory) s.note(not_a_directory);
  return false;
}

// The entry of directory that matches part (exact first, then the first in byte order) and is
// a directory (want_directory) or a file of the kind wanted.
entry_search find_entry(directory_view& d, const std::string& directory, std::string_view part,
                        bool want_directory, want what, bool wildcards) {
  entry_search s;
  if (consider(d, join(directory, part), want_directory, what, s)) return s;
  std::vector<std::string> names;
  if (const int refused = d.list(directory, names)) {
    // A directory that may be searched but not read (mode 711) still gives up names spelt
    // exactly. The name arrives upper-cased while this system's names are mostly lower case, so
    // that spelling is tried too; any other spelling, and every wildcard, needs the listing.
    if (!wildcards && lower(part) != part &&
        consider(d, join(directory, lower(part)), want_directory, what, s))
      return s;
    s.note(refused);
    return s;
  }
  std::erase_if(names, [&](const std::string& n) {
    return !(wildcards ? wildcard_match(part, n) : same_ignoring_case(part, n));
  });
  std::sort(names.begin(), names.end());
  for (const std::string& n : names)
    if (consider(d, join(directory, n), want_directory, what, s)) return s;
  return s;
}

}  // namespace

bool same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (fold(static_cast<unsigned char>(a[i])) != fold(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

bool has_wildcards(std::string_view part) { return part.find_first_of("*?") != part.npos; }

bool wildcard_match(std::string_view pattern, std::string_view name) {
  std::string_view pattern_name, pattern_extension, file_name, file_extension;
  split_extension(pattern, pattern_name, pattern_extension);
  split_extension(name, file_name, file_extension);
  return match_part(pattern_name, file_name) && match_part(pattern_extension, file_extension);
}

found find(std::string_view given, directory_view& d, want what) {
  std::string name(given);
  while (!name.empty() && name.back() == ' ') name.pop_back();
  if (name.empty() || name.size() >= d.longest_path() || name.find('\0') != name.npos) return {};
  {
    const entry e = d.look(name);
    if (acceptable(e.kind, false, what)) return {name, 0};
  }

  std::vector<std::string_view> parts;
  std::string_view rest = name;
  // An absolute path starts from the root.
  std::string path(d.is_separator(rest.front()) ? 1 : 0, '/');
  while (!rest.empty()) {
    size_t slash = 0;
    while (slash < rest.size() && !d.is_separator(rest[slash])) ++slash;
    const std::string_view part = rest.substr(0, slash);
    if (!part.empty()) parts.push_back(part);
    if (slash == rest.size()) break;
    rest.remove_prefix(slash + 1);
  }
  if (parts.empty() || d.is_separator(name.back())) return {};
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string_view part = parts[i];
    if (part == "." || part == "..") {
      path = join(path, part);
      continue;
    }
    entry_search s = find_entry(d, path, part, true, what, false);
    // Nothing of that name where a directory must be: the directory is missing.
    if (!s.path) return {std::nullopt, s.code == nothing_there ? not_a_directory : s.code};
    path = std::move(*s.path);
  }
  entry_search s = find_entry(d, path, parts.back(), false, what, has_wildcards(parts.back()));
  if (!s.path) return {std::nullopt, s.code};
  return {std::move(s.path), 0};
}

}  // namespace tw::dos_names
