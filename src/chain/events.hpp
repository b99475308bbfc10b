#pragma once
// The events of a block, decoded from the raw value of System.Events by the
// types of the metadata in force at that block.

#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/metadata/metadata.hpp"
#include "platform/scale/value.hpp"

namespace vorn::chain {

struct BlockEvent {
  std::string pallet;
  std::string variant;
  std::vector<scale::Value> fields;  // by position
  std::vector<std::string> field_names{};  // empty when the fields are unnamed
  // The transaction whose application emitted it; none outside one.
  std::optional<std::uint32_t> extrinsic_index{};

  // The field named `name`, else the i-th.
  const scale::Value* field_or_at(std::string_view name, std::size_t i) const;
};

struct BlockEvents {
  std::vector<BlockEvent> events;
  // Why decoding stopped early: events have no length of their own, so
  // nothing after an event that does not decode can be found.
  std::optional<Error> failure;
  std::size_t announced = 0;  // the count the value starts with
};

// An empty value holds no events. A count that does not decode is a failure
// with no events.
BlockEvents decode_block_events(const metadata::Metadata& m, metadata::ByteView value);

// The fixed storage key of System.Events.
const scale::Bytes& system_events_key();

}  // namespace vorn::chain
