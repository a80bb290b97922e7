/*
 * Builds one snapshot for the monitor page from two samples taken across a pause. It reads memory,
 * total processor ticks and the process name table, then records ticks and resident memory for
 * processes whose names match the AI keywords. After sleeping for sources.monitor_pause it reads
 * again, and the tick differences give overall busy percent and each process's share. The snapshot
 * keeps at most ten processes by memory, plus RAM figures, nvidia-smi rows and a timestamp. A
 * failed memory, CPU or table read fails the whole snapshot, while vanished processes and
 * nvidia-smi trouble are only dropped.
 */
#include "system/system_monitor.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "platform/sysinfo.hpp"
#include "platform/utf8.hpp"

namespace kembry::system {
namespace {

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

// Matched as substrings of the lower-cased name, so "python3" and "ollama-runner" both match, and
// so does any name that merely contains "jan" or "llama".
constexpr std::array<std::string_view, 12> kAiKeywords = {
    "ollama", "llama",  "lm studio", "lmstudio",        "comfy",            "python",
    "vllm",   "kobold", "text-generation", "stable-diffusion", "sglang", "jan"};

// A missing value becomes JSON null, so the page can tell unknown from zero.
ordered_json number_or_null(const std::optional<double>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

// A float written in its shortest single-precision form (0.1f as 0.1, not 0.10000000149011612).
ordered_json shortest_float(float v) {
  if (!std::isfinite(v)) return nullptr;
  char buf[64];
  // to_chars on a float writes the shortest text that reads back as the same float; parsing that
  // text as a double keeps the short decimal, e.g. 0.1.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  double d = 0;
  std::from_chars(buf, end, d);
  return d;
}

std::uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
  auto epoch = std::chrono::system_clock::time_point{};
  // Times before the epoch are clamped to 0.
  if (t < epoch) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(t - epoch).count());
}

}  // namespace

ordered_json to_json(const SystemMonitorSnapshot& s) {
  ordered_json gpus = ordered_json::array();
  for (const auto& g : s.gpus) {
    ordered_json j;
    j["name"] = g.name;
    j["utilization_percent"] = number_or_null(g.utilization_percent);
    j["memory_used_gb"] = number_or_null(g.memory_used_gb);
    j["memory_total_gb"] = number_or_null(g.memory_total_gb);
    j["temperature_c"] = number_or_null(g.temperature_c);
    j["power_w"] = number_or_null(g.power_w);
    j["power_limit_w"] = number_or_null(g.power_limit_w);
    gpus.push_back(std::move(j));
  }
  ordered_json procs = ordered_json::array();
  for (const auto& p : s.ai_processes) {
    ordered_json j;
    j["pid"] = p.pid;
    j["name"] = p.name;
    j["cpu_usage"] = shortest_float(p.cpu_usage);
    j["memory_gb"] = p.memory_gb;
    procs.push_back(std::move(j));
  }
  ordered_json j;
  j["cpu_usage_percent"] = s.cpu_usage_percent;
  j["ram_used_gb"] = s.ram_used_gb;
  j["ram_total_gb"] = s.ram_total_gb;
  j["ram_usage_percent"] = s.ram_usage_percent;
  j["gpus"] = std::move(gpus);
  j["ai_processes"] = std::move(procs);
  j["gpu_monitor_supported"] = s.gpu_monitor_supported;
  j["timestamp"] = s.timestamp;
  return j;
}

bool is_ai_process_name(std::string_view name) {
  std::string folded(name);
  for (char& c : folded) {
    // Only ASCII letters are folded; other bytes stay as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return std::any_of(kAiKeywords.begin(), kAiKeywords.end(),
                     [&](std::string_view k) { return folded.find(k) != std::string::npos; });
}

std::vector<platform::ProcessName> select_ai_processes(const std::vector<platform::ProcessName>& table) {
  std::vector<platform::ProcessName> out;
  for (const auto& p : table) {
    if (is_ai_process_name(p.name)) out.push_back(p);
  }
  return out;
}

void sort_ai_processes(std::vector<AiProcessUsage>& processes) {
  // Largest memory first; stable, so equal sizes keep table order.
  std::stable_sort(processes.begin(), processes.end(),
                   [](const AiProcessUsage& a, const AiProcessUsage& b) { return a.memory_gb > b.memory_gb; });
}

std::optional<double> parse_smi_number(std::string_view field) {
  auto t = text::trim_unicode(field);
  while (t.ends_with('W')) t.remove_suffix(1);
  t = text::trim_unicode(t);
  // "N/A" markers give an absent value rather than a failure.
  if (t.empty() || t == "N/A" || t == "[N/A]") return std::nullopt;
  return parse_decimal(t);
}

