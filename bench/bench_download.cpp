// Download of one large model file from the loopback HTTPS fake: `kembry invoke
// download_model_resource` with an expected SHA-256 (verified while streaming) against
// `curl -o` followed by `sha256sum` on the same server in the same run.
//
//   bench_download [SIZE_MIB]     (default 2048)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/json_text.hpp"
#include "models/sha256.hpp"
#include "tests/support/fake_server.hpp"
#include "tests/support/temp_dir.hpp"

// The parent's environment, copied into each spawned child's environment.
extern char** environ;

using namespace kembry;
namespace fs = std::filesystem;

namespace {

// status stays -1 until the child is waited for, then holds its exit code or 128 plus the signal
// number.
struct Run {
  double seconds = 0;
  long peak_rss_kib = 0;
  int status = -1;
};

// Runs argv with stdout to `out` (or /dev/null), waits, and reads the child's peak RSS.
Run run(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, const std::string& out = "") {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_text;
  // Drops proxy settings and CURL_CA_BUNDLE so both curl and kembry connect straight to the
  // loopback fake and trust only the CA file passed to them.
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
    if (v.starts_with("http_proxy=") || v.starts_with("https_proxy=") || v.starts_with("HTTPS_PROXY=") ||
        v.starts_with("CURL_CA_BUNDLE=")) {
      continue;
    }
    env_text.push_back(v);
  }
  // Extra entries go after the inherited ones.
  for (const auto& e : extra_env) env_text.push_back(e);
  std::vector<char*> env;
  // These pointers point into env_text, which must stay alive until the spawn has returned.
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdout is created or truncated with mode 0644, so each run starts with an empty
  // output file.
  posix_spawn_file_actions_addopen(&actions, 1, out.empty() ? "/dev/null" : out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  Run r;
  // posix_spawnp searches PATH, which is how bare names such as curl and sha256sum are found; if a
  // program cannot be started, the whole benchmark exits with 1.
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data()) != 0) {
    std::fprintf(stderr, "cannot start %s\n", args[0]);
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.peak_rss_kib = usage.ru_maxrss;
  // A child killed by SIGKILL (9) is recorded as 137.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric argument gives 0 and so an empty file.
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2048;
  // MiB to bytes: the default 2048 becomes 2147483648.
  const std::uint64_t size = mib << 20;
  test::TempDir dir;
  test::FakeServer fake;
  // The true flag must match the one passed to fill_pattern below, or the expected digest will not
  // match the served bytes.
  fake.route("/o/r/resolve/main/model.gguf", test::Response{.body = test::Body::pattern(size, true)});
  const std::string url = fake.url("/o/r/resolve/main/model.gguf");

  // The expected digest, from the pattern itself.
  models::Sha256 hasher;
  std::vector<char> block(4 << 20);
  // Hashes in 4 MiB blocks; the last block is cut to what remains, e.g. 2 MiB of a 6 MiB size.
  for (std::uint64_t at = 0; at < size; at += block.size()) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - at));
    // Filling at offset at reproduces exactly the bytes the server sends at that position, so no
    // full copy is held in memory.
    test::fill_pattern(block.data(), at, n, true);
    hasher.update(block.data(), n);
  }
  const std::string digest = hasher.finish_hex();

  const auto curl_file = dir / "curl.gguf";
  auto curl = run({"curl", "-s", "--noproxy", "*", "--cacert", fake.ca_file().string(), "-o", curl_file.string(), url},
                  {});
  auto sum = run({"sha256sum", curl_file.string()}, {}, (dir / "sum.txt").string());
  // sha256sum prints the hex digest first, so a prefix match is enough.
  const bool curl_ok = curl.status == 0 && sum.status == 0 && test::read_file(dir / "sum.txt").starts_with(digest);
  // Removes curl's copy so the disk holds only one large file while kembry downloads.
  fs::remove(curl_file);

  const auto endpoints = dir / "endpoints.json";
  // Kembry reads the fake's CA from this file, which it finds through KEMBRY_ENDPOINTS_FILE.
  test::write_file(endpoints, json{{"extra_ca_file", fake.ca_file().string()}}.dump());
  json args = {{"modelsPath", (dir / "ModelHub").string()},
               {"modelId", "o/r"},
               {"resourceId", "Q4"},
               {"url", url},
               {"filename", "model.gguf"},
               {"resourceType", "main"},
               {"expectedSha256", digest}};
  auto kembry = run({KEMBRY_BINARY, "invoke", "download_model_resource", args.dump()},
                    {"KEMBRY_ENDPOINTS_FILE=" + endpoints.string()}, (dir / "invoke.txt").string());
  const auto out = test::read_file(dir / "invoke.txt");
  // Success needs exit code 0 and a completed status in the reply printed to stdout.
  const bool kembry_ok = kembry.status == 0 && out.find("\"status\":\"completed\"") != std::string::npos;

  // The baseline adds both steps because kembry hashes while it streams and so replaces both.
  const double baseline = curl.seconds + sum.seconds;
  std::printf("download of %llu MiB over loopback HTTPS with SHA-256 verification\n",
              static_cast<unsigned long long>(mib));
  std::printf("  curl -o + sha256sum : %7.2f s (%.2f + %.2f)%s\n", baseline, curl.seconds, sum.seconds,
              curl_ok ? "" : "  FAILED");
  // KiB are turned into whole MiB by integer division.
  std::printf("  kembry invoke       : %7.2f s, peak RSS %ld MiB%s\n", kembry.seconds, kembry.peak_rss_kib / 1024,
              kembry_ok ? "" : "  FAILED");
  std::printf("  ratio kembry / (curl + sha256sum) = %.2f (target <= 0.80); peak RSS target <= 64 MiB\n",
              kembry.seconds / baseline);
  return curl_ok && kembry_ok ? 0 : 1;
}
