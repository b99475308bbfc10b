#pragma once
// The two texts that name the agent's turn memory: the memory chain id and
// the memory namespace built from it.

#include <optional>
#include <string>
#include <string_view>

#include "settings/resolve.hpp"

namespace vorn::settings {

// Never empty: the configured id, else the id of the embedded main-network
// specification, else "memory" for the in-memory backend, else "vorn-local".
std::string derive_memory_chain_id(const ResolvedSettings& settings);

// "{chain id}:{owner key}", or "{chain id}:{address}:{owner key}" with an
// address. The address and owner key are trimmed; the chain id is not.
std::string build_memory_namespace(std::string_view chain_id, std::optional<std::string_view> address,
                                   std::string_view owner_key);

}  // namespace vorn::settings
