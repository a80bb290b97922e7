#pragma once
// Shared by the updater tests: the committed keys and signed archives, and a picture of a
// folder to show that a refused update changed nothing.
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "tests/support/temp_dir.hpp"

namespace kembry::test {

inline std::filesystem::path updater_fixture(std::string_view name) {
  return std::filesystem::path(KEMBRY_SOURCE_DIR) / "tests/updater/fixtures" / name;
}

inline std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (i + 1 == bytes.size()) {
    unsigned v = (unsigned char)bytes[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// The build setting's form of a key: the Base64 of the public key file.
inline std::string fixture_public_key(std::string_view name) { return base64(read_file(updater_fixture(name))); }

// Every entry below `root` by relative path: file content, "-> target" for links, "/" for
// folders, with the permission bits.
inline std::map<std::string, std::string> folder_picture(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> picture;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    auto status = it->symlink_status();
    auto name = fs::relative(it->path(), root).string();
    auto mode = std::to_string(static_cast<unsigned>(status.permissions()));
    if (fs::is_symlink(status)) {
      picture[name] = "-> " + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(status)) {
      picture[name] = "/ " + mode;
    } else {
      picture[name] = mode + " " + read_file(it->path());
    }
  }
  return picture;
}

}  // namespace kembry::test
