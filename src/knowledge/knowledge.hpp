#pragma once
// The game knowledge the gateway carries for its agent: the rules document,
// the wiki index, seven wiki excerpts and the capabilities manifest.

#include <optional>
#include <span>
#include <string_view>

#include "platform/json/json.hpp"

namespace vorn::knowledge {

// The embedded texts, byte for byte as shipped (UTF-8, CRLF line ends).
std::string_view rules_json_text();
std::string_view wiki_index_text();

// The excerpt whose id equals `doc_id` exactly, or none.
std::optional<std::string_view> wiki_excerpt(std::string_view doc_id);

// The ids of the excerpts in index order.
std::span<const std::string_view> wiki_excerpt_ids();

// The endpoint list of the HTTP API, built anew on every call.
json::Value capabilities_manifest();

}  // namespace vorn::knowledge
