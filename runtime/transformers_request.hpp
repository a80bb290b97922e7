#pragma once
// The request checks of a Transformers model start that touch no file.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace kembry::runtime {

// The page's arguments as received.
struct TransformersStartRequest {
  std::string environment_root;
  std::string model_root;
  std::string model_id;
  std::string model_name;
  std::string environment_id;
  std::uint16_t port = 0;
  std::string device;
  std::string dtype;
  std::uint32_t max_context = 0;
  std::vector<std::string> custom_args;
  bool trust_remote_code = false;
  bool install_missing_dependencies = false;
};

struct CheckedTransformersOptions {
  std::string device;                    // after the "--device" override of the custom arguments
  std::vector<std::string> custom_args;  // without the device options, in order
};

// Environment id, device (with the last "--device"/"--device=" of the custom arguments taking
// over), dtype, port and context range, in that order; then the custom arguments must not name
// the server's address, port, model folder or remote-code switch, which the start manages.
std::expected<CheckedTransformersOptions, std::string> check_transformers_request(const TransformersStartRequest& r);

}  // namespace kembry::runtime
