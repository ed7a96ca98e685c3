// libFuzzer target: any bytes, described by twarc decode, build back into the same bytes; the
// JSON of them is made too (it must neither crash nor leave its document unclosed). A mismatch
// aborts, so the fuzzer keeps the input. The test build links this entry point to replay the
// inputs kept in tests/tools/fuzz-regressions.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "archive_builder.h"
#include "archive_reading.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string description = twarc::decode_archive(bytes, "fuzz");
  std::string built;
  try {
    built = twarc::build_archive(description);
  } catch (const twarc::build_error& e) {
    std::fprintf(stderr, "the description does not build: line %d: %s\n%s", e.line, e.what(),
                 description.c_str());
    std::abort();
  }
  if (built != bytes) {
    std::fprintf(stderr, "the description builds other bytes (%zu for %zu):\n%s", built.size(),
                 size, description.c_str());
    std::abort();
  }
  const std::string json = twarc::archive_json(bytes);
  if (json.size() < 2 || json.compare(json.size() - 2, 2, "}\n") != 0) std::abort();
  return 0;
}
