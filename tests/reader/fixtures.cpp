/*
 * Builds the surroundings the reader's tests run in and the bytes they expect back. temp_dir owns
 * a scratch directory in which the lookup tree is laid out, and as_unprivileged runs a check under
 * a user whom permission bits bind, bringing its result back through a pipe. The text functions
 * join into whole transcripts, to compare with what run_in_process captures. WAV samples become a
 * list of tones by counting zero crossings.
 */
#include "fixtures.h"

#include <grp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "archive_builder.h"
#include "console.h"
#include "reader.h"

namespace readertest {

temp_dir::temp_dir() {
  // mkdtemp overwrites the X's in place, so this must be a writable array, and path_ can take the
  // name only after the call.
  char name[] = "/tmp/twreader-test-XXXXXX";
  if (mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = name;
}

namespace {

// Gives the owner every right on a directory and the directories below it (not following links),
// so that a test that took rights away leaves nothing behind that cannot be removed.
void open_up(const std::filesystem::path& directory) {
  std::error_code ignored;
  // Rights come back before the listing below, since a directory of mode 000 cannot be listed by
  // its owner. This call and is_directory both follow links, so the is_symlink test is what keeps
  // the recursion inside the tree.
  std::filesystem::permissions(directory, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  for (std::filesystem::directory_iterator i(directory, ignored), end; !ignored && i != end;
       i.increment(ignored))
    if (i->is_directory(ignored) && !i->is_symlink(ignored)) open_up(i->path());
}

}  // namespace

temp_dir::~temp_dir() {
  std::error_code ignored;
  open_up(path_);
  std::filesystem::remove_all(path_, ignored);
}

std::optional<std::string> as_unprivileged(const std::function<std::string()>& check) {
  // Without root there is nothing to give up: check runs here and its exceptions reach the caller,
  // whereas in the child they turn into an empty result.
  if (geteuid() != 0) return check();
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  const pid_t child = fork();
  if (child < 0) {
    close(fds[0]);
    close(fds[1]);
    return std::nullopt;
  }
  if (child == 0) {
    close(fds[0]);
    const uid_t nobody = 65534;
    // Groups go first and the user last, because a process that has given up uid 0 may no longer
    // change its groups. Setting the real, effective and saved ids leaves none to return to root
    // with.
    if (setgroups(0, nullptr) != 0 || setresgid(nobody, nobody, nobody) != 0 ||
        setresuid(nobody, nobody, nobody) != 0)
      _exit(3);
    std::string result;
    try {
      result = check();
    } catch (...) {
      // No exception may unwind into the forked copy of the test runner; _exit also skips the exit
      // handlers and stdio buffers inherited from the parent.
      _exit(4);
    }
    for (size_t at = 0; at < result.size();) {
      const ssize_t n = ::write(fds[1], result.data() + at, result.size() - at);
      if (n <= 0) _exit(5);
      at += static_cast<size_t>(n);
    }
    _exit(0);
  }
  // While the parent holds its own copy of the write end, read would never report the end of the
  // data.
  close(fds[1]);
  std::string result;
  char buffer[4096];
  // The pipe is drained before waitpid: a child whose result exceeds the pipe's capacity blocks
  // until someone reads, so waiting first could hang both.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    result.append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return result;
}

std::string temp_dir::write(const std::string& name, std::string_view bytes) const {
  const std::string full = path_ + "/" + name;
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + full);
  return full;
}

std::string temp_dir::make_directory(const std::string& name) const {
  const std::string full = path_ + "/" + name;
  std::filesystem::create_directories(full);
  return full;
}

void make_lookup_tree(const temp_dir& d, std::string_view bytes) {
  auto must = [](bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error("cannot make " + what);
  };
  // mkdtemp creates the directory with mode 0700, which would shut uid 65534 out of the whole
  // tree.
  must(chmod(d.path().c_str(), 0755) == 0, d.path());
  for (const std::string name : {"arcm1", "lk1/arcm1", "lk2/arcm1", "lk2/sub/arcm2"}) {
    const size_t slash = name.rfind('/');
    if (slash != std::string::npos) d.make_directory(name.substr(0, slash));
    must(chmod(d.write(name, bytes).c_str(), 0644) == 0, name);
  }
  must(chmod((d.path() + "/lk2/sub").c_str(), 0755) == 0, "lk2/sub");
  // Rights are taken away only after the files are in place, since without root nothing could be
  // created in lk1 afterwards.
  must(chmod((d.path() + "/lk1").c_str(), 0) == 0, "lk1");
  must(chmod((d.path() + "/lk2").c_str(), 0311) == 0, "lk2");
  must(symlink("LOOP2", (d.path() + "/LOOP1").c_str()) == 0, "LOOP1");
  must(symlink("LOOP1", (d.path() + "/LOOP2").c_str()) == 0, "LOOP2");
  must(symlink("nothing", (d.path() + "/dangling").c_str()) == 0, "dangling");
  d.make_directory("subdir");
}

std::string archive(std::string_view description) { return twarc::build_archive(description); }

std::string banner() {
  return std::string(20, ' ') + "Tidewire Offline Message Reader v1.1\r\n" + std::string(79, '*') +
         "\r\n";
}

// resize cuts as well as pads, so a text longer than 79 bytes loses its tail.
std::string opening_lines(std::string_view first, std::string_view second) {
  std::string a(first), b(second);
  a.resize(79, ' ');
  b.resize(79, ' ');
  return a + "\r\n" + b + "\r\n";
}

std::string press_a_key() { return "\r\n" + std::string(35, ' ') + "Press a Key"; }

std::string thanks() { return "Thanks for using `Twreader'- Tidewire archived message reader!"; }

std::string start_of_run() {
  return banner() + opening_lines("First opening block", "Second opening block") + press_a_key();
}

std::string default_header(int number, std::string_view conference) {
  return "------------------\r\n"
         "Date: 12-22-26 (12:00)" + std::string(10, ' ') + "Number: " + std::to_string(number) +
         "  (" + std::string(conference) + ") Conference\r\n" +
         "  To: ALL" + std::string(22, ' ') + "\r\n" +
         "From: SYSOP" + std::string(20 + 3, ' ') + "\r\n" +
         "Subj: " + std::string(25, ' ') + " Status: PUBLIC MESSAGE\r\n" +
         "\r\n";
}

std::vector<std::string> numbered_lines(int n) {
  if (n < 8) throw std::invalid_argument("numbered_lines needs at least 8 lines");
  std::vector<std::string> lines;
  size_t total = 0;
  for (int i = 1; i <= n; ++i) {
    lines.push_back("Line " + std::string(i < 10 ? "0" : "") + std::to_string(i));
    total += lines.back().size() + 1;
  }
  // Lengthen lines with dots until the text ends exactly at a block's end.
  size_t missing = (128 - total % 128) % 128;
  // Dots are dealt out one per line in turn. Ten lines make 80 bytes with separators and lack 48,
  // so the first eight get five dots and the last two four. Too few lines could never absorb the
  // shortage: one line lacks 120 but has room for 15, and the loop would not end, hence the
  // minimum above.
  for (size_t i = 0; missing > 0; i = (i + 1) % lines.size()) {
    if (lines[i].size() < 22) {
      lines[i] += '.';
      --missing;
    }
  }
  return lines;
}

std::string message_with_lines(const std::vector<std::string>& lines, int number) {
  std::string d = "message\n  number " + std::to_string(number) + "\ntext\n";
  for (const std::string& l : lines) d += l + "\n";
  return d + "end text\n";
}

// from and to count from 1 and are both included; from must be at least 1, while a to past the
// last line is cut to it.
std::string transcript_lines(const std::vector<std::string>& lines, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i <= to && i <= lines.size(); ++i) out += lines[i - 1] + "\r\n";
  return out;
}

std::string run_in_process(const std::vector<std::string>& args, const std::string& keys) {
  std::string output;
  tw::start_in_process_console(tw::console_kind::screen, args, keys, &output);
  try {
    twreader::run_reader();
  } catch (const tw::program_ended&) {
  }
  return output;
}

std::vector<int16_t> read_wav(const std::string& path, int& rate) {
  std::ifstream in(path, std::ios::binary);
  const std::string b((std::istreambuf_iterator<char>(in)), {});
  // A rate of 0 tells the caller that the file was refused. Samples are taken from byte 44 on, so
  // the file must have the plain 44-byte header.
  rate = 0;
  if (b.size() < 44 || b.compare(0, 4, "RIFF") != 0) return {};
  auto le32 = [&b](size_t at) {
    return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 |
           uint32_t(uint8_t(b[at + 2])) << 16 | uint32_t(uint8_t(b[at + 3])) << 24;
  };
  rate = static_cast<int>(le32(24));
  std::vector<int16_t> s((b.size() - 44) / 2);
  for (size_t i = 0; i < s.size(); ++i)
    s[i] = static_cast<int16_t>(uint16_t(uint8_t(b[44 + 2 * i])) | uint16_t(uint8_t(b[45 + 2 * i])) << 8);
  return s;
}

std::vector<tone_run> exit_tones_in_wav(const std::string& path, int& rate, size_t& samples) {
  const std::vector<int16_t> s = read_wav(path, rate);
  samples = s.size();
  if (rate <= 0) return {};
  const size_t window = static_cast<size_t>(rate / 100);
  std::vector<tone_run> runs;
  for (size_t at = 0; at + window <= s.size(); at += window) {
    int crossings = 0;
    for (size_t i = at + 1; i < at + window; ++i)
      if ((s[i - 1] < 0) != (s[i] < 0)) ++crossings;
    // A wave crosses zero twice per cycle, so 18 crossings in 10 ms give 900 Hz. One crossing more
    // or less shifts the result by 50 Hz, which the 10% tolerance absorbs; the three bands do not
    // overlap.
    const double hz = crossings * 100.0 / 2;
    int tone = 0;
    for (int f : {900, 1700, 2300})
      if (std::abs(hz - f) < f * 0.1) tone = f;
    // Windows with no known tone form runs of frequency 0, which keep two bursts of the same tone
    // apart until they are filtered out below.
    if (!runs.empty() && runs.back().frequency == tone)
      ++runs.back().windows;
    else
      runs.push_back({tone, 1});
  }
  std::vector<tone_run> tones;
  for (const tone_run& r : runs)
    if (r.frequency != 0 && r.windows >= 2) tones.push_back(r);
  return tones;
}

}  // namespace readertest
