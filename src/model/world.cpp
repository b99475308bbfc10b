/*
 * Converts the world records to JSON, each as compact text in declaration order and as a value
 * tree with sorted keys. Larger records are composed from smaller ones: a watch writes its centre
 * and its cells, and a cell writes its structure. The simple records spell out their keys once per
 * form, so both functions need the same edit. The economy record instead runs one field list
 * through different callbacks and works out the sorted order from that list.
 */
#include "model/world.hpp"

#include <algorithm>
#include <array>
#include <numeric>
#include <utility>

#include "model/json_forms.hpp"
#include "platform/json/writer.hpp"

namespace vorn::model {

using json::CompactObject;
using json::Value;

// The object is written straight into the caller's string, which is how a parent record nests it:
// the parent writes its key and passes on the string it gets back.
void write_position(std::string& out, const Position& p) {
  CompactObject o(out);
  o.i64("x", p.x);
  o.i64("y", p.y);
  o.end();
}

// The value builders add their members in key order, so that the object
// takes them as they are, without a sort.

Value position_to_value(const Position& p) {
  json::ObjectBuilder v(2);
  v.add("x", p.x);
  v.add("y", p.y);
  return v.finish();
}

void write_structure_summary(std::string& out, const StructureSummary& s) {
  CompactObject o(out);
  o.str("kind", s.kind);
  o.str("owner", s.owner);
  o.boolean("maintenance_active", s.maintenance_active);
  // An absent block keeps its key and is written as null, so it stays distinct from block 0.
  o.opt_u64("unpaid_since_block", s.unpaid_since_block);
  o.u64("last_maintenance_settled_block", s.last_maintenance_settled_block);
  o.end();
}

Value structure_summary_to_value(const StructureSummary& s) {
  json::ObjectBuilder v(5);
  v.add("kind", s.kind);
  v.add("last_maintenance_settled_block", s.last_maintenance_settled_block);
  v.add("maintenance_active", s.maintenance_active);
  v.add("owner", s.owner);
  v.add("unpaid_since_block", forms::opt(s.unpaid_since_block));
  return v.finish();
}

void write_cell_info(std::string& out, const CellInfo& c) {
  CompactObject o(out);
  o.i64("x", c.x);
  o.i64("y", c.y);
  o.str("terrain", c.terrain);
  o.str_list("occupants", c.occupants);
  o.f64("debris_vorn", c.debris_vorn);
  o.u64("last_harvest_block", c.last_harvest_block);
  // A cell without a structure has no such key at all, unlike the null used for an absent block
  // inside a structure.
  if (c.structure) write_structure_summary(o.key("structure"), *c.structure);
  o.end();
}

Value cell_info_to_value(const CellInfo& c) {
  // Seven includes the optional structure; a bare cell adds six members.
  json::ObjectBuilder v(7);
  v.add("debris_vorn", forms::f64(c.debris_vorn));
  v.add("last_harvest_block", c.last_harvest_block);
  v.add("occupants", json::strings_to_json_array(c.occupants));
  if (c.structure) v.add("structure", structure_summary_to_value(*c.structure));
  v.add("terrain", c.terrain);
  v.add("x", c.x);
  v.add("y", c.y);
  return v.finish();
}

Value cells_to_json_array(std::span<const CellInfo> cells) { return forms::array_of(cells, cell_info_to_value); }

void write_world_watch(std::string& out, const WorldWatch& w) {
  CompactObject o(out);
  write_position(o.key("center"), w.center);
  o.u64("radius", w.radius);
  json::write_array(o.key("cells"), w.cells, write_cell_info);
  o.end();
}

Value world_watch_to_value(const WorldWatch& w) {
  // The member order differs from the compact form, which starts with the centre; cells sorts
  // before center.
  json::ObjectBuilder v(3);
  v.add("cells", cells_to_json_array(w.cells));
  v.add("center", position_to_value(w.center));
  v.add("radius", w.radius);
  return v.finish();
}

void write_epoch_summary(std::string& out, const EpochSummary& e) {
  CompactObject o(out);
  o.u64("index", e.index);
  o.u64("start_block", e.start_block);
  o.f64("epoch_treasury_vorn", e.epoch_treasury_vorn);
  o.f64("beacon_entropy_vorn", e.beacon_entropy_vorn);
  o.f64("beacon_target_vorn", e.beacon_target_vorn);
  o.end();
}

// The three amounts come before index and start_block only because of the key order; the compact
// writer starts with the index.
Value epoch_summary_to_value(const EpochSummary& e) {
  json::ObjectBuilder v(5);
  v.add("beacon_entropy_vorn", forms::f64(e.beacon_entropy_vorn));
  v.add("beacon_target_vorn", forms::f64(e.beacon_target_vorn));
  v.add("epoch_treasury_vorn", forms::f64(e.epoch_treasury_vorn));
  v.add("index", e.index);
  v.add("start_block", e.start_block);
  return v.finish();
}

namespace {

// One list of the 25 keys serves both forms, so they cannot drift apart.
template <class F>
constexpr void for_each_economy_field(const EconomySummary& e, F&& f) {
  // The sequence of these calls is the key order of the compact text. A field of EconomySummary
  // that is not listed here appears in neither form. The member's type matters too: a double or a
  // 64-bit count selects the matching overload in the callbacks.
  f("renew_cost_vorn", e.renew_cost_vorn);
  f("scout_cost_per_unit_vorn", e.scout_cost_per_unit_vorn);
  f("beacon_min_amount_vorn", e.beacon_min_amount_vorn);
  f("shelter_cost_vorn", e.shelter_cost_vorn);
  f("move_cost_plain_vorn", e.move_cost_plain_vorn);
  f("move_cost_swamp_vorn", e.move_cost_swamp_vorn);
  f("move_cost_mountain_vorn", e.move_cost_mountain_vorn);
  f("move_cost_ruin_vorn", e.move_cost_ruin_vorn);
  f("build_wall_cost_vorn", e.build_wall_cost_vorn);
  f("build_rampart_cost_vorn", e.build_rampart_cost_vorn);
  f("build_road_cost_vorn", e.build_road_cost_vorn);
  f("build_tower_cost_vorn", e.build_tower_cost_vorn);
  f("build_container_cost_vorn", e.build_container_cost_vorn);
  f("maintenance_wall_vorn", e.maintenance_wall_vorn);
  f("maintenance_rampart_vorn", e.maintenance_rampart_vorn);
  f("maintenance_road_vorn", e.maintenance_road_vorn);
  f("maintenance_tower_vorn", e.maintenance_tower_vorn);
  f("maintenance_container_vorn", e.maintenance_container_vorn);
  f("decay_wall_blocks", e.decay_wall_blocks);
  f("decay_rampart_blocks", e.decay_rampart_blocks);
  f("decay_road_blocks", e.decay_road_blocks);
  f("decay_tower_blocks", e.decay_tower_blocks);
  f("decay_container_blocks", e.decay_container_blocks);
  f("epoch_length_blocks", e.epoch_length_blocks);
  f("heartbeat_timeout_blocks", e.heartbeat_timeout_blocks);
}

// Holds a reference, so the temporary passed to the field list writes into the caller's open
// object. The overloads write amounts as floating point and block counts as unsigned integers.
struct EconomyCompact {
  CompactObject& o;
  void operator()(std::string_view k, double x) const { o.f64(k, x); }
  void operator()(std::string_view k, std::uint64_t x) const { o.u64(k, x); }
};

// Counted at compile time by visiting a default summary, so the arrays below grow with the list
// and need no number kept by hand.
constexpr std::size_t kEconomyFields = [] {
  std::size_t n = 0;
  for_each_economy_field(EconomySummary{}, [&n](std::string_view, auto) { ++n; });
  return n;
}();

// This overload pair does for the value tree what EconomyCompact does for the text.
Value economy_field_value(double x) { return forms::f64(x); }
Value economy_field_value(std::uint64_t x) { return Value(x); }

// The positions of the list's keys, taken in key order; found once.
const std::array<std::size_t, kEconomyFields>& economy_key_order() {
  // A local static is initialised once, even when several threads make the first call. Later calls
  // only read it.
  static const auto order = [] {
    std::array<std::string_view, kEconomyFields> keys;
    std::size_t n = 0;
    // The stored views point at string literals, so they outlive this visit.
    for_each_economy_field(EconomySummary{}, [&](std::string_view k, auto) { keys[n++] = k; });
    std::array<std::size_t, kEconomyFields> positions;
    std::iota(positions.begin(), positions.end(), std::size_t{0});
    // Sorts list positions by their keys and leaves the keys in place. The result starts 2, 12, 9:
    // beacon_min_amount_vorn is third in the list, followed in key order by
    // build_container_cost_vorn and build_rampart_cost_vorn.
    std::sort(positions.begin(), positions.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    return positions;
  }();
  return order;
}

}  // namespace

void write_economy_summary(std::string& out, const EconomySummary& e) {
  CompactObject o(out);
  for_each_economy_field(e, EconomyCompact{o});
  o.end();
}

Value economy_summary_to_value(const EconomySummary& e) {
  // Made in list order and added in key order, like the other builders.
  std::array<std::pair<std::string_view, Value>, kEconomyFields> fields;
  std::size_t n = 0;
  // The slot number equals the position in the field list, which is what the sorted positions
  // refer to. Visiting the fields in another order here would pair positions with the wrong keys.
  for_each_economy_field(e, [&](std::string_view k, auto x) { fields[n++] = {k, economy_field_value(x)}; });
  json::ObjectBuilder v(kEconomyFields);
  // The positions are a permutation, so each slot is moved from exactly once.
  for (std::size_t i : economy_key_order()) v.add(std::string(fields[i].first), std::move(fields[i].second));
  return v.finish();
}

}  // namespace vorn::model
