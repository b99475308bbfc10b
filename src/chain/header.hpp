#pragma once
// Block headers as the node's JSON gives them: the number, the parent, the
// block's own hash as a real node makes it (BLAKE2b-256 of the SCALE
// header), and whether the block brings a new runtime.

#include <cstdint>
#include <expected>
#include <string>

#include "platform/error.hpp"
#include "platform/json/json.hpp"

namespace vorn::chain {

struct Header {
  std::uint64_t number = 0;
  std::string parent_hash;  // "0x" and lower-case hex, as BlockRef::hash
  // BLAKE2b-256 of the SCALE header: the block hash on chains that hash
  // headers so, which the node is asked to confirm before it is trusted.
  std::string hash;
  // The digest holds RuntimeEnvironmentUpdated: the runtime (its code or
  // heap pages) may differ from the parent's from this block on.
  bool runtime_updated = false;
};

// The number of a header, hex text or JSON number.
std::expected<std::uint64_t, Error> header_number(const json::Value& header);
std::expected<Header, Error> decode_header(const json::Value& header);

}  // namespace vorn::chain
