// twarc: the archive tool. Builds a twreader message archive from its readable description,
// describes any file in that language (losslessly), and gives an archive as JSON.
//   twarc build DESCRIPTION ARCHIVE      (also: twarc DESCRIPTION ARCHIVE)
//   twarc decode ARCHIVE DESCRIPTION
//   twarc json ARCHIVE OUT
// "-" is standard input or output.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "archive_builder.h"
#include "archive_reading.h"

// Windows has no O_CLOEXEC: its handles are not inherited unless asked for. The files twarc
// opens are binary there (the Windows build links binmode.o); standard input and output are
// made binary in main.
#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#endif

namespace {

constexpr std::string_view usage_text =
    "Usage: twarc build DESCRIPTION ARCHIVE   build an archive from its description\n"
    "       twarc decode ARCHIVE DESCRIPTION  describe any file; building the description\n"
    "                                         gives back the same bytes\n"
    "       twarc json ARCHIVE OUT            the archive's openings and messages as JSON\n"
    "       twarc DESCRIPTION ARCHIVE         the same as build\n"
    "       twarc --help                      this text\n"
    "\"-\" stands for standard input or standard output. See twarc(1).\n";

std::string shown_name(const std::string& name, bool input) {
  if (name != "-") return name;
  return input ? "standard input" : "standard output";
}

void fail(const std::string& name, bool input, const std::string& reason) {
  std::fprintf(stderr, "twarc: %s: %s\n", shown_name(name, input).c_str(), reason.c_str());
}

// Which file an open descriptor is: the output must not be the input, which opening it for
// writing would empty before a byte of the result is written.
struct file_identity {
  unsigned long long volume = 0, index = 0;
  bool operator==(const file_identity&) const = default;
};

std::optional<file_identity> identity_of(int fd) {
#ifdef _WIN32
  // The C library's st_ino is always 0 here: the file's index comes from its handle.
  BY_HANDLE_FILE_INFORMATION info;
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE || GetFileType(handle) != FILE_TYPE_DISK ||
      !GetFileInformationByHandle(handle, &info))
    return std::nullopt;
  return file_identity{info.dwVolumeSerialNumber,
                       (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
#else
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return file_identity{static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino)};
#endif
}

// The regular file the input was read from, if it was one.
std::optional<file_identity> input_identity;

// The whole of a file or of standard input; nothing (and a message) when it cannot be read.
std::optional<std::string> read_all(const std::string& name) {
  int fd = 0;
  if (name != "-") {
    fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      fail(name, true, std::string("cannot open: ") + std::strerror(errno));
      return std::nullopt;
    }
  }
  std::string data;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(name, true, std::string("cannot read: ") + std::strerror(errno));
      if (fd != 0) close(fd);
      return std::nullopt;
    }
    data.append(buffer, static_cast<size_t>(n));
  }
  input_identity = identity_of(fd);
  if (fd != 0) close(fd);
  return data;
}

// Writes the bytes to a file (created or emptied) or to standard output.
bool write_all(const std::string& name, std::string_view bytes) {
  int fd = 1;
  if (name == "-" && input_identity && identity_of(1) == input_identity) {
    fail(name, false, "is the input file; name another file for the output");
    return false;
  }
  if (name != "-") {
    // Opened without emptying it first, so that a name for the input file itself (the same
    // name, a link to it) is found out while the file still holds what was read.
    fd = open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
      fail(name, false, std::string("cannot create: ") + std::strerror(errno));
      return false;
    }
    const std::optional<file_identity> output = identity_of(fd);
    if (input_identity && output == input_identity) {
      fail(name, false, "is the input file; name another file for the output");
      close(fd);
      return false;
    }
    if (ftruncate(fd, 0) != 0 && output) {
      fail(name, false, std::string("cannot empty: ") + std::strerror(errno));
      close(fd);
      return false;
    }
  }
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(name, false, std::string("cannot write: ") + std::strerror(errno));
      if (fd != 1) close(fd);
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (fd != 1 && close(fd) != 0) {
    fail(name, false, std::string("cannot write: ") + std::strerror(errno));
    return false;
  }
  return true;
}

// A message as it may go to a terminal: a control byte, a byte that is not part of UTF-8 and a
// character of the C1 controls (U+0080-U+009F) are written as \xHH, so that what a description
// holds cannot move the cursor or set the terminal's modes.
std::string printable(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<uint8_t>(text[i]);
    size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead < 0xE0 ? 2 : lead >= 0xE0 && lead < 0xF0 ? 3
                  : lead >= 0xF0 && lead < 0xF5 ? 4 : 0;
    char32_t c = length <= 1 ? lead : lead & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
      const auto b = i + k < text.size() ? static_cast<uint8_t>(text[i + k]) : 0;
      if ((b & 0xC0) != 0x80) {
        length = 0;
        break;
      }
      c = (c << 6) | (b & 0x3F);
    }
    const bool overlong = (length == 3 && c < 0x800) || (length == 4 && (c < 0x10000 || c > 0x10FFFF));
    const bool surrogate = c >= 0xD800 && c <= 0xDFFF;
    if (length == 0 || c < 0x20 || (c >= 0x7F && c < 0xA0) || overlong || surrogate) {
      static constexpr char digits[] = "0123456789ABCDEF";
      out += "\\x";
      out += digits[lead >> 4];
      out += digits[lead & 15];
      ++i;
      continue;
    }
    out.append(text.substr(i, length));
    i += length;
  }
  return out;
}

int build(const std::string& in, const std::string& out) {
  const std::optional<std::string> description = read_all(in);
  if (!description) return 1;
  std::string archive;
  try {
    archive = twarc::build_archive(*description);
  } catch (const twarc::build_error& e) {
    std::fprintf(stderr, "twarc: %s:%d: %s\n", shown_name(in, true).c_str(), e.line,
                 printable(e.what()).c_str());
    return 1;
  }
  return write_all(out, archive) ? 0 : 1;
}

int decode(const std::string& in, const std::string& out) {
  const std::optional<std::string> bytes = read_all(in);
  if (!bytes) return 1;
  return write_all(out, twarc::decode_archive(*bytes, shown_name(in, true))) ? 0 : 1;
}

int json(const std::string& in, const std::string& out) {
  const std::optional<std::string> bytes = read_all(in);
  if (!bytes) return 1;
  return write_all(out, twarc::archive_json(*bytes)) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // Archives and descriptions pass as they are: no CR added before LF, no Ctrl-Z end.
  _setmode(0, _O_BINARY);
  _setmode(1, _O_BINARY);
#endif
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    return write_all("-", usage_text) ? 0 : 1;
  }
  const auto is_verb = [](std::string_view word) {
    return word == "build" || word == "decode" || word == "json";
  };
  if (argc == 3 && is_verb(argv[1])) {
    std::fprintf(stderr, "twarc: %s needs two file names\n", argv[1]);
  } else if (argc == 3) {
    return build(argv[1], argv[2]);
  }
  if (argc == 4) {
    const std::string_view verb = argv[1];
    if (verb == "build") return build(argv[2], argv[3]);
    if (verb == "decode") return decode(argv[2], argv[3]);
    if (verb == "json") return json(argv[2], argv[3]);
    std::fprintf(stderr, "twarc: unknown verb \"%s\"\n", argv[1]);
  }
  std::fwrite(usage_text.data(), 1, usage_text.size(), stderr);
  return 2;
}
