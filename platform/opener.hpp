#pragma once
// Opens web and mail addresses in the user's default programs. Only http, https, mailto and
// tel addresses leave the application; file:, javascript: and every other scheme are refused.
#include <expected>
#include <string>
#include <string_view>

namespace kembry::platform {

bool opener_allows(std::string_view url);

// Starts `program URL` (xdg-open by default) as the user's own (start_detached) without
// waiting for it; refused addresses and a program that cannot start are errors.
std::expected<void, std::string> open_url(std::string_view url, const std::string& program = "xdg-open");

}  // namespace kembry::platform
