// Finding the archive by its upper-cased name, the system errors' codes, block reads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "archive_file.h"
#include "platform/posix/files.h"
#include "fixtures.h"
#include "reader.h"

namespace {

using readertest::temp_dir;
using twreader::find_file;

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

TEST(FindFile, EachPartWithoutRegardToCaseExactFirst) {
  temp_dir d;
  d.make_directory("Msgs/Week 51");
  d.write("Msgs/Week 51/arcm1", "a");
  d.write("Msgs/Week 51/ARCM2", "b");
  d.write("Msgs/Week 51/Arcm2", "c");
  d.make_directory("Msgs/Week 51/arcm3");  // a directory is never the file
  d.write("Msgs/Week 51/ARCM3.DAT", "d");
  const std::string dir = d.path() + "/Msgs/Week 51/";
  EXPECT_EQ(find_file(d.path() + "/MSGS/WEEK 51/ARCM1"), dir + "arcm1");
  EXPECT_EQ(find_file(d.path() + "/MSGS/WEEK 51/ARCM2"), dir + "ARCM2");  // exact match first
  EXPECT_EQ(find_file(d.path() + "/MSGS/WEEK 51/arcm2"), dir + "ARCM2");  // then name order
  EXPECT_EQ(find_file(d.path() + "/MSGS/WEEK 51/ARCM3"), std::nullopt);
  EXPECT_EQ(find_file(d.path() + "/MSGS/WEEK 51/ARCM?"), dir + "ARCM2");  // first in name order
  EXPECT_EQ(find_file(d.path() + "/MSGS/WEEK 51/*.DAT"), dir + "ARCM3.DAT");
  EXPECT_EQ(find_file(d.path() + "/MSGS/WEEK 51/ARCM1   "), dir + "arcm1");  // trailing blanks
  EXPECT_EQ(find_file(d.path() + "/MSGS/WEEK 51/ARCM9"), std::nullopt);
  EXPECT_EQ(find_file(d.path() + "/NONE/ARCM1"), std::nullopt);
  EXPECT_EQ(find_file(d.path() + "/MSGS/WEEK 51/ARCM1/"), std::nullopt);
  EXPECT_EQ(find_file(d.path() + "/MSGS/WEEK 5?/ARCM1"), std::nullopt);  // wildcards: last part only
  EXPECT_EQ(find_file(""), std::nullopt);
  EXPECT_EQ(find_file("   "), std::nullopt);
}

TEST(FindFile, RelativeNamesDotsAndLongPaths) {
  temp_dir d;
  std::string deep = "a-directory-with-a-rather-long-name/and-another-one-below-it/and-a-third";
  d.make_directory(deep);
  d.write(deep + "/arcm1", "x");
  const std::string name = upper(d.path() + "/" + deep + "/../and-a-third/arcm1");
  ASSERT_GT(name.size(), 64u);
  EXPECT_TRUE(twreader::file_exists(name));
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  ASSERT_EQ(chdir(d.path().c_str()), 0);
  EXPECT_EQ(find_file(upper(deep) + "/ARCM1"), deep + "/arcm1");
  EXPECT_EQ(find_file("./" + upper(deep) + "/ARCM1"), "./" + deep + "/arcm1");
  EXPECT_EQ(chdir(here), 0);
  EXPECT_FALSE(twreader::file_exists(std::string(5000, 'A')));
}

// Names that find nothing, and why, as a user whom the permissions hold to: 53 only when no file
// of that name is there, 76 for a directory of the path that is missing or not a directory, the
// system's refusal otherwise. A directory that may be searched but not listed still gives up a
// name spelt as it is or in lower case.
TEST(FindFile, WhyNothingWasFound) {
  temp_dir d;
  readertest::make_lookup_tree(d, "x");
  struct row {
    std::string name, found;  // found: the path below d, or "" for none
    int code;
  };
  const row rows[] = {
      {"ARCM1", "arcm1", 0},
      {"LK2/ARCM1", "lk2/arcm1", 0},           // search but no read permission
      {"lk2/arcm1", "lk2/arcm1", 0},           // spelt exactly
      {"LK2/SUB/ARCM2", "lk2/sub/arcm2", 0},   // a directory part in there
      {"LK2/ARCM?", "", 75},                   // a wildcard needs the listing
      {"LK2/ARCM9", "", 75},                   // so does any other spelling
      {"LK1/ARCM1", "", 75},                   // no search permission
      {"LK1/SUB/ARCM1", "", 75},
      {"ARCM1/X", "", 76},                     // a file where a directory should be
      {"ARCM1/SUB/X", "", 76},
      {"NOSUCHDIR/ARCM1", "", 76},             // a missing directory
      {"NOSUCHDIR/SUB/ARCM1", "", 76},
      {"SUBDIR/NOSUCHDIR/ARCM1", "", 76},
      {"LOOP1", "", 75},                       // links in a loop
      {"LOOP1/X", "", 75},
      {"NOTHERE", "", 53},
      {"DANGLING", "", 53},                    // a link to nothing is no file
      {"SUBDIR", "", 53},                      // a directory is never the file
      {"SUBDIR/NOTHERE", "", 53},
      {"NOTHERE*.*", "", 53},
      {std::string(300, 'A'), "", 53},         // a part longer than the system allows
      {"ARCM1/", "", 53},
  };
  const std::optional<std::string> results = readertest::as_unprivileged([&] {
    std::string out;
    for (const row& r : rows) {
      const twreader::file_search s = twreader::search_file(d.path() + "/" + r.name);
      out += (s.path ? *s.path : "(none)") + " " + std::to_string(s.code) + "\n";
    }
    return out;
  });
  if (!results) GTEST_SKIP() << "could not run as an unprivileged user";
  std::istringstream lines(*results);
  for (const row& r : rows) {
    std::string line;
    std::getline(lines, line);
    const std::string expected = (r.found.empty() ? "(none)" : d.path() + "/" + r.found) + " " +
                                 std::to_string(r.code);
    EXPECT_EQ(line, expected) << r.name;
  }
}

TEST(ErrorCodes, SystemErrorsMapOntoTheReadersCodes) {
  struct row {
    int error;
    bool directory_missing;
    int code;
  };
  const row rows[] = {{ENOENT, true, 76}, {ENOTDIR, false, 76}, {ENOENT, false, 53},
                      {EACCES, false, 75}, {EPERM, false, 75},  {EIO, false, 57},
                      {ENXIO, false, 68},  {ENODEV, false, 68}, {ENOMEDIUM, false, 71},
                      {EMEDIUMTYPE, false, 72}, {EBUSY, false, 70}, {ETXTBSY, false, 70},
                      {ENOMEM, false, 14}, {EISDIR, false, 75}, {ELOOP, false, 75}};
  for (const row& r : rows)
    EXPECT_EQ(tw::files::code_for_errno(r.error, r.directory_missing), r.code) << r.error;
}

TEST(ArchiveFile, ShortReadSetsEndAndZeroFills) {
  temp_dir d;
  const std::string path = d.write("a", std::string(128, 'x') + "yz");
  twreader::archive_file f;
  f.open(path);
  f.read_block();
  EXPECT_FALSE(f.at_end());
  EXPECT_EQ(f.current()[127], 'x');
  f.read_block();
  EXPECT_TRUE(f.at_end());
  EXPECT_EQ(f.current()[0], 'y');
  EXPECT_EQ(f.current()[1], 'z');
  EXPECT_EQ(f.current()[2], 0);
  EXPECT_EQ(f.current()[127], 0);
  f.read_block();  // past the end: zero bytes again
  EXPECT_EQ(f.current()[0], 0);
  EXPECT_TRUE(f.at_end());
}

// The read(2) calls this process has made so far (syscr in /proc/self/io), or -1.
long reads_so_far() {
  std::ifstream in("/proc/self/io");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("syscr:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// A message whose block count reaches past the end reads up to 254 blocks there: zero bytes, with
// no system call for each.
TEST(ArchiveFile, BlocksPastTheEndAskTheSystemNoMore) {
  temp_dir d;
  twreader::archive_file f;
  f.open(d.write("a", std::string(130, 'x')));
  f.read_block();
  f.read_block();
  ASSERT_TRUE(f.at_end());
  const long before = reads_so_far();
  if (before < 0) GTEST_SKIP() << "no /proc/self/io";
  for (int i = 0; i < 254; ++i) {
    f.read_block();
    ASSERT_TRUE(f.at_end());
    ASSERT_TRUE(std::all_of(f.current().begin(), f.current().end(), [](uint8_t b) { return b == 0; }));
  }
  EXPECT_LT(reads_so_far() - before, 10);  // the look at /proc/self/io itself reads
}

// The file is read ahead in pieces; the blocks must still be the file's bytes in order, from a
// file longer than a piece and from a pipe whose reads come back short.
TEST(ArchiveFile, BlocksInOrderFromFilesAndPipes) {
  std::string bytes;
  for (int i = 0; bytes.size() < 40000; ++i) bytes += std::to_string(i) + ",";
  bytes.resize(40000);  // 312 whole blocks and 64 bytes
  auto check = [&bytes](twreader::archive_file& f, const char* what) {
    for (size_t at = 0; at < bytes.size(); at += 128) {
      f.read_block();
      const size_t n = std::min<size_t>(128, bytes.size() - at);
      ASSERT_EQ(std::string(reinterpret_cast<const char*>(f.current().data()), n), bytes.substr(at, n))
          << what << ", block at " << at;
      ASSERT_EQ(f.at_end(), n < 128) << what << ", block at " << at;
      for (size_t k = n; k < 128; ++k) ASSERT_EQ(f.current()[k], 0) << what;
    }
    f.read_block();
    EXPECT_TRUE(f.at_end()) << what;
    EXPECT_EQ(f.current()[0], 0) << what;
  };
  temp_dir d;
  twreader::archive_file from_file;
  from_file.open(d.write("a", bytes));
  check(from_file, "file");

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::thread writer([&bytes, fd = fds[1]] {
    for (size_t at = 0; at < bytes.size(); at += 77)
      if (write(fd, bytes.data() + at, std::min<size_t>(77, bytes.size() - at)) <= 0) break;
    close(fd);
  });
  twreader::archive_file from_pipe;
  from_pipe.adopt(fds[0]);
  check(from_pipe, "pipe");
  writer.join();
}

TEST(ArchiveFile, OpenFailuresCarryTheirCodes) {
  temp_dir d;
  twreader::archive_file f;
  auto code_of = [&f](const std::string& path) {
    try {
      f.open(path);
    } catch (const twreader::reader_failure& e) {
      return e.code;
    }
    return 0;
  };
  EXPECT_EQ(code_of(d.path() + "/gone/arcm1"), 76);
  EXPECT_EQ(code_of(d.path() + "/arcm1"), 53);
  const std::string locked = d.write("locked", "x");
  chmod(locked.c_str(), 0);
  if (geteuid() != 0) {
    EXPECT_EQ(code_of(locked), 75);  // root reads it anyway
  }
  // The open never writes: a file that can only be read opens.
  const std::string read_only = d.write("read-only", "x");
  chmod(read_only.c_str(), 0444);
  EXPECT_EQ(code_of(read_only), 0);
}

TEST(ArchiveFile, ReadErrorsCarryTheirCodes) {
  temp_dir d;
  twreader::archive_file f;
  f.adopt(open(d.path().c_str(), O_RDONLY | O_DIRECTORY));  // reading a directory: EISDIR
  try {
    f.read_block();
    ADD_FAILURE() << "no failure";
  } catch (const twreader::reader_failure& e) {
    EXPECT_EQ(e.code, 75);
  }
}

}  // namespace
