/*
 * Makes a uniquely named folder under the system temporary directory and removes it, with its
 * contents, when the TempDir ends; write_file and read_file move whole files as raw bytes.
 */
#include "tests/support/temp_dir.hpp"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kembry::test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kembry-test-XXXXXX").string();
  // mkdtemp overwrites the XXXXXX in place, so tmpl then holds the created path.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace kembry::test
