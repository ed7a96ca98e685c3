// The DOS-style name search against a file system made up in memory: which name is chosen, and
// the error number when none is.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "core/dos_names.h"

namespace {

using tw::dos_names::entry;
using tw::dos_names::want;

// Paths and what they are; a directory lists the entries directly below it. A directory in
// `unlisted` may be searched but not listed (mode 711); a path in `refused` gives that error.
struct made_up : tw::dos_names::directory_view {
  std::map<std::string, entry::kind_t> entries;
  std::map<std::string, int> unlisted, refused;
  std::vector<std::string> asked;  // every look, in order

  entry look(const std::string& path) override {
    asked.push_back(path);
    if (auto r = refused.find(path); r != refused.end()) return {entry::refused, r->second};
    auto e = entries.find(path);
    if (e == entries.end()) return {};
    return {e->second, 0};
  }
  int list(const std::string& directory, std::vector<std::string>& names) override {
    if (auto u = unlisted.find(directory); u != unlisted.end()) return u->second;
    const std::string prefix = directory.empty() ? "" : directory + "/";
    for (const auto& [path, kind] : entries) {
      if (path.compare(0, prefix.size(), prefix) != 0) continue;
      const std::string rest = path.substr(prefix.size());
      if (!rest.empty() && rest.find('/') == rest.npos) names.push_back(rest);
    }
    std::reverse(names.begin(), names.end());  // no order promised: the search sorts
    return 0;
  }
  std::size_t longest_path() const override { return 64; }
};

TEST(WildcardMatch, DosRulesForNameAndExtension) {
  struct row {
    std::string_view pattern, name;
    bool match;
  };
  const row rows[] = {
      {"ARCM?", "arcm1", true},      {"ARCM?", "arcm", true},     {"ARCM?", "arcm12", false},
      {"A?C", "abc", true},          {"A?C", "ac", false},        {"ARCM*", "arcm1", true},
      {"ARCM*", "arcm1.dat", false}, {"ARCM*.*", "arcm1.dat", true}, {"*.*", "anything", true},
      {"*", "readme.txt", false},    {"*.DAT", "x.dat", true},    {"*.DAT", "x.datx", false},
      {"A*Z", "abc", true},  // what follows * in its part is ignored
      {"*.D?T", "m.dat", true},      {"???", "ab", true},         {"???", "abcd", false},
      {"M?.GZ", "m1.tar.gz", false},  // the extension is what follows the last dot only
      {"M*.GZ", "m1.tar.gz", true},
      {"\xe9", "\xc9", false},  // only a-z fold
  };
  for (const row& r : rows)
    EXPECT_EQ(tw::dos_names::wildcard_match(r.pattern, r.name), r.match)
        << r.pattern << " " << r.name;
}

TEST(DosNames, ChoosesExactThenFirstInByteOrder) {
  made_up fs;
  fs.entries = {{"msgs", entry::directory},          {"MSGS", entry::regular_file},
                {"msgs/arcm1", entry::regular_file}, {"msgs/ARCM2", entry::regular_file},
                {"msgs/arcm2", entry::regular_file}, {"msgs/Arcm3", entry::directory},
                {"msgs/arcm3", entry::regular_file}, {"msgs/fifo", entry::other_file},
                {"twirtext", entry::directory},      {"TWIRTEXT", entry::other_file},
                {"TwirText", entry::regular_file},   {"twirTEXT", entry::regular_file}};
  fs.unlisted = {{"locked", 75}};
  fs.entries["locked"] = entry::directory;
  fs.entries["locked/arcm1"] = entry::regular_file;
  struct row {
    std::string name;
    want what;
    std::string path;  // "" for none
    int code;
  };
  const row rows[] = {
      {"MSGS/ARCM1", want::any_file, "msgs/arcm1", 0},    // a file MSGS is no directory
      {"MSGS/ARCM2", want::any_file, "msgs/ARCM2", 0},    // exact first
      {"msgs/Arcm2", want::any_file, "msgs/ARCM2", 0},    // then byte order: "A" < "a"
      {"MSGS/ARCM?", want::any_file, "msgs/ARCM2", 0},    // wildcards: first in byte order
      {"MSGS/ARCM3", want::any_file, "msgs/arcm3", 0},    // a directory never matches the last part
      {"MSGS/FIFO", want::any_file, "msgs/fifo", 0},
      {"MSGS/FIFO", want::regular_file, "", 53},
      {"twirtext", want::regular_file, "TwirText", 0},    // the editor's file: regular files only
      {"twirtext", want::any_file, "TWIRTEXT", 0},
      {"MSGS/ARCM1   ", want::any_file, "msgs/arcm1", 0}, // trailing blanks dropped
      {"MSGS/NONE", want::any_file, "", 53},
      {"NONE/ARCM1", want::any_file, "", 76},              // a missing directory
      {"MSGS/ARCM1/X", want::any_file, "", 76},            // a file where a directory should be
      {"LOCKED/ARCM1", want::any_file, "locked/arcm1", 0}, // unlisted: lower case still found
      {"LOCKED/ARCM?", want::any_file, "", 75},            // a wildcard needs the listing
      {"MSGS/", want::any_file, "", 53},
      {"", want::any_file, "", 53},
      {std::string(64, 'A'), want::any_file, "", 53},      // longer than the system allows
  };
  for (const row& r : rows) {
    const tw::dos_names::found f = tw::dos_names::find(r.name, fs, r.what);
    EXPECT_EQ(f.path.value_or(""), r.path) << r.name;
    EXPECT_EQ(f.code, r.code) << r.name;
  }
}

// A system whose paths take "\\" between their parts as well (Windows) finds the same names.
TEST(DosNames, BackslashesWhereTheSystemTakesThem) {
  struct both_separators : made_up {
    bool is_separator(char c) const override { return c == '/' || c == '\\'; }
  } fs;
  fs.entries = {{"msgs", entry::directory}, {"msgs/arcm1", entry::regular_file}};
  EXPECT_EQ(tw::dos_names::find("MSGS\\ARCM1", fs).path.value_or(""), "msgs/arcm1");
  EXPECT_EQ(tw::dos_names::find("MSGS\\", fs).code, 53);
  made_up slashes_only;
  slashes_only.entries = fs.entries;
  EXPECT_EQ(tw::dos_names::find("MSGS\\ARCM1", slashes_only).code, 53);
}

TEST(DosNames, ARefusalOutweighsNotADirectoryWhichOutweighsNothing) {
  made_up fs;
  fs.entries = {{"a", entry::regular_file}, {"A", entry::directory}};
  fs.refused = {{"B", 75}};
  // "A" is a directory but the file "a" sorts after it: the directory part is found.
  EXPECT_EQ(tw::dos_names::find("a/x", fs).code, 53);
  fs.entries.erase("A");
  EXPECT_EQ(tw::dos_names::find("a/x", fs).code, 76);
  EXPECT_EQ(tw::dos_names::find("B/x", fs).code, 75);  // the refusal of the exact name is kept
}

}  // namespace
