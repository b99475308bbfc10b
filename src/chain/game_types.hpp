#pragma once
// The game's records as the chain stores them, in the native layout (64-bit
// accounts and block numbers) and the frontier layout (20-byte accounts,
// 32-bit block numbers), with their field-by-field SCALE decoders.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/error.hpp"
#include "platform/scale/scale.hpp"

namespace vorn::chain {

using scale::Bytes;
using scale::Result;
using scale::u128;

enum class Terrain : std::uint8_t { Plain, Swamp, Mountain, Well, Ruin };
enum class StructureKind : std::uint8_t { Wall, Rampart, Road, Tower, Container };
enum class AgentStatus : std::uint8_t { Active, Frozen, Dead };
enum class Tier : std::uint8_t { Tier0, Tier1 };

// "Terrain::Plain", "StructureKind::Wall", "AgentStatus::Active", ...
std::string_view to_string(Terrain t);
std::string_view to_string(StructureKind k);
std::string_view to_string(AgentStatus s);

using AccountId20 = std::array<std::uint8_t, 20>;

struct Coord {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const Coord&) const = default;
};

template <typename Account, typename Block>
struct AgentInfoT {
  Account owner{};
  u128 energy = 0;
  std::uint32_t hp = 0;
  std::uint32_t hp_max = 0;
  Coord position;
  Block born_at_block = 0;
  Block last_heartbeat = 0;
  Block last_settled_block = 0;
  std::uint32_t last_epoch_seen = 0;
  Block sleep_until_block = 0;
  std::uint32_t epoch_badges = 0;
  std::optional<Bytes> device_key;
  bool device_verified = false;
  Tier tier = Tier::Tier0;
  AgentStatus status = AgentStatus::Active;
  bool operator==(const AgentInfoT&) const = default;
};

template <typename Account, typename Block>
struct StructureInfoT {
  StructureKind kind = StructureKind::Wall;
  Account owner{};
  Block last_maintenance_settled_block = 0;
  bool maintenance_active = false;
  std::optional<Block> unpaid_since_block;
  u128 maintenance_reserve = 0;
  bool operator==(const StructureInfoT&) const = default;
};

template <typename Account, typename Block>
struct CellStateT {
  Terrain terrain = Terrain::Plain;
  Block last_harvest_block = 0;
  std::optional<StructureInfoT<Account, Block>> structure;
  bool operator==(const CellStateT&) const = default;
};

using NativeAgentInfo = AgentInfoT<std::uint64_t, std::uint64_t>;
using FrontierAgentInfo = AgentInfoT<AccountId20, std::uint32_t>;
using NativeStructureInfo = StructureInfoT<std::uint64_t, std::uint64_t>;
using FrontierStructureInfo = StructureInfoT<AccountId20, std::uint32_t>;
using NativeCellState = CellStateT<std::uint64_t, std::uint64_t>;
using FrontierCellState = CellStateT<AccountId20, std::uint32_t>;

struct RelationState {
  std::int32_t standing = 0;
  std::uint32_t last_updated = 0;
  bool operator==(const RelationState&) const = default;
};

// Decoders from a byte cursor: the failure is the chain of field levels over
// the codec's own level. Bytes after the record are left unread.
Result<Terrain> decode_terrain(scale::Reader& r);
Result<StructureKind> decode_structure_kind(scale::Reader& r);
Result<AgentStatus> decode_agent_status(scale::Reader& r);
Result<Tier> decode_tier(scale::Reader& r);
Result<NativeAgentInfo> decode_native_agent(scale::Reader& r);
Result<FrontierAgentInfo> decode_frontier_agent(scale::Reader& r);
Result<NativeStructureInfo> decode_native_structure(scale::Reader& r);
Result<FrontierStructureInfo> decode_frontier_structure(scale::Reader& r);
Result<NativeCellState> decode_native_cell(scale::Reader& r);
Result<FrontierCellState> decode_frontier_cell(scale::Reader& r);
Result<RelationState> decode_relation_state(scale::Reader& r);

// One storage value of Agent.Agents or World.WorldGrid, consumed; failures
// carry "decode storage value" as their outermost level.
Result<NativeAgentInfo> decode_native_agent_value(Bytes value);
Result<FrontierAgentInfo> decode_frontier_agent_value(Bytes value);
Result<NativeCellState> decode_native_cell_value(Bytes value);
Result<FrontierCellState> decode_frontier_cell_value(Bytes value);

}  // namespace vorn::chain
