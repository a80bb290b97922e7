#pragma once
// A temporary data root for llama-server starts: an environments root with the fake
// llama-server copied into the official runtime folder (a copy, not a link, so its canonical
// path stays inside the root) and a models root with one downloaded model.
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/json_text.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/temp_dir.hpp"

namespace kembry::test {

inline void install_fake_llama_server(const std::filesystem::path& target) {
  namespace fs = std::filesystem;
  fs::create_directories(target.parent_path());
  fs::copy_file(FAKE_LLAMA_SERVER, target, fs::copy_options::overwrite_existing);
  fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

struct LlamaFixture {
  TempDir dir;
  std::filesystem::path envs = dir / "Environments";
  std::filesystem::path models = dir / "ModelHub";
  std::filesystem::path exe = envs / "llama.cpp" / "runtime" / "llama-server";
  std::filesystem::path model_file = models / "org_m" / "Quantizations" / "model.gguf";
  std::filesystem::path log = models / ".runtime" / "llama-server.log";

  LlamaFixture() {
    install_fake_llama_server(exe);
    write_file(model_file, "GGUF");
  }

  // The page's arguments for a start of the fake on `port` in `mode`.
  json start_args(std::uint16_t port, const std::string& mode = "ready") const {
    return {{"environmentRoot", envs.string()},
            {"serverExecutable", exe.string()},
            {"modelRoot", models.string()},
            {"modelId", "org/m"},
            {"resourceId", "Q4_K_M"},
            {"filename", "model.gguf"},
            {"modelName", "Org M"},
            {"quantizationName", "Q4_K_M"},
            {"extraArgs", {"--fake-mode", mode}},
            {"contextLength", 4096},
            {"gpuLayers", "auto"},
            {"port", port}};
  }
};

}  // namespace kembry::test
