#pragma once
// Whether the newest Transformers release counts as newer than the installed one.
#include <cstdint>
#include <string_view>
#include <vector>

namespace kembry::pyenv {

// Every maximal run of ASCII digits, in order; runs that overflow 64 bits are left out.
std::vector<std::uint64_t> version_number_parts(std::string_view text);

// True when `latest` is newer than `installed`. Release numbers compare element by element,
// a longer list winning a tie; when both texts are versions in the package index's form and
// their releases are equal, dev releases come before pre-releases, pre-releases before the
// final release and post-releases after it (5.0.0rc1 < 5.0.0). Texts without digits compare as
// trimmed texts.
bool compare_versions(std::string_view latest, std::string_view installed);

}  // namespace kembry::pyenv
