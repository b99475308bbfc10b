/*
 * Turns SCALE bytes into agent, structure, cell and relation records, reading the fields strictly
 * in the order the statements are written. For the first three, a template over the account and
 * block types holds a single field list, and the exported decoders fix it to the native or the
 * frontier pair. Failures gather context on their way up, so an error shows the path from record
 * field down to the codec. The value decoders at the end take ownership of the bytes, open a
 * reader on them and run the same record decoders.
 */
#include "chain/game_types.hpp"

#include <fmt/format.h>

namespace vorn::chain {

using scale::Reader;

std::string_view to_string(Terrain t) {
  switch (t) {
    case Terrain::Plain: return "Terrain::Plain";
    case Terrain::Swamp: return "Terrain::Swamp";
    case Terrain::Mountain: return "Terrain::Mountain";
    case Terrain::Well: return "Terrain::Well";
    case Terrain::Ruin: return "Terrain::Ruin";
  }
  // Reached only by a value outside the enumerators, which decode_enum does not let through.
  return "";
}

std::string_view to_string(StructureKind k) {
  switch (k) {
    case StructureKind::Wall: return "StructureKind::Wall";
    case StructureKind::Rampart: return "StructureKind::Rampart";
    case StructureKind::Road: return "StructureKind::Road";
    case StructureKind::Tower: return "StructureKind::Tower";
    case StructureKind::Container: return "StructureKind::Container";
  }
  return "";
}

std::string_view to_string(AgentStatus s) {
  switch (s) {
    case AgentStatus::Active: return "AgentStatus::Active";
    case AgentStatus::Frozen: return "AgentStatus::Frozen";
    case AgentStatus::Dead: return "AgentStatus::Dead";
  }
  return "";
}

namespace {

// The byte is cast straight to the enum, so the enumerators must count up from 0 in chain order,
// and variants must equal their number. For Terrain with 5 variants, byte 4 is Ruin and byte 5 is
// an error.
template <typename E>
Result<E> decode_enum(Reader& r, std::string_view type, std::uint8_t variants) {
  auto b = r.u8();
  if (!b) return std::unexpected(std::move(b.error()).context(fmt::format("Could not decode `{}`, failed to read variant byte", type)));
  if (*b >= variants) return std::unexpected(Error(fmt::format("Could not decode `{}`, variant doesn't exist", type)));
  return static_cast<E>(*b);
}

// Account and block-number reads of the two layouts.
Result<std::uint64_t> read_account(Reader& r, std::uint64_t*) { return r.u64(); }
// The unnamed pointer only selects the overload by type, since C++ cannot overload on the return
// type alone.
Result<AccountId20> read_account(Reader& r, AccountId20*) {
  auto a = r.array<20>();
  if (!a) return std::unexpected(std::move(a.error()).context("Could not decode `AccountId20.0`"));
  return *a;
}
Result<std::uint64_t> read_block(Reader& r, std::uint64_t*) { return r.u64(); }
Result<std::uint32_t> read_block(Reader& r, std::uint32_t*) { return r.u32(); }

// Turns the type argument into a typed null pointer as a tag; it is never dereferenced.
template <typename T>
Result<T> account(Reader& r) {
  return read_account(r, static_cast<T*>(nullptr));
}
// Same tag scheme for block numbers. Its single-reader signature also lets block<B> be handed to
// option as a decoder.
template <typename T>
Result<T> block(Reader& r) {
  return read_block(r, static_cast<T*>(nullptr));
}

// The codec's option rule around a value decoder.
template <typename T, typename F>
Result<std::optional<T>> option(Reader& r, F&& decode) {
  // Tag 0 means absent and ends the read after one byte; tag 1 means the value follows. Other tags
  // are rejected, because the position of the next field would be unknown.
  auto tag = r.u8();
  if (!tag) return std::unexpected(std::move(tag.error()).context("could not read the option tag"));
  if (*tag == 0) return std::optional<T>{};
  if (*tag != 1) return std::unexpected(Error(fmt::format("invalid option tag {}", *tag)));
  auto v = decode(r);
  if (!v) return std::unexpected(std::move(v.error()).context("could not decode the present option value"));
  return std::optional<T>(std::move(*v));
}

// Copies the bytes, so the record owns its key and does not depend on the reader's input.
Result<Bytes> byte_string(Reader& r) {
  auto b = r.byte_string();
  if (!b) return std::unexpected(std::move(b.error()));
  return Bytes(b->begin(), b->end());
}

// Adds no context of its own; the caller's field level, such as `AgentInfo::position`, tells where
// it failed.
Result<Coord> coord(Reader& r) {
  auto x = r.i32();
  if (!x) return std::unexpected(std::move(x.error()));
  auto y = r.i32();
  if (!y) return std::unexpected(std::move(y.error()));
  return Coord{*x, *y};
}

// Returns from the enclosing function on failure, so it fits only functions that return a Result.
// The expression is evaluated once, and the do/while makes the macro a single statement.
#define VORN_FIELD(target, expr, text)                                 \
  do {                                                                 \
    auto f_ = (expr);                                                  \
    if (!f_) return std::unexpected(std::move(f_.error()).context(text)); \
    target = std::move(*f_);                                           \
  } while (0)

// The encoding carries no field names or separators, so swapping two lines would misread what
// follows. The fields before device_key have a fixed size: 80 bytes in the native layout and 76 in
// the frontier one.
template <typename A, typename B>
Result<AgentInfoT<A, B>> agent(Reader& r) {
  AgentInfoT<A, B> a;
  VORN_FIELD(a.owner, account<A>(r), "Could not decode `AgentInfo::owner`");
  VORN_FIELD(a.energy, r.u128_le(), "Could not decode `AgentInfo::energy`");
  VORN_FIELD(a.hp, r.u32(), "Could not decode `AgentInfo::hp`");
  VORN_FIELD(a.hp_max, r.u32(), "Could not decode `AgentInfo::hp_max`");
  VORN_FIELD(a.position, coord(r), "Could not decode `AgentInfo::position`");
  VORN_FIELD(a.born_at_block, block<B>(r), "Could not decode `AgentInfo::born_at_block`");
  VORN_FIELD(a.last_heartbeat, block<B>(r), "Could not decode `AgentInfo::last_heartbeat`");
  VORN_FIELD(a.last_settled_block, block<B>(r), "Could not decode `AgentInfo::last_settled_block`");
  VORN_FIELD(a.last_epoch_seen, r.u32(), "Could not decode `AgentInfo::last_epoch_seen`");
  VORN_FIELD(a.sleep_until_block, block<B>(r), "Could not decode `AgentInfo::sleep_until_block`");
  VORN_FIELD(a.epoch_badges, r.u32(), "Could not decode `AgentInfo::epoch_badges`");
  // An absent key takes one byte, a present one a tag plus the byte string, so the fields from
  // here on have no fixed offset.
  VORN_FIELD(a.device_key, option<Bytes>(r, byte_string), "Could not decode `AgentInfo::device_key`");
  VORN_FIELD(a.device_verified, r.boolean(), "Could not decode `AgentInfo::device_verified`");
  VORN_FIELD(a.tier, decode_tier(r), "Could not decode `AgentInfo::tier`");
  VORN_FIELD(a.status, decode_agent_status(r), "Could not decode `AgentInfo::status`");
  return a;
}

// Without unpaid_since_block a record takes 35 bytes native or 43 frontier; with it, 43 or 47.
template <typename A, typename B>
Result<StructureInfoT<A, B>> structure(Reader& r) {
  StructureInfoT<A, B> s;
  VORN_FIELD(s.kind, decode_structure_kind(r), "Could not decode `StructureInfo::kind`");
  VORN_FIELD(s.owner, account<A>(r), "Could not decode `StructureInfo::owner`");
  VORN_FIELD(s.last_maintenance_settled_block, block<B>(r), "Could not decode `StructureInfo::last_maintenance_settled_block`");
  VORN_FIELD(s.maintenance_active, r.boolean(), "Could not decode `StructureInfo::maintenance_active`");
  // Optional, so that "nothing unpaid" stays distinct from block 0.
  VORN_FIELD(s.unpaid_since_block, option<B>(r, block<B>), "Could not decode `StructureInfo::unpaid_since_block`");
  VORN_FIELD(s.maintenance_reserve, r.u128_le(), "Could not decode `StructureInfo::maintenance_reserve`");
  return s;
}

template <typename A, typename B>
Result<CellStateT<A, B>> cell(Reader& r) {
  CellStateT<A, B> c;
  VORN_FIELD(c.terrain, decode_terrain(r), "Could not decode `CellState::terrain`");
  VORN_FIELD(c.last_harvest_block, block<B>(r), "Could not decode `CellState::last_harvest_block`");
  // The extra parentheses are needed: the preprocessor would otherwise split the macro arguments
  // at the comma in StructureInfoT<A, B>.
  VORN_FIELD(c.structure, (option<StructureInfoT<A, B>>(r, structure<A, B>)), "Could not decode `CellState::structure`");
  return c;
}

// Takes the bytes by value so they outlive the reader. They are gone on return, so a decoded
// record must own all it holds, as byte_string ensures.
template <typename T, typename F>
Result<T> storage_value(Bytes value, F&& decode) {
  Reader r(value);
  auto v = decode(r);
  if (!v) return std::unexpected(std::move(v.error()).context("decode storage value"));
  return std::move(*v);
}

}  // namespace

// The counts must follow the enums in the header: an enumerator added there stays rejected until
// its count is raised here.
Result<Terrain> decode_terrain(Reader& r) { return decode_enum<Terrain>(r, "Terrain", 5); }
Result<StructureKind> decode_structure_kind(Reader& r) { return decode_enum<StructureKind>(r, "StructureKind", 5); }
Result<AgentStatus> decode_agent_status(Reader& r) { return decode_enum<AgentStatus>(r, "AgentStatus", 3); }
Result<Tier> decode_tier(Reader& r) { return decode_enum<Tier>(r, "Tier", 2); }

// Nothing in the bytes marks the layout, so the caller must choose the decoder that fits the
// runtime.
Result<NativeAgentInfo> decode_native_agent(Reader& r) { return agent<std::uint64_t, std::uint64_t>(r); }
Result<FrontierAgentInfo> decode_frontier_agent(Reader& r) { return agent<AccountId20, std::uint32_t>(r); }
Result<NativeStructureInfo> decode_native_structure(Reader& r) { return structure<std::uint64_t, std::uint64_t>(r); }
Result<FrontierStructureInfo> decode_frontier_structure(Reader& r) { return structure<AccountId20, std::uint32_t>(r); }
Result<NativeCellState> decode_native_cell(Reader& r) { return cell<std::uint64_t, std::uint64_t>(r); }
Result<FrontierCellState> decode_frontier_cell(Reader& r) { return cell<AccountId20, std::uint32_t>(r); }

// One layout serves both runtimes: a signed standing, then a 32-bit number, 8 bytes in all.
Result<RelationState> decode_relation_state(Reader& r) {
  RelationState s;
  VORN_FIELD(s.standing, r.i32(), "Could not decode `RelationState::standing`");
  VORN_FIELD(s.last_updated, r.u32(), "Could not decode `RelationState::last_updated`");
  return s;
}

#undef VORN_FIELD

// The record type is spelled out because it appears only in the return type of storage_value and
// cannot be deduced.
Result<NativeAgentInfo> decode_native_agent_value(Bytes value) {
  return storage_value<NativeAgentInfo>(std::move(value), decode_native_agent);
}
Result<FrontierAgentInfo> decode_frontier_agent_value(Bytes value) {
  return storage_value<FrontierAgentInfo>(std::move(value), decode_frontier_agent);
}
// A first byte of 7 fails with "decode storage value", then the `CellState::terrain` level, then
// the missing `Terrain` variant.
Result<NativeCellState> decode_native_cell_value(Bytes value) {
  return storage_value<NativeCellState>(std::move(value), decode_native_cell);
}
Result<FrontierCellState> decode_frontier_cell_value(Bytes value) {
  return storage_value<FrontierCellState>(std::move(value), decode_frontier_cell);
}

}  // namespace vorn::chain
