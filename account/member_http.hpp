#pragma once
// One round trip to the member service with a client built for this call alone: HTTPS only,
// the whole request within the settings' time-out, no User-Agent or other default header,
// replies capped at 1 MiB.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include "account/member_client.hpp"

namespace kembry::account {

inline constexpr std::size_t kMemberReplyCap = 1024 * 1024;

struct MemberRequest {
  bool post = false;
  std::string url;
  std::optional<std::string> json_body;  // sent as application/json
  std::optional<std::string> bearer;     // Authorization: Bearer {}
};

struct MemberResponse {
  long status = 0;
  std::string body;
};

enum class MemberStage { build, send, read };

struct MemberHttpError {
  MemberStage stage;
  std::string text;  // the HTTP client's own description
  std::optional<long> status;  // known when the failure came after the status line
};

std::expected<MemberResponse, MemberHttpError> member_exchange(const MemberServiceSettings& settings,
                                                               const MemberRequest& request);

}  // namespace kembry::account
