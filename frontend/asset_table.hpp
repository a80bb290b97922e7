#pragma once
// The page's files, stored brotli-compressed in the executable and served by path to both
// shells. Nothing here reads the file system: a path is either in the table or not found.
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace kembry::frontend {

struct EmbeddedAsset {
  std::string_view path;  // absolute: "/index.html"
  const unsigned char* data;
  std::size_t stored_size;
  std::size_t size;  // unpacked bytes
};

class AssetTable {
 public:
  // `entries` sorted by path.
  explicit AssetTable(std::span<const EmbeddedAsset> entries) : entries_(entries) {}
  // The table built into this executable.
  static const AssetTable& embedded();

  // The entry for a request target ("/index.html?kembry-updater=1"), or nullptr.
  const EmbeddedAsset* find(std::string_view target) const;
  std::span<const EmbeddedAsset> entries() const { return entries_; }

 private:
  std::span<const EmbeddedAsset> entries_;
};

// The table key of a request target: query and fragment dropped, "" and "/" are "/index.html".
std::string asset_path_of(std::string_view target);

// By extension; ".js" must be text/javascript or a module script does not run.
std::string_view content_type_for(std::string_view path);

// The unpacked bytes; an error when the stored data does not decode to exactly `size` bytes.
std::expected<std::string, std::string> decode_asset(const EmbeddedAsset& asset);

// The window and tray icon: a PNG built into the executable.
std::span<const unsigned char> embedded_window_icon_png();

}  // namespace kembry::frontend
