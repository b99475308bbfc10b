#pragma once
// The game's reads of agents, cells and the epoch at one anchored block.
//
// A read is planned into a `ReadBatch`, one batch per dependency level, and
// finished from its answers, so that one answer of the backend sends the
// reads of a level together instead of one key per round trip. The one-shot
// functions (`fetch_agent_info`, `read_world_cell`, `read_epoch_summary`)
// anchor and run their own levels.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "chain/chain_client.hpp"
#include "chain/game_types.hpp"

namespace vorn::chain {

struct UpstreamChain;

// One dependency level of storage reads at one block. Equal keys share one
// slot. `run` sends every key in one exchange; when that exchange fails, the
// keys are sent again item by item, all at once, so that a failure is charged
// to the item whose read failed and the other items keep their values.
class ReadBatch {
 public:
  using Slot = std::size_t;

  explicit ReadBatch(const AnchoredView& view) : view_(&view) {}

  // A key the metadata cannot form fails its own slot only. `pallet` and
  // `item` are kept as they are: texts that outlive the batch.
  Slot add(std::string_view pallet, std::string_view item, std::vector<scale::Value> keys);
  std::size_t size() const { return entries_.size(); }

  boost::asio::awaitable<void> run(ChainClient& client);

  // After `run`: the value, none when the chain holds none, or the failure.
  const Result<std::optional<Bytes>>& result(Slot s) const { return entries_[s].result; }

 private:
  static constexpr std::size_t kNoKey = SIZE_MAX;
  struct Entry {
    std::string_view pallet, item;  // "Pallet.Item": the unit of the retry
    std::size_t key = kNoKey;       // in `keys_`; none for a key that could not be formed
    Result<std::optional<Bytes>> result{std::nullopt};
  };
  const AnchoredView* view_;
  std::vector<Entry> entries_;
  // The keys formed, each once, in the order of their slots: sent as they are.
  std::vector<Bytes> keys_;
  std::vector<Slot> key_slots_;
  // Views of the bytes of `keys_`, which stay where they are when `keys_` grows.
  std::unordered_map<std::string_view, Slot> by_key_;
};

// The flavour's account as stored in a record.
using OwnerAccount = std::variant<std::uint64_t, AccountId20>;

// Native: decimal digits; frontier: "0x" and the EIP-55 checksum form.
std::string owner_text(const OwnerAccount& owner);
// The key form of an owner in the relations items: its 8 little-endian bytes
// (native) or its 20 bytes (frontier), one unsigned value per byte.
scale::Value owner_bytes_key(const OwnerAccount& owner);

struct ChainAgent {
  std::uint64_t agent_id = 0;
  std::string owner;
  OwnerAccount owner_account;
  u128 energy = 0;
  u128 energy_tokens = 0;
  std::uint32_t hp = 0;
  std::uint32_t hp_max = 0;
  Coord position;
  std::uint64_t last_heartbeat = 0;
  std::uint64_t sleep_until_block = 0;
  std::uint32_t epoch_badges = 0;
  AgentStatus status = AgentStatus::Active;
  bool operator==(const ChainAgent&) const = default;
};

ChainAgent assemble_chain_agent(std::uint64_t id, NativeAgentInfo info);
ChainAgent assemble_chain_agent(std::uint64_t id, FrontierAgentInfo info);

struct WorldStructure {
  StructureKind kind = StructureKind::Wall;
  std::string owner;
  std::uint64_t last_maintenance_settled_block = 0;
  bool maintenance_active = false;
  std::optional<std::uint64_t> unpaid_since_block;
  bool operator==(const WorldStructure&) const = default;
};

struct WorldCell {
  std::int32_t x = 0;
  std::int32_t y = 0;
  Terrain terrain = Terrain::Plain;
  std::uint64_t last_harvest_block = 0;
  std::uint32_t occupant_count = 0;
  u128 debris = 0;
  std::optional<WorldStructure> structure;
  bool operator==(const WorldCell&) const = default;
};

WorldCell assemble_world_cell(std::int32_t x, std::int32_t y, std::uint32_t occupants, u128 debris, NativeCellState cell);
WorldCell assemble_world_cell(std::int32_t x, std::int32_t y, std::uint32_t occupants, u128 debris,
                              FrontierCellState cell);

struct ChainEpoch {
  std::uint32_t index = 0;
  std::uint64_t start_block = 0;
  u128 epoch_treasury = 0;
  u128 beacon_entropy = 0;
  u128 beacon_target = 0;
  bool operator==(const ChainEpoch&) const = default;
};

// One agent record: none when the chain holds no record for the id.
class AgentRead {
 public:
  AgentRead(std::uint64_t id, ReadBatch& batch);
  Result<std::optional<ChainAgent>> finish(const ReadBatch& batch, RuntimeKind kind) const;

 private:
  std::uint64_t id_;
  ReadBatch::Slot slot_;
};

// One cell in two levels: the grid entry, then, for a cell that exists, its
// occupants and debris. A negative coordinate reads nothing and is no cell.
class CellRead {
 public:
  CellRead(std::int32_t x, std::int32_t y) : x_(x), y_(y) {}
  std::int32_t x() const { return x_; }
  std::int32_t y() const { return y_; }

  void plan_grid(ReadBatch& grid);
  // Decodes the grid entry and plans the second level when the cell exists.
  void plan_rest(const ReadBatch& grid, ReadBatch& rest, RuntimeKind kind);
  Result<std::optional<WorldCell>> finish(const ReadBatch& rest) const;

 private:
  std::int32_t x_;
  std::int32_t y_;
  std::optional<ReadBatch::Slot> grid_;
  std::optional<ReadBatch::Slot> occupants_;
  std::optional<ReadBatch::Slot> debris_;
  std::optional<Error> failure_;
  std::optional<WorldCell> cell_;
};

// The epoch's four storage items and two constants, in one level.
class EpochRead {
 public:
  EpochRead(const AnchoredView& view, RuntimeKind kind, ReadBatch& batch);
  Result<ChainEpoch> finish(const ReadBatch& batch) const;

 private:
  const AnchoredView* view_;
  RuntimeKind kind_;
  ReadBatch::Slot current_, entropy_, start_;
  std::optional<ReadBatch::Slot> treasury_;
  std::optional<Error> pot_failure_;
};

// The pallet id of a constant's first 8 bytes.
Result<std::array<std::uint8_t, 8>> decode_pallet_id(Bytes bytes);
// "modl" and the pallet id: 20 bytes padded with zeros (frontier), or the
// first 8 of them as a little-endian number (native).
scale::Value treasury_pot_account_key(RuntimeKind kind, const std::array<std::uint8_t, 8>& pallet_id);
// A dynamic value of the entry's type; bytes left over fail.
Result<scale::Value> decode_dynamic_storage_value(Bytes value, const metadata::Metadata& m, metadata::TypeId type);
// The unsigned 128-bit number under the path of named fields.
Result<u128> read_composite_field(const scale::Value& value, std::span<const std::string_view> path,
                                  std::string_view description);

// Each anchors once at the newest finalized block the client knows.
boost::asio::awaitable<Result<std::optional<ChainAgent>>> fetch_agent_info(const UpstreamChain& chain, std::uint64_t id);
boost::asio::awaitable<Result<std::optional<WorldCell>>> read_world_cell(const UpstreamChain& chain, std::int32_t x,
                                                                         std::int32_t y);
boost::asio::awaitable<Result<ChainEpoch>> read_epoch_summary(const UpstreamChain& chain);

}  // namespace vorn::chain
