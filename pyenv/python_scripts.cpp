/*
 * Builds the Python source passed with "-c" for checking the runtime and the installed
 * environment, and reads the marked answer lines from their output. Version checks embed the
 * configured major.minor as a Python tuple. The JSON scripts print an empty line and then the
 * marker with the answer on one line. json_result_line takes the last marked line and
 * marker_line_rest the first.
 */
#include "pyenv/python_scripts.hpp"

#include <fmt/format.h>

#include <vector>

#include "pyenv/layout.hpp"
#include "pyenv/version_compare.hpp"

namespace kembry::pyenv {

namespace {

// Joins the parts from version_number_parts with ", " inside parentheses, so parts 3 and 12 give
// "(3, 12)".
std::string version_tuple(std::string_view python_version) {
  std::string out = "(";
  auto parts = version_number_parts(python_version);
  for (std::size_t i = 0; i < parts.size(); ++i) out += fmt::format("{}{}", i ? ", " : "", parts[i]);
  return out + ")";
}

// Each name is written in double quotes as a Python list literal: a and b give ["a", "b"]. Any
// range of items that convert to string_view is accepted.
std::string python_list(auto names) {
  std::string out = "[";
  bool first = true;
  for (std::string_view n : names) {
    out += fmt::format("{}\"{}\"", first ? "" : ", ", n);
    first = false;
  }
  return out + "]";
}

// "a\n\nb\r\n" gives "a", "" and "b": an empty line in the middle is kept, and a final line feed
// adds no empty line. Empty text gives no lines.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) {
      if (start < text.size()) lines.push_back(text.substr(start));
      break;
    }
    auto line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

}  // namespace

std::string runtime_check_script(std::string_view python_version) {
  auto version = version_tuple(python_version);
  // The slice length is the number of version parts, so "3.12" compares only sys.version_info[:2]
  // with (3, 12).
  return fmt::format("import sys, venv, ensurepip, pip; assert sys.version_info[:{}] == {}; print(sys.executable)",
                     version_number_parts(python_version).size(), version);
}

std::string runtime_verify_script(std::string_view python_version) {
  auto version = version_tuple(python_version);
  return fmt::format(
      "import sys, venv, ensurepip, pip; assert sys.version_info[:{}] == {}; print(sys.version); "
      "print(sys.executable); print(\"venv/ensurepip/pip: OK\")",
      version_number_parts(python_version).size(), version);
}

std::string install_verify_script() {
  // Doubled braces are fmt escapes for the Python dict braces. The print() before the marker
  // starts it on a new line even if earlier output ended without one. A failed import of torch or
  // transformers stops the script before any marker is printed.
  return fmt::format(R"PY(import importlib.metadata, json, torch, torchvision, torchaudio, transformers
required = {}
missing = []
for name in required:
    try:
        importlib.metadata.version(name)
    except importlib.metadata.PackageNotFoundError:
        missing.append(name)
print()
print("{}" + json.dumps({{
    "transformers": transformers.__version__,
    "torch": str(torch.__version__),
    "torchvision": str(torchvision.__version__),
    "torchaudio": str(torchaudio.__version__),
    "cuda": bool(torch.cuda.is_available()),
    "missing": missing,
}}))
)PY",
                     python_list(default_dependency_distributions()), kJsonResultMarker);
}

std::string environment_probe_script() {
  // The four core distributions are listed first, then the defaults, so their versions are looked
  // up with the others.
  std::vector<std::string_view> names = {"torch", "torchvision", "torchaudio", "transformers"};
  for (auto n : default_dependency_distributions()) names.push_back(n);
  return fmt::format(R"PY(import importlib, importlib.metadata, json
versions = {{}}
missing = []
for name in {}:
    try:
        versions[name] = importlib.metadata.version(name)
    except Exception:
        missing.append(name)
import_errors = []
for module in ["torch", "torchvision", "torchaudio", "transformers"]:
    try:
        importlib.import_module(module)
    except Exception as error:
        import_errors.append(module + ": " + str(error))
cuda = False
try:
    import torch
    cuda = bool(torch.cuda.is_available())
except Exception:
    cuda = False
print()
print("{}" + json.dumps({{
    "transformers": versions.get("transformers", ""),
    "torch": versions.get("torch", ""),
    "cuda": cuda,
    "missing": missing,
    "import_errors": import_errors,
}}))
)PY",
                     python_list(names), kJsonResultMarker);
}

std::string missing_imports_probe_script() {
  // Module names are taken from a "following packages ...:" list in the error text. Failing that,
  // they come from the exception's name attribute and from "No module named" phrases. Each name is
  // cut to its top-level part and deduplicated in order. Nothing is printed when loading succeeds
  // or no names are found.
  return fmt::format(R"PY(import re, sys
from transformers import AutoProcessor
folder = sys.argv[1]
trust = sys.argv[2].lower() == "true"
try:
    AutoProcessor.from_pretrained(folder, trust_remote_code=trust, local_files_only=True)
except Exception as error:
    text = str(error)
    names = []
    listed = re.search(r"following packages[^:]*:\s*([^.\n]+)", text, re.IGNORECASE)
    if listed:
        names = re.findall(r"[A-Za-z][A-Za-z0-9_.-]*", listed.group(1))
    if not names:
        name = getattr(error, "name", None)
        if name:
            names.append(str(name).split(".")[0])
        names += re.findall(r"No module named ['\"]([^'\"]+)['\"]", text)
    unique = []
    for name in names:
        name = name.split(".")[0]
        if name and name not in unique:
            unique.append(name)
    if unique:
        print()
        print("{}" + ",".join(unique))
)PY",
                     kMissingImportsMarker);
}

std::optional<std::string> json_result_line(std::string_view stdout_text) {
  std::optional<std::string> found;
  for (auto line : split_lines(stdout_text)) {
    // Each later match overwrites the earlier one, so the last marked line wins.
    if (line.starts_with(kJsonResultMarker)) found = std::string(line.substr(kJsonResultMarker.size()));
  }
  return found;
}

std::optional<std::string> marker_line_rest(std::string_view stdout_text, std::string_view marker) {
  // An empty marker would match every line, so it gives no result.
  if (marker.empty()) return std::nullopt;
  for (auto line : split_lines(stdout_text)) {
    if (!line.starts_with(marker)) continue;
    while (line.starts_with(marker)) line.remove_prefix(marker.size());
    return std::string(line);
  }
  return std::nullopt;
}

}  // namespace kembry::pyenv
