// The committed demo archive is what its description builds, and the fuzzer's kept inputs (the
// crashing ones of the past and a few seeds) run cleanly.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "fixtures.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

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

// Each file is an input of the fuzz target, replayed through its own entry point: a count byte,
// that many keys, then the archive. Each run must end normally (the sanitizer
// build also checks memory and undefined behaviour on the way).
TEST(FuzzRegressions, Replay) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(FUZZ_REGRESSIONS)) {
    if (!entry.is_regular_file() || entry.path().filename().string().front() == '.') continue;
    SCOPED_TRACE(entry.path().string());
    const std::string data = read_file(entry.path());
    EXPECT_NO_THROW(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
    ++count;
  }
  EXPECT_GT(count, 0) << "no inputs in " FUZZ_REGRESSIONS;
  RecordProperty("inputs", count);
}

}  // namespace
