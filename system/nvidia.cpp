/*
 * Runs nvidia-smi and reads its CSV output. run_nvidia_smi turns every kind of failure into
 * nullopt. nvidia_smi_lines and nvidia_smi_fields return views into the caller's text, so that
 * text must outlive them. parse_decimal reads the numeric fields. parse_nvidia_probe reads only
 * the first line of a name,driver query and makes a summary and a major driver version from it.
 */
#include "system/nvidia.hpp"

#include <charconv>
#include <fmt/format.h>
#include <limits>

#include "platform/process.hpp"
#include "platform/utf8.hpp"

namespace kembry::system {

std::optional<std::string> run_nvidia_smi(const NvidiaSmi& tool, std::vector<std::string> args) {
  // Failing to start, timing out and exiting nonzero all give the same nullopt; callers cannot
  // tell these apart.
  auto r = platform::run_process({.program = tool.program, .args = std::move(args), .timeout = tool.timeout});
  if (!r || r->timed_out || !r->status.success()) return std::nullopt;
  return std::move(r->stdout_text);
}

std::vector<std::string_view> nvidia_smi_lines(std::string_view output) {
  std::vector<std::string_view> lines;
  while (!output.empty()) {
    auto nl = output.find('\n');
    auto line = output.substr(0, nl);
    // For example, "a\r\nb" gives "a" and "b".
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // For "a\n", the remainder after the last newline is empty and the loop ends, so only "a" is
    // returned.
    if (nl == std::string_view::npos) break;
    output.remove_prefix(nl + 1);
  }
  return lines;
}

std::vector<std::string_view> nvidia_smi_fields(std::string_view line) {
  std::vector<std::string_view> out;
  for (;;) {
    auto comma = line.find(',');
    // There is always at least one field: "a,,b" gives three with an empty middle one, and an
    // empty line gives one empty field.
    out.push_back(text::trim_unicode(line.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    line.remove_prefix(comma + 1);
  }
  return out;
}

std::optional<double> parse_decimal(std::string_view text) {
  // from_chars takes no leading "+", which a decimal reader accepts.
  bool plus = text.starts_with('+');
  std::string_view body = plus ? text.substr(1) : text;
  // Rejects "+-1", which from_chars would otherwise accept once the plus is dropped.
  if (body.empty() || (plus && body.front() == '-')) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  // The whole text must be consumed, so "12 MiB" fails.
  if (end != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves the value alone; a decimal reader gives infinity, or zero for a tiny value.
    auto e = body.find_first_of("eE");
    // The exponent's sign separates underflow from overflow: "1e-400" gives 0.0 and "-1e400" gives
    // negative infinity.
    bool tiny = e != std::string_view::npos && body.substr(e + 1).starts_with('-');
    bool negative = body.front() == '-';
    double inf = std::numeric_limits<double>::infinity();
    return tiny ? (negative ? -0.0 : 0.0) : (negative ? -inf : inf);
  }
  if (ec != std::errc()) return std::nullopt;
  return v;
}

namespace {

// An unsigned 32-bit decimal with an optional leading "+"; anything else is 0.
std::uint32_t parse_driver_major(std::string_view text) {
  // "+12" gives 12; "", "-1" and "12a" give 0.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return v;
}

}  // namespace

NvidiaGpu parse_nvidia_probe(std::string_view output) {
  if (output.empty()) return {};
  // Only the first line is read, so any further GPUs are ignored.
  auto line = output.substr(0, output.find('\n'));
  if (output.find('\n') != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
  auto comma = line.find(',');
  auto name = text::trim_unicode(line.substr(0, comma));
  std::string_view driver;
  if (comma != std::string_view::npos) {
    auto rest = line.substr(comma + 1);
    // The driver is the second field; anything after another comma is ignored.
    driver = text::trim_unicode(rest.substr(0, rest.find(',')));
  }
  // A missing name or driver gives the default: not detected, empty summary, major 0.
  if (name.empty() || driver.empty()) return {};
  NvidiaGpu gpu;
  gpu.detected = true;
  gpu.summary = fmt::format("{}，驱动版本 {}", name, driver);
  // The major version is the text before the first dot, e.g. "550.54.14" gives 550; with no dot
  // the whole driver text is parsed.
  gpu.driver_major = parse_driver_major(driver.substr(0, driver.find('.')));
  return gpu;
}

NvidiaGpu detect_nvidia_gpus() { return detect_nvidia_gpus(NvidiaSmi{}); }

NvidiaGpu detect_nvidia_gpus(const NvidiaSmi& tool) {
  auto out = run_nvidia_smi(tool, {"--query-gpu=name,driver_version", "--format=csv,noheader"});
  return out ? parse_nvidia_probe(*out) : NvidiaGpu{};
}

}  // namespace kembry::system
