#pragma once
// Transformers model folders: importing a whole folder tree, and the model manifest.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_text.hpp"
#include "models/file_ops.hpp"
#include "models/repository_files.hpp"

namespace kembry::models {

// {files: RepositoryFile[] (status "done", url "", sha256 null, local_path), total_size_bytes}.
// The copy fills Transformers/.{safe id}.kembry-tmp-{pid}-{n} and takes the model's name when
// complete. A move of a chosen folder that is a link removes only the link.
std::expected<json, std::string> import_transformers_folder(std::string_view models_path, std::string_view model_id,
                                                            std::string_view source_path, std::string_view mode,
                                                            FileOps& ops = real_file_ops());

// Copies every file below `folder` into `target_root`, skipping ".git", ".kembry", links and
// anything that is neither a file nor a folder. `final_root` is where the files will live
// once the copy is in place (their `local_path`).
std::expected<void, std::string> copy_model_folder(const std::filesystem::path& source_root,
                                                   const std::filesystem::path& folder,
                                                   const std::filesystem::path& target_root,
                                                   const std::filesystem::path& final_root,
                                                   std::vector<RepositoryFile>& records, FileOps& ops);

// Writes Transformers/{safe id}/.kembry/manifest.json; replies its path. An object replacing an
// object keeps the old members it does not carry (such as "source"), and the old "completed_at"
// while the set of paths of files with status "done" is the same. A result equal to the file
// leaves it unwritten.
std::expected<std::string, std::string> save_transformers_manifest(std::string_view models_path,
                                                                   std::string_view model_id, const json& manifest,
                                                                   FileOps& ops = real_file_ops());

}  // namespace kembry::models