std::optional<GpuUsage> parse_gpu_monitor_row(std::string_view line) {
  auto f = nvidia_smi_fields(line);
  // A row with fewer than seven fields is skipped; a full row with unreadable columns is kept,
  // with those columns left empty.
  if (f.size() < 7) return std::nullopt;
  auto per_1024 = [](std::optional<double> v) { return v ? std::optional<double>(*v / 1024) : std::nullopt; };
  GpuUsage g;
  g.name = std::string(f[0]);
  g.utilization_percent = parse_smi_number(f[1]);
  // Divided by 1024, the same conversion parse_nvidia_smi_line uses for its *_gb fields.
  g.memory_used_gb = per_1024(parse_smi_number(f[2]));
  g.memory_total_gb = per_1024(parse_smi_number(f[3]));
  g.temperature_c = parse_smi_number(f[4]);
  g.power_w = parse_smi_number(f[5]);
  g.power_limit_w = parse_smi_number(f[6]);
  return g;
}

std::expected<SystemMonitorSnapshot, std::string> take_system_monitor(const SystemSources& sources) {
  SystemMonitorSnapshot s;
  const auto& root = sources.root;
  // Resident memory is read in pages; this size turns it into bytes.
  const std::uint64_t page = sources.effective_page_size();
  auto failed = [](const std::string& cause) { return std::unexpected("无法读取系统监控信息：" + cause); };

  auto mem = platform::read_memory_info(root);
  if (!mem) return failed(mem.error());
  auto cpu_before = platform::read_cpu_times(root);
  if (!cpu_before) return failed(cpu_before.error());
  auto table = platform::read_process_names(root);
  if (!table) return failed(table.error());
  struct Tracked {
    platform::ProcessName process;
    platform::ProcessTimes before;
    std::uint64_t resident = 0;
  };
  // Only matching processes are read in full: the table may hold thousands.
  std::vector<Tracked> tracked;
  for (auto& p : select_ai_processes(*table)) {
    auto times = platform::read_process_times(root, p.pid);
    auto resident = platform::read_process_resident_bytes(root, p.pid, page);
    if (!times || !resident) continue;  // ended meanwhile
    tracked.push_back({std::move(p), *times, *resident});
  }

  // Blocks for the whole pause; the two samples are taken on either side of it.
  sources.sleep(sources.monitor_pause);

  auto cpu_after = platform::read_cpu_times(root);
  if (!cpu_after) return failed(cpu_after.error());
  std::uint64_t elapsed = 0;  // all processors' ticks over the pause
  unsigned processors = 0;
  // If the total did not advance, elapsed stays 0, and the CPU usage and every process's cpu_usage
  // keep their defaults.
  if (cpu_after->total > cpu_before->total) {
    elapsed = cpu_after->total - cpu_before->total;
    std::uint64_t idle = cpu_after->idle >= cpu_before->idle ? cpu_after->idle - cpu_before->idle : 0;
    // For example, 400 ticks elapsed with 300 idle gives 25%; the min keeps busy from going below
    // zero.
    float busy = static_cast<float>(elapsed - std::min(idle, elapsed)) / static_cast<float>(elapsed) * 100.0f;
    s.cpu_usage_percent = static_cast<double>(busy);
    // A processor count of 0 is treated as 1.
    processors = cpu_after->processors ? cpu_after->processors : 1;
  }

  std::vector<AiProcessUsage> ai;
  for (auto& t : tracked) {
    auto after = platform::read_process_times(root, t.process.pid);
    // Gone during the pause, or its pid taken by a new process: no longer running.
    if (!after || after->start_time != t.before.start_time) continue;
    AiProcessUsage u;
    u.pid = t.process.pid;
    u.name = text::lossy_utf8(t.process.name);
    if (elapsed > 0) {
      std::uint64_t used = after->cpu_ticks >= t.before.cpu_ticks ? after->cpu_ticks - t.before.cpu_ticks : 0;
      // Percent of one processor, as per-process figures are usually given.
      u.cpu_usage = static_cast<float>(static_cast<double>(used) * processors / static_cast<double>(elapsed) * 100.0);
    }
    u.memory_gb = static_cast<double>(t.resident) / kGiB;
    ai.push_back(std::move(u));
  }
  if (ai.size() >= 2) sort_ai_processes(ai);
  // Sorting first makes these the ten largest by memory.
  if (ai.size() > 10) ai.resize(10);
  s.ai_processes = std::move(ai);

  std::uint64_t used_bytes = mem->total_bytes - mem->available_bytes;
  s.ram_total_gb = static_cast<double>(mem->total_bytes) / kGiB;
  s.ram_used_gb = static_cast<double>(used_bytes) / kGiB;
  s.ram_usage_percent =
      mem->total_bytes == 0 ? 0.0 : std::min(100.0, s.ram_used_gb / s.ram_total_gb * 100.0);

  if (auto out = run_nvidia_smi(sources.nvidia_smi,
                                {"--query-gpu=name,utilization.gpu,memory.used,memory.total,temperature.gpu,power.draw,"
                                 "power.limit",
                                 "--format=csv,noheader,nounits"})) {
    for (auto line : nvidia_smi_lines(*out)) {
      if (auto g = parse_gpu_monitor_row(line)) s.gpus.push_back(std::move(*g));
    }
  }
  // Supported only when at least one row parsed, so an nvidia-smi that runs but prints nothing
  // counts as unsupported.
  s.gpu_monitor_supported = !s.gpus.empty();
  // Seconds since the epoch from sources.now, so the clock can be supplied with the sources.
  s.timestamp = unix_seconds(sources.now());
  return s;
}

}  // namespace kembry::system
