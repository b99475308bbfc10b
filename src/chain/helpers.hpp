#pragma once
// Small helpers of the chain backend: agent ids from text, the forwarded EVM
// methods, and the action lists of a snapshot.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "chain/chain_error.hpp"

namespace vorn::chain {

// An optional "+" and ASCII digits within 64 bits, after trimming Unicode
// white space; the error quotes the text as given.
std::expected<std::uint64_t, ChainError> parse_agent_id(std::string_view text);


bool is_allowed_eth_method(std::string_view method);

void push_unique_action(std::vector<std::string>& actions, std::string_view name);

// A fresh uniformly random order (Fisher-Yates over the thread's ChaCha20
// generator), with "move" moved to the front when present.
std::vector<std::string> move_action_first(std::vector<std::string> actions);

// A draw from [0, bound] from the thread's generator, without modulo bias.
std::uint64_t thread_random_upto(std::uint64_t bound);

}  // namespace vorn::chain
