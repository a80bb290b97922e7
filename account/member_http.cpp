/*
 * Performs one request to the member service and sorts its failures into three stages. Either the
 * client could not be built, or the request never got a status line, or the status arrived but the
 * body did not. Callers pick their error wording by stage, and logout also reads the status kept
 * with a read failure.
 */
#include "account/member_http.hpp"

#include "platform/http.hpp"

namespace kembry::account {

std::expected<MemberResponse, MemberHttpError> member_exchange(const MemberServiceSettings& settings,
                                                               const MemberRequest& request) {
  platform::HttpClientOptions options;
  options.total_timeout = settings.timeout;
  options.https_only = true;
  options.max_body_bytes = kMemberReplyCap;
  options.extra_ca_file = settings.extra_ca_file;
  auto client = platform::HttpClient::create(std::move(options));
  if (!client) return std::unexpected(MemberHttpError{MemberStage::build, client.error(), std::nullopt});

  platform::HttpHeaders headers;
  if (request.bearer) headers.emplace_back("Authorization", "Bearer " + *request.bearer);
  // A POST without a body sends the empty text as its JSON body rather than failing.
  auto http_request = request.post ? platform::HttpRequest::post_json(request.url, request.json_body.value_or(""),
                                                                      std::move(headers))
                                   : platform::HttpRequest::get(request.url, std::move(headers));
  auto response = client->request(http_request);
  if (!response) {
    const auto& e = response.error();
    // Once the head has arrived the service has answered; what failed was reading its body.
    if (e.status != 0) return std::unexpected(MemberHttpError{MemberStage::read, e.text, e.status});
    // A status of zero means no head arrived, so the failure belongs to the send.
    return std::unexpected(MemberHttpError{MemberStage::send, e.text, std::nullopt});
  }
  return MemberResponse{response->head.status, std::move(response->body)};
}

}  // namespace kembry::account
