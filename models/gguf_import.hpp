#pragma once
// Adding a GGUF file that already lies on the computer to a model of the store.
#include <expected>
#include <string>
#include <string_view>

#include "platform/json_text.hpp"
#include "models/file_ops.hpp"

namespace kembry::platform {
class Dialogs;
}

namespace kembry::models {

struct GgufImportRequest {
  std::string model_root;
  std::string model_id;
  std::string resource_id;
  std::string filename;  // required by the command, not used: the file keeps its own name
  std::string resource_type;
  std::string source_path;
  std::string mode;  // "copy" or "move"
};

// {filename, import_mode, path, size_bytes, source_url: null}. A linked source is copied through
// its link (the store never holds a link) and a move then removes only the link. The resource
// map is written before the source goes; any failure until then leaves the source as it was and
// no file in the store.
std::expected<json, std::string> import_gguf_file(const GgufImportRequest& request, FileOps& ops = real_file_ops());

// The chosen paths, or null when the picker was closed without a choice or cannot be shown.
ordered_json select_gguf_files(platform::Dialogs* dialogs);

// "gguf" in any letter case after the last dot, a dot that is not the name's first character.
bool has_gguf_extension(std::string_view file_name);

}  // namespace kembry::models
