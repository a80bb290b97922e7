/*
 * Finds an AMD graphics adapter by walking the PCI devices listed in sysfs and keeping display
 * controllers of vendor 0x1002. Each kept device is named by a caller-supplied namer, or by its
 * raw device id when the namer gives nothing. Small helpers trim sysfs text files, parse their
 * 0x-prefixed hex, and split `lspci -mm` output into quoted fields; lspci_name is one namer a
 * caller can pass in. The collected names go through first_amd_line, so the result is the first
 * matching name in sorted slot order.
 */
#include "engines/gpu_facts.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "platform/json_text.hpp"
#include "engines/platform_rules.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"

namespace kembry::engines {
namespace {

namespace fs = std::filesystem;

std::string read_small(const fs::path& p) {
  auto bytes = read_file_bytes(p);
  // A missing or unreadable file gives an empty string, which hex_value rejects, so that device is
  // skipped rather than failing the whole probe.
  return bytes ? std::string(text::trim_unicode(*bytes)) : std::string();
}

// "0x030000" → 0x030000; anything else → nullopt.
std::optional<unsigned long> hex_value(const std::string& s) {
  // The size check rejects a bare "0x", which would otherwise hand stoul an empty string and make
  // it throw.
  if (!s.starts_with("0x") || s.size() < 3) return std::nullopt;
  try {
    std::size_t used = 0;
    unsigned long v = std::stoul(s.substr(2), &used, 16);
    // stoul stops at the first character that is not a hex digit, so comparing the consumed length
    // rejects trailing text: "0x0300zz" gives nullopt.
    if (used != s.size() - 2) return std::nullopt;
    return v;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The quoted fields of one `lspci -mm` line: slot, class, vendor, device, ...
std::vector<std::string> quoted_fields(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    // Each pass takes the text between the next pair of quotes and resumes after the closing one;
    // an opening quote with no partner ends the scan and drops that fragment.
    auto open = line.find('"', i);
    if (open == std::string_view::npos) break;
    auto close = line.find('"', open + 1);
    if (close == std::string_view::npos) break;
    out.emplace_back(line.substr(open + 1, close - open - 1));
    i = close + 1;
  }
  return out;
}

}  // namespace

std::optional<std::string> first_amd_line(const std::vector<std::string>& lines) {
  for (const auto& raw : lines) {
    std::string line(text::trim_unicode(raw));
    if (line.empty()) continue;
    std::string lower = ascii_lower(line);
    // The line is lowercased first, so matching ignores case; the trailing space in "ati " keeps
    // words such as "corporation" from matching.
    if (contains(lower, "amd") || contains(lower, "radeon") || contains(lower, "advanced micro devices") ||
        contains(lower, "ati ")) {
      return line;
    }
  }
  return std::nullopt;
}

std::optional<std::string> probe_amd_gpu(const fs::path& sysfs_root, const PciNamer& describe) {
  std::error_code ec;
  std::vector<fs::path> devices;
  // A missing or unreadable devices folder, or an error midway, ends the listing with what was
  // gathered, so the probe reports no GPU instead of an error.
  for (fs::directory_iterator it(sysfs_root / "bus" / "pci" / "devices", ec), end; !ec && it != end;
       it.increment(ec)) {
    devices.push_back(it->path());
  }
  // Directory order is unspecified, so sorting by path makes the same GPU come first on every run.
  std::sort(devices.begin(), devices.end());
  std::vector<std::string> lines;
  for (const auto& dev : devices) {
    auto cls = hex_value(read_small(dev / "class"));
    auto vendor = hex_value(read_small(dev / "vendor"));
    // Shifting by 16 keeps the base-class byte of the 24-bit class code: 0x030000 and 0x030200
    // both give 0x03, so every display subclass passes.
    if (!cls || !vendor || (*cls >> 16) != 0x03 || *vendor != 0x1002) continue;
    std::string slot = dev.filename().string();
    // With no namer, lspci is never run; an empty name counts the same as no name.
    std::optional<std::string> name = describe ? describe(slot) : std::nullopt;
    if (!name || name->empty()) {
      std::string device = read_small(dev / "device");
      // A device file reading "0x1234" gives "AMD [1002:1234]", which first_amd_line always
      // accepts because it contains "amd".
      name = fmt::format("AMD [1002:{}]", device.starts_with("0x") ? device.substr(2) : device);
    }
    lines.push_back(*name);
  }
  // A namer's result that holds none of the keywords is skipped here, so a later device can still
  // be reported.
  return first_amd_line(lines);
}

std::optional<std::string> lspci_name(const std::string& slot) {
  auto r = platform::run_process(
      {.program = "lspci", .args = {"-mm", "-s", slot}, .timeout = std::chrono::seconds(5)});
  // A launch failure, a non-zero exit and a time-out all give nullopt, which makes probe_amd_gpu
  // fall back to the device id.
  if (!r || !r->status.success() || r->timed_out) return std::nullopt;
  auto fields = quoted_fields(r->stdout_text);
  // slot is unquoted in -mm output, so the quoted fields are class, vendor, device.
  if (fields.size() < 3) return std::nullopt;
  // fields[0] is the class and is left out, so only the vendor and device names remain, joined by
  // one space.
  std::string name = fmt::format("{} {}", fields[1], fields[2]);
  return std::string(text::trim_unicode(name));
}

}  // namespace kembry::engines
