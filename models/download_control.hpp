#pragma once
// Pause and cancel control of every running model download, keyed by download key.
#include <mutex>

namespace kembry::models {

struct DownloadControlState {
  std::mutex mutex;
};

}  // namespace kembry::models
