// Extraction of a llama.cpp-like tar.gz (many shared objects, .so link chains) against
// `bsdtar -xf` on the same archive in the same run, and the progress event rate of the
// custom import's 150 ms throttle. Size: KEMBRY_BENCH_ARCHIVE_MB (default 300).
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "engines/archive.hpp"
#include "platform/process.hpp"

namespace fs = std::filesystem;
using namespace kembry;
using Clock = std::chrono::steady_clock;

namespace {

// Half random, half repeated text, compressing roughly like real shared objects.
void write_blob(const fs::path& path, std::size_t size, std::mt19937_64& rng) {
  std::ofstream out(path, std::ios::binary);
  std::string chunk(1 << 16, '\0');
  for (std::size_t done = 0; done < size; done += chunk.size()) {
    for (std::size_t i = 0; i < chunk.size(); i += 8) {
      // Alternates 8-byte words: even word indices take random values and odd ones a fixed
      // constant, so half of each chunk compresses well.
      std::uint64_t v = (i / 8) % 2 ? 0x6c6c616d612e6370ull : rng();
      std::memcpy(chunk.data() + i, &v, 8);
    }
    // Cuts the last chunk to the bytes still owed, so the file has exactly size bytes.
    out.write(chunk.data(), static_cast<std::streamsize>(std::min(chunk.size(), size - done)));
  }
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main() {
  std::size_t archive_mb = 300;
  // A non-numeric value gives 0.
  if (const char* v = std::getenv("KEMBRY_BENCH_ARCHIVE_MB")) archive_mb = std::strtoul(v, nullptr, 10);
  std::string tmpl = (fs::temp_directory_path() / "kembry-bench-extract-XXXXXX").string();
  // mkdtemp rewrites the XXXXXX in place, so tmpl then holds the real directory name.
  if (!mkdtemp(tmpl.data())) return 1;
  fs::path work(tmpl);
  fs::path tree = work / "tree" / "build" / "bin";
  fs::create_directories(tree);

  // The blobs compress about 2.7:1; spread over ~120 libraries with link chains.
  std::mt19937_64 rng(42);
  // Uncompressed total from the target archive size, e.g. 300 gives 810 MiB; the integer division
  // happens before the MiB multiply.
  std::size_t total = archive_mb * 27 / 10 * 1024 * 1024;
  const int libraries = 120;
  for (int i = 0; i < libraries; ++i) {
    std::string real = "libggml-part" + std::to_string(i) + ".so.0.9." + std::to_string(i);
    // Every fourth library gets a full share and the rest half, plus 4096 bytes; at 300 that is
    // 7077888 + 4096 or 3538944 + 4096 bytes.
    std::size_t size = total / libraries / (i % 4 == 0 ? 1 : 2) + 4096;
    write_blob(tree / real, size, rng);
    // Relative link chains .so to .so.0 to the real file, the layout the extractor must reproduce.
    fs::create_symlink(real, tree / ("libggml-part" + std::to_string(i) + ".so.0"));
    fs::create_symlink("libggml-part" + std::to_string(i) + ".so.0", tree / ("libggml-part" + std::to_string(i) + ".so"));
  }
  write_blob(tree / "llama-server", 8 << 20, rng);
  // Gives the archive one executable file whose mode bit the extraction must keep.
  fs::permissions(tree / "llama-server", fs::perms::owner_exec, fs::perm_options::add);

  fs::path archive = work / "llama-bench-bin-ubuntu-x64.tar.gz";
  auto made = platform::run_process({.program = "bsdtar", .args = {"-czf", archive.string(), "-C", (work / "tree").string(), "."}});
  if (!made || !made->status.success()) {
    std::fprintf(stderr, "bench_extract: bsdtar is needed to build the archive\n");
    return 1;
  }
  // Only the archive is kept; the source tree is not needed again.
  fs::remove_all(work / "tree");
  std::printf("archive: %.1f MiB\n", static_cast<double>(fs::file_size(archive)) / (1024.0 * 1024.0));

  double best_bsdtar = 1e9, best_ours = 1e9;
  std::uint64_t events = 0;
  double events_seconds = 0;
  // Three rounds, keeping each tool's best time to damp noise.
  for (int round = 0; round < 3; ++round) {
    fs::path a = work / "bsdtar-out", b = work / "kembry-out";
    // Fresh empty targets each round, so neither tool overwrites earlier output.
    fs::remove_all(a);
    fs::remove_all(b);
    fs::create_directories(a);
    fs::create_directories(b);

    auto start = Clock::now();
    auto r = platform::run_process({.program = "bsdtar", .args = {"-xf", archive.string(), "-C", a.string()}});
    if (!r || !r->status.success()) return 1;
    best_bsdtar = std::min(best_bsdtar, seconds_since(start));

    std::uint64_t sent = 0;
    auto last = Clock::now();
    engines::ExtractOptions options;
    // Counts at most one event per 150 ms, as the import's throttle does, so the rate cannot go
    // much above about 6.7 per second.
    options.on_bytes = [&](std::uint64_t) {
      auto now = Clock::now();
      if (now - last >= std::chrono::milliseconds(150)) {
        last = now;
        ++sent;
      }
    };
    start = Clock::now();
    auto ours = engines::extract_archive(archive, b, options);
    double took = seconds_since(start);
    if (!ours) {
      std::fprintf(stderr, "bench_extract: %s\n", ours.error().c_str());
      return 1;
    }
    best_ours = std::min(best_ours, took);
    events += sent;
    // The rate divides events by the total time of all rounds, not the best one.
    events_seconds += took;
  }
  fs::remove_all(work);

  double ratio = best_ours / best_bsdtar;
  double rate = events_seconds > 0 ? static_cast<double>(events) / events_seconds : 0;
  std::printf("extract tar.gz: kembry %.2f s, bsdtar -xf %.2f s, ratio %.2fx (target <= 1.10x)\n", best_ours,
              best_bsdtar, ratio);
  std::printf("progress events: %.1f per second (target <= 10)\n", rate);
  // Going over target only prints a warning; the exit code stays 0.
  if (ratio > 1.10 || rate > 10) std::printf("bench_extract: OVER TARGET\n");
  return 0;
}
