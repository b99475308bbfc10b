#pragma once
// A runtime's version as the node states it: the spec version that selects
// the metadata, and the transaction version that signatures commit to.

#include <cstdint>
#include <expected>
#include <string>

#include "platform/error.hpp"
#include "platform/json/json.hpp"

namespace vorn::chain {

struct RuntimeVersion {
  std::string spec_name;
  std::uint32_t spec_version = 0;
  std::uint32_t transaction_version = 0;
};

// As state_getRuntimeVersion and its stream give it; a missing spec name
// is left empty.
std::expected<RuntimeVersion, Error> decode_runtime_version(const json::Value& version);

}  // namespace vorn::chain
