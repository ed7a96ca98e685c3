// The committed demo archive is what its description builds, and the fuzzer's crashing inputs
// of the past run cleanly.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "console.h"
#include "fixtures.h"
#include "reader.h"

namespace {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Sample, ArchiveMatchesItsDescription) {
  const std::string built = readertest::archive(read_file(SAMPLES_DIR "/arcm1.txt"));
  EXPECT_EQ(built, read_file(SAMPLES_DIR "/arcm1")) << "rebuild it: twarc samples/arcm1.txt samples/arcm1";
}

TEST(Sample, ReadsToTheEnd) {
  const std::string out = readertest::run_in_process({SAMPLES_DIR "/arcm1"}, "kDYYYYYYYY");
  EXPECT_NE(out.find("Tidewire user"), std::string::npos);
  EXPECT_NE(out.find("(ECHO)"), std::string::npos);
  EXPECT_NE(out.find("ANY USER"), std::string::npos);
  EXPECT_NE(out.find(readertest::thanks()), std::string::npos);
}

// Each file is an input to the fuzz target: a count byte, that many keys, then the archive.
TEST(FuzzRegressions, Replay) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(FUZZ_REGRESSIONS)) {
    if (!entry.is_regular_file() || entry.path().filename().string().front() == '.') continue;
    const std::string data = read_file(entry.path());
    size_t keys = data.empty() ? 0 : static_cast<uint8_t>(data[0]) % 16;
    if (keys + 1 > data.size()) keys = data.empty() ? 0 : data.size() - 1;
    const size_t start = data.empty() ? 0 : 1 + keys;
    std::string key_bytes = data.substr(data.empty() ? 0 : 1, keys) + "KD" + std::string(300, 'Y');
    const int fd = memfd_create("archive", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, data.data() + start, data.size() - start),
              static_cast<ssize_t>(data.size() - start));
    lseek(fd, 0, SEEK_SET);
    std::string output;
    tw::start_in_process_console(tw::console_kind::screen, {"fuzz"}, key_bytes, &output);
    try {
      twreader::run_reader_on(fd);
    } catch (const tw::program_ended&) {
    }
    ++count;
    SCOPED_TRACE(entry.path().string());
  }
  RecordProperty("inputs", count);
}

}  // namespace
