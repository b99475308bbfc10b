/*
 * Converts agent snapshots and the records inside them to JSON, and reads action requests back.
 * Snapshots, visible agents and messages have two forms: a compact writer that appends text to a
 * string in declaration order, and a builder that makes a value tree with sorted keys. The
 * snapshot functions call the functions of the nested records, so a change to one of those also
 * changes the snapshot. A field added to a two-form record has to go into both functions.
 */
#include "model/snapshot.hpp"

#include <array>

#include "model/json_forms.hpp"
#include "platform/json/writer.hpp"

namespace vorn::model {

using json::CompactObject;
using json::Value;

namespace {

// These three tables are indexed by the numeric value of their enum, so their entries must keep
// the order of the enumerators: Hostile is 2 and picks "hostile". The lookups below do no range
// check and need a declared enumerator.
constexpr std::array<std::string_view, 3> kRelationTexts = {"allied", "neutral", "hostile"};
constexpr std::array<std::string_view, 2> kMessageKindTexts = {"broadcast", "directed"};
constexpr std::array<std::string_view, 8> kFsmStateTexts = {"Explore", "InRuin",    "Encounter", "Critical",
                                                            "Recover", "Negotiate", "Combat",    "Scout"};

}  // namespace

std::string_view relation_text(Relation r) { return kRelationTexts[static_cast<std::size_t>(r)]; }
Value relation_to_value(Relation r) { return Value(relation_text(r)); }
std::string_view message_kind_text(MessageKind k) { return kMessageKindTexts[static_cast<std::size_t>(k)]; }
std::string_view fsm_state_text(FsmState s) { return kFsmStateTexts[static_cast<std::size_t>(s)]; }

void write_visible_agent(std::string& out, const VisibleAgent& a) {
  CompactObject o(out);
  o.str("agent_id", a.agent_id);
  o.str("owner", a.owner);
  o.u64("hp", a.hp);
  o.u64("hp_max", a.hp_max);
  o.f64("native_balance", a.native_balance);
  o.u64("distance", a.distance);
  o.boolean("same_owner", a.same_owner);
  // Relation and standing leave out their keys when absent, rather than writing null. The value
  // builder below makes the same choice.
  if (a.relation) o.str("relation", relation_text(*a.relation));
  if (a.standing) o.i64("standing", *a.standing);
  o.end();
}

// The value builders add their members in key order, so that the object
// takes them as they are, without a sort.

Value visible_agent_to_value(const VisibleAgent& a) {
  // Nine counts both optional members; seven are added when relation and standing are absent.
  json::ObjectBuilder v(9);
  v.add("agent_id", a.agent_id);
  v.add("distance", a.distance);
  v.add("hp", a.hp);
  v.add("hp_max", a.hp_max);
  v.add("native_balance", forms::f64(a.native_balance));
  v.add("owner", a.owner);
  if (a.relation) v.add("relation", relation_to_value(*a.relation));
  v.add("same_owner", a.same_owner);
  if (a.standing) v.add("standing", *a.standing);
  return v.finish();
}

Value visible_agents_to_json_array(std::span<const VisibleAgent> agents) {
  return forms::array_of(agents, visible_agent_to_value);
}

void write_world_message(std::string& out, const WorldMessage& m) {
  CompactObject o(out);
  o.str("kind", message_kind_text(m.kind));
  o.u64("block", m.block);
  o.str("from_agent_id", m.from_agent_id);
  // Unlike an agent's relation, an absent recipient keeps its key and is written as null.
  o.opt_str("to_agent_id", m.to_agent_id);
  write_position(o.key("position"), m.position);
  o.str("content", m.content);
  o.end();
}

// Holds the same six members as the compact writer, but in key order: block comes first here, kind
// comes first there.
Value world_message_to_value(const WorldMessage& m) {
  json::ObjectBuilder v(6);
  v.add("block", m.block);
  v.add("content", m.content);
  v.add("from_agent_id", m.from_agent_id);
  v.add("kind", message_kind_text(m.kind));
  v.add("position", position_to_value(m.position));
  v.add("to_agent_id", forms::opt(m.to_agent_id));
  return v.finish();
}

Value world_messages_to_json_array(std::span<const WorldMessage> messages) {
  return forms::array_of(messages, world_message_to_value);
}

void write_world_messages(std::string& out, std::span<const WorldMessage> messages) {
  // Uses the same element writer for a standalone list and for the list inside a snapshot, so a
  // message looks alike in both.
  json::write_array(out, messages, write_world_message);
}

// The payload is set even when it is null, while a missing reason leaves its key out.
Value action_request_to_value(const ActionRequest& a) {
  Value v = json::object();
  v.set("agent_id", a.agent_id);
  v.set("action", a.action);
  v.set("payload", a.payload);
  if (a.reason) v.set("reason", *a.reason);
  return v;
}

// Both limits keep their keys and become null when absent, so a reader can tell an unset limit
// from 0.
Value guidance_state_to_value(const GuidanceState& g) {
  Value v = json::object();
  v.set("text", g.text);
  v.set("remaining_ticks", forms::opt(g.remaining_ticks));
  v.set("expires_at_unix_ms", forms::opt(g.expires_at_unix_ms));
  return v;
}

// Keys follow the order of the struct, not the sorted order of the value builder, so the two forms
// agree in content but not in key sequence.
void write_agent_snapshot(std::string& out, const AgentSnapshot& s) {
  CompactObject o(out);
  o.str("agent_id", s.agent_id);
  o.str("owner", s.owner);
  o.u64("epoch", s.epoch);
  o.u64("current_block", s.current_block);
  o.u64("hp", s.hp);
  o.u64("hp_max", s.hp_max);
  o.f64("native_balance", s.native_balance);
  o.u64("epoch_badges", s.epoch_badges);
  o.u64("sleep_until_block", s.sleep_until_block);
  o.u64("last_heartbeat_block", s.last_heartbeat_block);
  o.str("agent_status", s.agent_status);
  write_position(o.key("position"), s.position);
  o.str("terrain_cn", s.terrain_cn);
  o.str("terrain_en", s.terrain_en);
  o.str("fsm_state", s.fsm_state);
  // Taken from the enum, whereas fsm_state above is a separately stored string; nothing here makes
  // the two agree.
  o.str("fsm", fsm_state_text(s.fsm));
  o.str_list("fsm_allowed_actions", s.fsm_allowed_actions);
  o.str_list("allowed_actions", s.allowed_actions);
  write_epoch_summary(o.key("current_epoch"), s.current_epoch);
  write_economy_summary(o.key("economy"), s.economy);
  write_world_watch(o.key("watch"), s.watch);
  json::write_array(o.key("visible_agents"), s.visible_agents, write_visible_agent);
  write_world_messages(o.key("recent_messages"), s.recent_messages);
  if (s.global_reputation) o.i64("global_reputation", *s.global_reputation);
  if (s.relations_schema_version) o.u64("relations_schema_version", *s.relations_schema_version);
  o.end();
}

Value agent_snapshot_to_value(const AgentSnapshot& s) {
  // Counts all members including the two optional ones; 23 are added when both are absent. A new
  // member belongs at its sorted place, where a shorter key precedes the longer ones it begins:
  // fsm, then fsm_allowed_actions, then fsm_state.
  json::ObjectBuilder v(25);
  v.add("agent_id", s.agent_id);
  v.add("agent_status", s.agent_status);
  v.add("allowed_actions", json::strings_to_json_array(s.allowed_actions));
  v.add("current_block", s.current_block);
  v.add("current_epoch", epoch_summary_to_value(s.current_epoch));
  v.add("economy", economy_summary_to_value(s.economy));
  v.add("epoch", s.epoch);
  v.add("epoch_badges", s.epoch_badges);
  v.add("fsm", fsm_state_text(s.fsm));
  v.add("fsm_allowed_actions", json::strings_to_json_array(s.fsm_allowed_actions));
  v.add("fsm_state", s.fsm_state);
  if (s.global_reputation) v.add("global_reputation", *s.global_reputation);
  v.add("hp", s.hp);
  v.add("hp_max", s.hp_max);
  v.add("last_heartbeat_block", s.last_heartbeat_block);
  v.add("native_balance", forms::f64(s.native_balance));
  v.add("owner", s.owner);
  v.add("position", position_to_value(s.position));
  v.add("recent_messages", world_messages_to_json_array(s.recent_messages));
  if (s.relations_schema_version) v.add("relations_schema_version", *s.relations_schema_version);
  v.add("sleep_until_block", s.sleep_until_block);
  v.add("terrain_cn", s.terrain_cn);
  v.add("terrain_en", s.terrain_en);
  v.add("visible_agents", visible_agents_to_json_array(s.visible_agents));
  v.add("watch", world_watch_to_value(s.watch));
  return v.finish();
}

namespace {

// The position of an entry is the index passed to the switch in read_action_request, so entries
// and cases must be reordered together. A defaulted field that is missing keeps the initial value
// of ActionRequest: a null payload or an empty reason.
constexpr json::Field kActionRequestFields[] = {
    {"agent_id", json::Presence::Required},
    {"action", json::Presence::Required},
    {"payload", json::Presence::Defaulted},
    {"reason", json::Presence::Defaulted},
};

constexpr json::RecordSpec kActionRequestSpec{"struct ActionRequest", kActionRequestFields};

}  // namespace

// The record reader drives the parse and calls the lambda with the index of a field, whose value
// the lambda then reads from the same reader. A failure in any field is passed up, and the partly
// filled request is dropped.
json::Result<ActionRequest> read_action_request(json::Reader& r) {
  ActionRequest a;
  auto got = json::read_record(r, kActionRequestSpec, [&](std::size_t i) -> json::Result<void> {
    switch (i) {
      case 0: {
        auto s = r.read_string();
        if (!s) return std::unexpected(std::move(s.error()));
        a.agent_id = std::move(*s);
        return {};
      }
      case 1: {
        auto s = r.read_string();
        if (!s) return std::unexpected(std::move(s.error()));
        a.action = std::move(*s);
        return {};
      }
      case 2: {
        // Accepts any JSON value, not just an object; its shape is not checked here.
        auto v = r.parse_value();
        if (!v) return std::unexpected(std::move(v.error()));
        a.payload = std::move(*v);
        return {};
      }
      // Index 3, the reason. Null has to be tried first, because the string read that follows
      // handles only text. An explicit null therefore gives the same empty reason as a missing
      // key.
      default: {
        auto null = r.take_null();
        if (!null) return std::unexpected(std::move(null.error()));
        if (*null) {
          a.reason.reset();
          return {};
        }
        auto s = r.read_string();
        if (!s) return std::unexpected(std::move(s.error()));
        a.reason = std::move(*s);
        return {};
      }
    }
  });
  if (!got) return std::unexpected(std::move(got.error()));
  return a;
}

json::Result<ActionRequest> read_action_request(std::string_view text) {
  // The option is set here because the other overload uses whatever reader it is handed and cannot
  // apply it afterwards.
  json::Reader r(text, json::ReaderOptions{.canonical_integers = true});
  return read_action_request(r);
}

}  // namespace vorn::model
