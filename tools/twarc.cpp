// twarc: builds a twreader message archive from its readable description.
//   twarc DESCRIPTION ARCHIVE     ("-" for standard input or output)
#include <fstream>
#include <iostream>
#include <iterator>

#include "archive_builder.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: twarc DESCRIPTION ARCHIVE   (- for standard input or output)\n";
    return 2;
  }
  const std::string in_name = argv[1], out_name = argv[2];
  std::string description;
  if (in_name == "-") {
    description.assign(std::istreambuf_iterator<char>(std::cin), {});
  } else {
    std::ifstream in(in_name, std::ios::binary);
    if (!in) {
      std::cerr << "twarc: cannot read " << in_name << "\n";
      return 1;
    }
    description.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::string archive;
  try {
    archive = twarc::build_archive(description);
  } catch (const twarc::build_error& e) {
    std::cerr << "twarc: " << in_name << ":" << e.line << ": " << e.what() << "\n";
    return 1;
  }
  if (out_name == "-") {
    std::cout.write(archive.data(), static_cast<std::streamsize>(archive.size()));
    return std::cout ? 0 : 1;
  }
  std::ofstream out(out_name, std::ios::binary | std::ios::trunc);
  out.write(archive.data(), static_cast<std::streamsize>(archive.size()));
  out.close();
  if (!out) {
    std::cerr << "twarc: cannot write " << out_name << "\n";
    return 1;
  }
  return 0;
}
