#pragma once
// Where a model resource's file is, how far its partial download got, and removing a resource
// or a whole model.
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "platform/json_text.hpp"
#include "models/download_control.hpp"

namespace kembry::models {

struct ResourceId {
  std::string models_path;
  std::string model_id;
  std::string resource_id;
  std::string filename;
  std::string resource_type;
};

// The path of the resource's file when something is there, else null.
std::expected<ordered_json, std::string> model_resource_status(const ResourceId& r);
// The size of the direct partial file, or null.
std::expected<ordered_json, std::string> model_resource_partial_status(const ResourceId& r);
// Removes the file (never a folder) and then its resource-map entry.
std::expected<void, std::string> delete_model_resource(const ResourceId& r);

// Cancels the downloads that write into the model's folder, deletes the partial file when no
// running download owns it (a running one deletes its own when it sees the cancel).
std::expected<void, std::string> cancel_model_download(DownloadControlState& controls, const ResourceId& r);

struct DeletionWait {
  int checks = 60;
  std::chrono::milliseconds interval{100};
};

// Stops the model's downloads, waits for them to end (those of other processes too, through
// the model lock, see model_lock_path), then removes {root}/{safe id} and
// {root}/Transformers/{safe id}. Folders that are links are unlinked, never followed.
std::expected<void, std::string> delete_custom_model_directory(const std::shared_ptr<DownloadControlState>& controls,
                                                               std::string_view models_path, std::string_view model_id,
                                                               DeletionWait wait = {});

}  // namespace kembry::models
