/*
 * Serves the page files built into the executable. A request target is reduced to a table key,
 * found by binary search in the path-sorted table, given a content type from its extension, and
 * its brotli bytes are unpacked only when asked. The table and the window icon only view arrays
 * linked into the executable; nothing is copied.
 */
#include "frontend/asset_table.hpp"

#include <brotli/decode.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

namespace kembry::frontend {

// Written by the embed_assets generator at build time.
extern const EmbeddedAsset kEmbeddedAssets[];
extern const std::size_t kEmbeddedAssetCount;
extern const unsigned char kWindowIconPng[];
extern const std::size_t kWindowIconPngSize;

const AssetTable& AssetTable::embedded() {
  // A function-local static, so it is built once on the first call, and C++ makes that first build
  // thread-safe.
  static const AssetTable table(std::span<const EmbeddedAsset>(kEmbeddedAssets, kEmbeddedAssetCount));
  return table;
}

std::string asset_path_of(std::string_view target) {
  // The cut is at whichever of the two marks comes first, so "/a.js?x#y" and "/a.js#y?x" both give
  // "/a.js".
  auto end = target.find_first_of("?#");
  if (end != std::string_view::npos) target = target.substr(0, end);
  if (target.empty() || target == "/") return "/index.html";
  return std::string(target);
}

const EmbeddedAsset* AssetTable::find(std::string_view target) const {
  std::string path = asset_path_of(target);
  // Binary search depends on entries_ being sorted by path. In "/a.css", "/app.js", "/index.html",
  // "/b" lands on "/index.html", and the equality test below returns nullptr.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), path,
                             [](const EmbeddedAsset& a, const std::string& p) { return a.path < p; });
  if (it == entries_.end() || it->path != path) return nullptr;
  return &*it;
}

std::string_view content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> types{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
  }};
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  // A dot before the last slash belongs to a folder name, so "/v1.2/readme" has no extension and
  // gets the default.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string ext(path.substr(dot));
  // The extension is compared in lower case, so "/LOGO.PNG" gets image/png.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  for (const auto& [e, type] : types) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

std::expected<std::string, std::string> decode_asset(const EmbeddedAsset& asset) {
  std::string out(asset.size, '\0');
  // This value is both the buffer's capacity on entry and the count of bytes written on return.
  std::size_t decoded = asset.size;
  auto rc = BrotliDecoderDecompress(asset.stored_size, asset.data, &decoded,
                                    reinterpret_cast<std::uint8_t*>(out.data()));
  // Any result other than success, or a success that gives a different length, becomes the error
  // naming the path.
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size) {
    return std::unexpected(fmt::format("cannot unpack the embedded file {}", asset.path));
  }
  return out;
}

std::span<const unsigned char> embedded_window_icon_png() {
  return {kWindowIconPng, kWindowIconPngSize};
}

}  // namespace kembry::frontend
