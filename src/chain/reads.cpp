/*
 * Reads agents, world cells and the epoch summary from chain storage, as seen from one anchored
 * view. Each read works in two halves: it first adds its storage keys to a batch and keeps the
 * slots it gets, then, once the batch has run, its `finish` decodes the values in those slots into
 * a plain struct. The batch must run between the halves, and several reads can share one. A cell
 * needs two batches, since its counts are asked for only when the cell exists. Errors stay in
 * their slot or read until `finish` returns them with the name of the step that failed.
 */
#include "chain/reads.hpp"

#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "chain/connection.hpp"
#include "chain/storage_access.hpp"
#include "platform/crypto/secp256k1.hpp"
#include "platform/metadata/codec.hpp"
#include "platform/metadata/storage.hpp"

namespace vorn::chain {

namespace asio = boost::asio;

// Plans one value and returns the slot its result will be in. It never fails itself: a key that
// cannot be built takes a slot that already holds the error, and nothing is sent for it.
ReadBatch::Slot ReadBatch::add(std::string_view pallet, std::string_view item, std::vector<scale::Value> keys) {
  auto key = metadata::storage_key(*view_->metadata, pallet, item, keys);
  Entry e;
  e.pallet = pallet;
  e.item = item;
  if (!key) {
    e.result = std::unexpected(std::move(key.error()));
    entries_.push_back(std::move(e));
    return entries_.size() - 1;
  }
  const std::string_view text(reinterpret_cast<const char*>(key->data()), key->size());
  // The same storage key added twice shares one slot and is fetched once.
  if (auto it = by_key_.find(text); it != by_key_.end()) return it->second;
  const Slot slot = entries_.size();
  // `keys_` and `key_slots_` run in step, while slots also count the failed keys: after a good
  // key, a bad one and a good one, the slots are 0, 1 and 2, and `key_slots_` holds 0 and 2.
  e.key = keys_.size();
  entries_.push_back(std::move(e));
  keys_.push_back(std::move(*key));
  by_key_.emplace(text, slot);  // the bytes moved with their buffer
  key_slots_.push_back(slot);
  return slot;
}

namespace {

// The keys of one storage item within a batch. Position i in `slots`, `keys` and a complete
// `answer` belongs to the same value.
struct Group {
  std::vector<ReadBatch::Slot> slots;
  std::vector<Bytes> keys;
  Result<std::vector<std::optional<Bytes>>> answer{std::vector<std::optional<Bytes>>{}};
};

// Every group's keys in flight at once; returns when all have answered.
asio::awaitable<void> fetch_groups(ChainClient& client, const AnchoredView& view, std::vector<Group>& groups) {
  auto ex = co_await asio::this_coro::executor;
  struct Shared {
    std::mutex m;
    std::size_t left = 0;
    std::vector<Result<std::vector<std::optional<Bytes>>>> answers;
  };
  // Held by each task as well as by this function: the last task still has the lock when it
  // signals, and the waiter may go on and return before that lock is released.
  auto shared = std::make_shared<Shared>();
  // Set in full before the first task starts, so that a quick answer cannot bring the count to
  // zero while others are still to be spawned.
  shared->left = groups.size();
  shared->answers.resize(groups.size(), std::vector<std::optional<Bytes>>{});
  auto done = std::make_shared<asio::experimental::concurrent_channel<void(boost::system::error_code)>>(ex, 1);
  for (std::size_t i = 0; i < groups.size(); ++i) {
    // `groups` and `view` outlive every task: this waits for the last.
    auto one = [&client, &view, keys = std::span<const Bytes>(groups[i].keys), i, shared,
                done]() -> asio::awaitable<void> {
      auto got = co_await client.storage_many(view, keys);
      std::lock_guard lock(shared->m);
      shared->answers[i] = std::move(got);
      // Counted down whether the group was answered or failed, so a failure cannot leave the
      // waiter hanging.
      if (--shared->left == 0) done->try_send(boost::system::error_code{});
    };
    asio::co_spawn(ex, std::move(one), asio::detached);
  }
  // There must be at least one group, or nothing would ever signal. `run` comes here with two or
  // more.
  co_await done->async_receive(asio::as_tuple(asio::use_awaitable));
  for (std::size_t i = 0; i < groups.size(); ++i) groups[i].answer = std::move(shared->answers[i]);
}

}  // namespace

// Asks for all keys in one request. If that fails, the keys are split by pallet and item and each
// group is asked for on its own, so that one item the node cannot serve does not take the others
// with it. Each planned key ends with a value, an empty value or an error in its slot.
asio::awaitable<void> ReadBatch::run(ChainClient& client) {
  if (keys_.empty()) co_return;
  auto got = co_await client.storage_many(*view_, keys_);
  // Values are matched to keys by position alone, so an answer of another length cannot be
  // assigned to any slot.
  if (got && got->size() == keys_.size()) {
    for (std::size_t i = 0; i < key_slots_.size(); ++i) entries_[key_slots_[i]].result = std::move((*got)[i]);
    co_return;
  }
  std::map<std::pair<std::string_view, std::string_view>, std::size_t> group_of;
  std::vector<Group> groups;
  for (std::size_t k = 0; k < key_slots_.size(); ++k) {
    const Entry& e = entries_[key_slots_[k]];
    // A new pair gets the index its group is about to have, and the group is added just after.
    // Keys for the occupants of three cells and the debris of three cells make two groups of
    // three.
    auto [it, fresh] = group_of.emplace(std::pair(e.pallet, e.item), groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].slots.push_back(key_slots_[k]);
    groups[it->second].keys.push_back(keys_[k]);
  }
  // Only an answer of the node's says which group it could not serve; a
  // batch that met no answer (its connection ended, its bound passed) would
  // meet none in groups either, each past the read's bound.
  if (groups.size() == 1 || (!got && no_word(got.error()))) {
    // A single group would be the same request over again, so its failure is final.
    Error failure = got ? Error("the node answered a different number of values") : got.error();
    for (Slot s : key_slots_) entries_[s].result = std::unexpected(failure);
    co_return;
  }
  co_await fetch_groups(client, *view_, groups);
  for (Group& g : groups) {
    // A group's failure reaches its own slots only; the other groups keep their values.
    for (std::size_t i = 0; i < g.slots.size(); ++i) {
      if (!g.answer) {
        entries_[g.slots[i]].result = std::unexpected(g.answer.error());
      } else if (g.answer->size() != g.slots.size()) {
        entries_[g.slots[i]].result = std::unexpected(Error("the node answered a different number of values"));
      } else {
        entries_[g.slots[i]].result = std::move((*g.answer)[i]);
      }
    }
  }
}

// A numeric owner is written in decimal, a 20-byte one as a checksummed hex address.
std::string owner_text(const OwnerAccount& owner) {
  if (const auto* n = std::get_if<std::uint64_t>(&owner)) return std::to_string(*n);
  return crypto::eip55_checksum(std::get<AccountId20>(owner));
}

// The owner as a key made of bytes: a number becomes its eight bytes, lowest first, so 258 gives
// 02 01 and six zeros; an address is used as it is.
scale::Value owner_bytes_key(const OwnerAccount& owner) {
  if (const auto* n = std::get_if<std::uint64_t>(&owner)) {
    std::array<std::uint8_t, 8> le{};
    for (std::size_t i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(*n >> (8 * i));
    return account_key(le);
  }
  return account_key(std::get<AccountId20>(owner));
}

namespace {

constexpr u128 kUnitsPerToken = 1'000'000'000'000'000'000ULL;

// One body for both runtimes, whose agent structs share their field names. The owner's type
// differs between them, so it goes into the variant first and its text is made from there.
template <class Info>
ChainAgent assemble(std::uint64_t id, Info info) {
  ChainAgent a;
  a.agent_id = id;
  a.owner_account = info.owner;
  a.owner = owner_text(a.owner_account);
  a.energy = info.energy;
  // Whole tokens: the division drops the rest, so one and a half tokens count as 1.
  a.energy_tokens = info.energy / kUnitsPerToken;
  a.hp = info.hp;
  a.hp_max = info.hp_max;
  a.position = info.position;
  a.last_heartbeat = info.last_heartbeat;
  a.sleep_until_block = info.sleep_until_block;
  a.epoch_badges = info.epoch_badges;
  a.status = info.status;
  return a;
}

// Occupants and debris are passed in because the cell's own stored value does not hold them; they
// are storage items of their own.
template <class Cell>
WorldCell assemble_cell(std::int32_t x, std::int32_t y, std::uint32_t occupants, u128 debris, Cell cell) {
  WorldCell w;
  w.x = x;
  w.y = y;
  w.terrain = cell.terrain;
  w.last_harvest_block = cell.last_harvest_block;
  w.occupant_count = occupants;
  w.debris = debris;
  if (cell.structure) {
    WorldStructure s;
    s.kind = cell.structure->kind;
    s.owner = owner_text(OwnerAccount(cell.structure->owner));
    s.last_maintenance_settled_block = cell.structure->last_maintenance_settled_block;
    s.maintenance_active = cell.structure->maintenance_active;
    if (cell.structure->unpaid_since_block) s.unpaid_since_block = *cell.structure->unpaid_since_block;
    w.structure = std::move(s);
  }
  return w;
}

}  // namespace

ChainAgent assemble_chain_agent(std::uint64_t id, NativeAgentInfo info) { return assemble(id, std::move(info)); }
ChainAgent assemble_chain_agent(std::uint64_t id, FrontierAgentInfo info) { return assemble(id, std::move(info)); }

WorldCell assemble_world_cell(std::int32_t x, std::int32_t y, std::uint32_t occupants, u128 debris,
                              NativeCellState cell) {
  return assemble_cell(x, y, occupants, debris, std::move(cell));
}
WorldCell assemble_world_cell(std::int32_t x, std::int32_t y, std::uint32_t occupants, u128 debris,
                              FrontierCellState cell) {
  return assemble_cell(x, y, occupants, debris, std::move(cell));
}

// Adds the agent's key at once, so the read must be made before its batch runs and finished after.
AgentRead::AgentRead(std::uint64_t id, ReadBatch& batch) : id_(id), slot_(batch.add("Agent", "Agents", {agent_id_key(id)})) {}

// An agent that is not stored is an empty success, not an error. `kind` must be that of the chain
// the batch ran on, since it picks the layout the bytes are decoded by.
Result<std::optional<ChainAgent>> AgentRead::finish(const ReadBatch& batch, RuntimeKind kind) const {
  const bool frontier = kind == RuntimeKind::Frontier;
  const auto& got = batch.result(slot_);
  if (!got) return std::unexpected(got.error().context(frontier ? "fetch frontier agent" : "fetch native agent"));
  if (!*got) return std::optional<ChainAgent>();
  if (frontier) {
    auto info = decode_frontier_agent_value(**got);
    if (!info) return std::unexpected(std::move(info.error()).context("decode frontier agent"));
    return assemble_chain_agent(id_, std::move(*info));
  }
  auto info = decode_native_agent_value(**got);
  if (!info) return std::unexpected(std::move(info.error()).context("decode native agent"));
  return assemble_chain_agent(id_, std::move(*info));
}

// A negative coordinate plans nothing, and the later steps then end in an empty cell.
void CellRead::plan_grid(ReadBatch& grid) {
  if (x_ < 0 || y_ < 0) return;
  grid_ = grid.add("World", "WorldGrid", {cell_storage_key(x_, y_)});
}

// Call it after `grid` has run and before `rest` does. A failed fetch or decode is kept for
// `finish`, and a cell that is not stored plans nothing more.
void CellRead::plan_rest(const ReadBatch& grid, ReadBatch& rest, RuntimeKind kind) {
  if (!grid_) return;
  const bool frontier = kind == RuntimeKind::Frontier;
  const auto& got = grid.result(*grid_);
  if (!got) {
    failure_ = got.error().context(frontier ? "fetch frontier cell" : "fetch native cell");
    return;
  }
  if (!*got) return;
  // The counts are filled in by `finish`.
  if (frontier) {
    auto cell = decode_frontier_cell_value(**got);
    if (!cell) {
      failure_ = std::move(cell.error()).context("decode frontier cell");
      return;
    }
    cell_ = assemble_world_cell(x_, y_, 0, 0, std::move(*cell));
  } else {
    auto cell = decode_native_cell_value(**got);
    if (!cell) {
      failure_ = std::move(cell.error()).context("decode native cell");
      return;
    }
    cell_ = assemble_world_cell(x_, y_, 0, 0, std::move(*cell));
  }
  // Reached only with `cell_` filled in, so a cell always has both slots; `finish` relies on that
  // when it reads them.
  occupants_ = rest.add("Agent", "AgentsByCell", {cell_storage_key(x_, y_)});
  debris_ = rest.add("World", "DebrisByCell", {cell_storage_key(x_, y_)});
}

// The grid's failure comes first, then the missing cell, then the two counts. A count with nothing
// stored stays at the 0 given by `plan_rest`.
Result<std::optional<WorldCell>> CellRead::finish(const ReadBatch& rest) const {
  if (failure_) return std::unexpected(*failure_);
  if (!cell_) return std::optional<WorldCell>();
  // A copy, so the planned cell stays unchanged and `finish` may be called again.
  WorldCell cell = *cell_;
  const auto& occupants = rest.result(*occupants_);
  if (!occupants) return std::unexpected(occupants.error().context("fetch occupants"));
  if (*occupants) {
    auto ids = decode_agents_by_cell(**occupants);
    if (!ids) return std::unexpected(std::move(ids.error()).context("decode occupants"));
    // Capped, as a plain cast would wrap a longer list round to a small number.
    cell.occupant_count = static_cast<std::uint32_t>(std::min<std::size_t>(ids->size(), UINT32_MAX));
  }
  const auto& debris = rest.result(*debris_);
  if (!debris) return std::unexpected(debris.error().context("fetch debris"));
  if (*debris) {
    auto amount = decode_u128_value(**debris);
    if (!amount) return std::unexpected(std::move(amount.error()).context("decode debris"));
    cell.debris = *amount;
  }
  return cell;
}

Result<std::array<std::uint8_t, 8>> decode_pallet_id(Bytes bytes) {
  scale::Reader r(bytes);
  auto id = r.array<8>();
  if (!id) return std::unexpected(std::move(id.error()).context("PalletId.0").context("decode constant value"));
  return *id;
}

// The account is "modl", the eight id bytes, then eight zeros. Frontier uses all 20 bytes. A
// native account is a number made of the first eight, lowest first: 'm' (0x6d) is its lowest byte,
// and the last four id bytes play no part.
scale::Value treasury_pot_account_key(RuntimeKind kind, const std::array<std::uint8_t, 8>& pallet_id) {
  std::array<std::uint8_t, 20> account{'m', 'o', 'd', 'l'};
  std::copy(pallet_id.begin(), pallet_id.end(), account.begin() + 4);
  if (kind == RuntimeKind::Frontier) return account_key(account);
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < 8; ++i) n |= static_cast<std::uint64_t>(account[i]) << (8 * i);
  return scale::Value::uint(n);
}

Result<scale::Value> decode_dynamic_storage_value(Bytes value, const metadata::Metadata& m, metadata::TypeId type) {
  scale::Reader r(value);
  auto v = metadata::decode_value(m.types, type, r);
  if (!v) return std::unexpected(std::move(v.error()).context("decode dynamic storage value"));
  // Bytes left over mean that the type does not fit the value, so what was decoded is not to be
  // relied on.
  if (r.remaining() != 0) {
    return std::unexpected(Error(std::to_string(r.remaining()) + " bytes left over after the value")
                               .context("decode dynamic storage value"));
  }
  return std::move(*v);
}

// Follows `path` down one named field at a time, through composites and the fields of variants,
// and expects an unsigned integer at the end. A field without names cannot be matched and counts
// as missing; an empty path reads `value` itself.
Result<u128> read_composite_field(const scale::Value& value, std::span<const std::string_view> path,
                                  std::string_view description) {
  const scale::Value* at = &value;
  for (std::string_view name : path) {
    const scale::Composite* fields = nullptr;
    if (at->kind() == scale::Value::Kind::Composite) fields = &at->as_composite();
    if (at->kind() == scale::Value::Kind::Variant) fields = &at->as_variant().fields;
    const scale::Value* next = nullptr;
    if (fields != nullptr && !fields->names.empty()) {
      for (std::size_t i = 0; i < fields->names.size(); ++i) {
        if (fields->names[i] == name) {
          next = &fields->values[i];
          break;
        }
      }
    }
    if (next == nullptr) {
      return std::unexpected(Error("missing `" + std::string(name) + "` while reading " + std::string(description)));
    }
    at = next;
  }
  if (at->kind() != scale::Value::Kind::UInt) {
    return std::unexpected(Error("non-u128 value while reading " + std::string(description)));
  }
  return at->as_uint();
}

// Plans the epoch's stored values. The pot's id is a constant taken from the view without a
// request, so the treasury's balance can join the same batch. The view is kept by pointer and must
// outlive this read.
EpochRead::EpochRead(const AnchoredView& view, RuntimeKind kind, ReadBatch& batch)
    : view_(&view),
      kind_(kind),
      current_(batch.add("Epoch", "CurrentEpoch", {})),
      entropy_(batch.add("Epoch", "BeaconEntropy", {})),
      start_(batch.add("Epoch", "EpochStartBlock", {})) {
  auto pot = ChainClient::constant(view, "Epoch", "EpochTreasuryPotId");
  Result<std::array<std::uint8_t, 8>> id =
      pot ? decode_pallet_id(Bytes(pot->begin(), pot->end())) : Result<std::array<std::uint8_t, 8>>(std::unexpected(pot.error()));
  if (!id) {
    // A constructor returns no error, so the failure waits for `finish`, and `treasury_` stays
    // empty.
    pot_failure_ = std::move(id.error()).context("fetch EpochTreasuryPotId");
    return;
  }
  treasury_ = batch.add("Balances", "Account", {treasury_pot_account_key(kind, *id)});
}

// Goes through the values in a fixed order and stops at the first failure, so the order decides
// which error is reported when several reads failed.
Result<ChainEpoch> EpochRead::finish(const ReadBatch& batch) const {
  const metadata::Metadata& m = *view_->metadata;
  // The value or the declared default, under the fetch context of its step.
  auto stored = [&](ReadBatch::Slot s, std::string_view item, std::string_view fetch_context) -> Result<StorageValue> {
    const auto& got = batch.result(s);
    if (!got) return std::unexpected(got.error().context(std::string(fetch_context)));
    // Splits at the dot: "Epoch.CurrentEpoch" gives the pallet "Epoch" and the item
    // "CurrentEpoch".
    const std::string_view pallet = item.substr(0, item.find('.'));
    auto v = value_or_default(m, pallet, item.substr(item.find('.') + 1), *got);
    if (!v) return std::unexpected(std::move(v.error()).context(std::string(fetch_context)));
    return v;
  };
  ChainEpoch e;
  auto current = stored(current_, "Epoch.CurrentEpoch", "fetch current epoch");
  if (!current) return std::unexpected(std::move(current.error()));
  auto index = decode_u32_value(std::move(current->bytes));
  if (!index) return std::unexpected(std::move(index.error()).context("decode current epoch"));
  e.index = *index;

  auto entropy = stored(entropy_, "Epoch.BeaconEntropy", "fetch beacon entropy");
  if (!entropy) return std::unexpected(std::move(entropy.error()));
  auto beacon = decode_u128_value(std::move(entropy->bytes));
  if (!beacon) return std::unexpected(std::move(beacon.error()).context("decode beacon entropy"));
  e.beacon_entropy = *beacon;

  // Must come before the next step, which reads `treasury_` without checking it.
  if (pot_failure_) return std::unexpected(*pot_failure_);
  auto account = stored(*treasury_, "Balances.Account", "fetch epoch treasury balance");
  if (!account) return std::unexpected(std::move(account.error()));
  // Decoded by the type the metadata declares, so the account's other fields need not be known
  // here; `free` is then found by name.
  auto value = decode_dynamic_storage_value(std::move(account->bytes), m, account->type);
  if (!value) return std::unexpected(std::move(value.error()).context("decode epoch treasury balance"));
  static constexpr std::string_view kFree[] = {"free"};
  auto free = read_composite_field(*value, kFree, "Balances.Account.free");
  if (!free) return std::unexpected(std::move(free.error()));
  e.epoch_treasury = *free;

  auto target = ChainClient::constant(*view_, "Epoch", "BeaconTarget");
  if (!target) return std::unexpected(target.error().context("fetch BeaconTarget"));
  auto target_value = decode_constant_u128(Bytes(target->begin(), target->end()));
  if (!target_value) return std::unexpected(std::move(target_value.error()).context("fetch BeaconTarget"));
  e.beacon_target = *target_value;

  auto start = stored(start_, "Epoch.EpochStartBlock", "fetch epoch start block");
  if (!start) return std::unexpected(std::move(start.error()));
  // The two runtimes store the start block in different widths: 32 bits on Frontier, 64 on native.
  if (kind_ == RuntimeKind::Frontier) {
    auto block = decode_u32_value(std::move(start->bytes));
    if (!block) return std::unexpected(std::move(block.error()).context("decode epoch start block"));
    e.start_block = *block;
  } else {
    auto block = decode_u64_value(std::move(start->bytes));
    if (!block) return std::unexpected(std::move(block.error()).context("decode epoch start block"));
    e.start_block = *block;
  }
  return e;
}

// The view stays in this coroutine's frame while the batch, which refers to it, runs.
asio::awaitable<Result<std::optional<ChainAgent>>> fetch_agent_info(const UpstreamChain& chain, std::uint64_t id) {
  auto view = co_await chain.client->anchor(read_waits());
  if (!view) co_return std::unexpected(std::move(view.error()).context("anchor to current block"));
  ReadBatch batch(*view);
  AgentRead read(id, batch);
  co_await batch.run(*chain.client);
  co_return read.finish(batch, chain.client->kind());
}

asio::awaitable<Result<std::optional<WorldCell>>> read_world_cell(const UpstreamChain& chain, std::int32_t x,
                                                                  std::int32_t y) {
  // Answered before anchoring, so an impossible position costs no request.
  if (x < 0 || y < 0) co_return std::optional<WorldCell>();
  auto view = co_await chain.client->anchor(read_waits());
  if (!view) co_return std::unexpected(std::move(view.error()).context("anchor to current block"));
  CellRead read(x, y);
  ReadBatch grid(*view);
  read.plan_grid(grid);
  co_await grid.run(*chain.client);
  // The second batch uses the same view, so the counts are read at the same anchored block as the
  // cell. Without a cell it holds no keys, and its run returns at once.
  ReadBatch rest(*view);
  read.plan_rest(grid, rest, chain.client->kind());
  co_await rest.run(*chain.client);
  co_return read.finish(rest);
}

// One round trip of storage reads is enough here, as no key depends on another's value.
asio::awaitable<Result<ChainEpoch>> read_epoch_summary(const UpstreamChain& chain) {
  auto view = co_await chain.client->anchor(read_waits());
  if (!view) co_return std::unexpected(std::move(view.error()).context("anchor to current block"));
  ReadBatch batch(*view);
  EpochRead read(*view, chain.client->kind(), batch);
  co_await batch.run(*chain.client);
  co_return read.finish(batch);
}

}  // namespace vorn::chain
