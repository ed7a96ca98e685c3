#include "fixtures.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "archive_builder.h"
#include "console.h"
#include "reader.h"

namespace readertest {

temp_dir::temp_dir() {
  char name[] = "/tmp/twreader-test-XXXXXX";
  if (mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = name;
}

temp_dir::~temp_dir() {
  std::error_code ignored;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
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

std::string archive(std::string_view description) { return twarc::build_archive(description); }

std::string banner() {
  return std::string(20, ' ') + "Tidewire Offline Message Reader v1.1\r\n" + std::string(79, '*') +
         "\r\n";
}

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

}  // namespace readertest
