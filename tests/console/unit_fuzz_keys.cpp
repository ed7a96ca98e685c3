// The key decoder's fuzz inputs kept as fixtures (what the fuzzer found, and a few seeds), replayed
// through the fuzz target's own checks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

std::string check_key_decoder(const uint8_t* data, size_t size);

namespace {

TEST(KeyDecoderFuzzInputs, Replay) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(FUZZ_KEYS)) {
    if (!entry.is_regular_file() || entry.path().filename().string().front() == '.') continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string data = ss.str();
    EXPECT_EQ(check_key_decoder(reinterpret_cast<const uint8_t*>(data.data()), data.size()), "")
        << entry.path();
    ++count;
  }
  EXPECT_GT(count, 0) << "no inputs in " FUZZ_KEYS;
}

}  // namespace
