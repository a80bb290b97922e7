#pragma once
// A temporary data root for Transformers starts: two environments whose venv/bin/python is a
// wrapper that runs Debian's python3 with the stub torch/transformers packages of this folder,
// and a models root with one model folder (config.json and a weight file).
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/json_text.hpp"
#include "runtime/transformers_request.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/temp_dir.hpp"

namespace kembry::test {

struct TransformersFixture {
  TempDir dir;
  std::filesystem::path root = std::filesystem::canonical(dir.path());
  std::filesystem::path envs = root / "Environments";
  std::filesystem::path models = root / "ModelHub";
  std::filesystem::path model = models / "Transformers" / "owner_name-2_5";
  std::filesystem::path log = models / ".runtime" / "transformers-server.log";
  std::filesystem::path script = envs / "transformers" / "runtime" / "server.py";

  TransformersFixture() {
    install_environment("stable");
    install_environment("development");
    write_model(json::object());
  }

  // `extra` goes into the wrapper before it runs Python (a test's way to make it misbehave).
  void install_environment(const std::string& id, const std::string& extra = "",
                           const std::string& engine = "transformers", const std::string& manifest_id = "") const {
    namespace fs = std::filesystem;
    const fs::path instance = envs / "transformers" / "instances" / id;
    const fs::path python = instance / "venv" / "bin" / "python";
    write_file(python, "#!/bin/sh\nunset PYTHONHOME\nexport PYTHONPATH='" + std::string(KEMBRY_SOURCE_DIR) +
                           "/tests/runtime/python_stubs'\n" + extra + "exec /usr/bin/python3 \"$@\"\n");
    fs::permissions(python, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    write_file(instance / "environment.json",
               json{{"engine", engine}, {"id", manifest_id.empty() ? id : manifest_id}}.dump());
  }

  void remove_environment(const std::string& id) const {
    std::filesystem::remove_all(envs / "transformers" / "instances" / id);
  }

  // `fake` is the stub library's switch board (see python_stubs/transformers).
  void write_model(const json& fake) const {
    json config = {{"architectures", {"StubForCausalLM"}}, {"model_type", "stub"}, {"max_position_embeddings", 2048}};
    config["_fake"] = fake;
    write_file(model / "config.json", config.dump());
    // Empty weights: the CPU load's RAM check then passes however little memory the machine has free.
    write_file(model / "model.safetensors", "");
  }

  runtime::TransformersStartRequest request(std::uint16_t port) const {
    return runtime::TransformersStartRequest{.environment_root = envs.string(),
                                             .model_root = models.string(),
                                             .model_id = "owner/name-2.5",
                                             .model_name = "Owner Name",
                                             .environment_id = "auto",
                                             .port = port,
                                             .device = "cpu",
                                             .dtype = "auto",
                                             .max_context = 4096,
                                             .custom_args = {},
                                             .trust_remote_code = false,
                                             .install_missing_dependencies = false};
  }
};

}  // namespace kembry::test
