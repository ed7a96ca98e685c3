// libFuzzer target: the reader on an arbitrary archive, through the in-process console.
// The first input byte gives how many of the following bytes (0-15) are keys; the rest is the
// archive. After those keys come K, D and then enough Y answers to walk through every message.
// Pauses and tones take no time and nothing reaches the terminal. The ordinary test build links
// this entry point too, to replay the inputs kept in tests/reader/fuzz-regressions.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "console.h"
#include "reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t keys_length = size > 0 ? data[0] % 16 : 0;
  if (keys_length + 1 > size) keys_length = size > 0 ? size - 1 : 0;
  const size_t archive_start = size > 0 ? 1 + keys_length : 0;
  std::string keys(reinterpret_cast<const char*>(data) + (size > 0 ? 1 : 0), keys_length);
  keys += "KD";
  keys.append(300, 'Y');

  const int fd = memfd_create("archive", MFD_CLOEXEC);
  if (fd < 0) return 0;
  const uint8_t* archive = data + archive_start;
  size_t left = size - archive_start;
  while (left > 0) {
    const ssize_t n = write(fd, archive, left);
    if (n <= 0) break;
    archive += n;
    left -= static_cast<size_t>(n);
  }
  lseek(fd, 0, SEEK_SET);

  std::string output;
  tw::start_in_process_console(tw::console_kind::screen, {"fuzz"}, keys, &output);
  try {
    twreader::run_reader_on(fd);  // takes the descriptor over and closes it
  } catch (const tw::program_ended&) {
  }
  return 0;
}
