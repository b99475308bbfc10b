#pragma once
// What one agent sees in one read of the world, and the records that travel
// with it: other agents, world messages, the behaviour state, an action
// request and operator guidance. Agent ids are texts everywhere.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/world.hpp"
#include "platform/json/json.hpp"
#include "platform/json/reader.hpp"

namespace vorn::model {

enum class Relation : std::uint8_t { Allied, Neutral, Hostile };
std::string_view relation_text(Relation r);  // "allied", "neutral", "hostile"
json::Value relation_to_value(Relation r);

enum class MessageKind : std::uint8_t { Broadcast, Directed };
std::string_view message_kind_text(MessageKind k);  // "broadcast", "directed"

enum class FsmState : std::uint8_t { Explore, InRuin, Encounter, Critical, Recover, Negotiate, Combat, Scout };
// The state's name: its text, its log form and its JSON string alike.
std::string_view fsm_state_text(FsmState s);

struct VisibleAgent {
  std::string agent_id;
  std::string owner;
  std::uint32_t hp = 0;
  std::uint32_t hp_max = 0;
  double native_balance = 0.0;
  std::uint32_t distance = 0;  // Manhattan distance to the snapshot's agent
  bool same_owner = false;
  std::optional<Relation> relation;      // key left out when absent
  std::optional<std::int32_t> standing;  // key left out when absent
  bool operator==(const VisibleAgent&) const = default;
};

struct WorldMessage {
  MessageKind kind = MessageKind::Broadcast;
  std::uint64_t block = 0;
  std::string from_agent_id;
  std::optional<std::string> to_agent_id;  // null for a broadcast
  Position position;
  std::string content;
  bool operator==(const WorldMessage&) const = default;
};

struct ActionRequest {
  std::string agent_id;
  std::string action;
  json::Value payload;                // null when the request carries none
  std::optional<std::string> reason;  // key left out when absent
  bool operator==(const ActionRequest&) const = default;
};

struct GuidanceState {
  std::string text;
  std::optional<std::uint32_t> remaining_ticks;
  std::optional<std::uint64_t> expires_at_unix_ms;
  bool operator==(const GuidanceState&) const = default;
};

struct AgentSnapshot {
  std::string agent_id;
  std::string owner;
  std::uint64_t epoch = 0;
  std::uint64_t current_block = 0;
  std::uint32_t hp = 0;
  std::uint32_t hp_max = 0;
  double native_balance = 0.0;
  std::uint32_t epoch_badges = 0;
  std::uint64_t sleep_until_block = 0;
  std::uint64_t last_heartbeat_block = 0;
  std::string agent_status;
  Position position;
  std::string terrain_cn;
  std::string terrain_en;
  std::string fsm_state;
  FsmState fsm = FsmState::Explore;
  std::vector<std::string> fsm_allowed_actions;
  std::vector<std::string> allowed_actions;
  EpochSummary current_epoch;
  EconomySummary economy;
  WorldWatch watch;
  std::vector<VisibleAgent> visible_agents;
  std::vector<WorldMessage> recent_messages;
  std::optional<std::int32_t> global_reputation;          // key left out when absent
  std::optional<std::uint32_t> relations_schema_version;  // key left out when absent
  bool operator==(const AgentSnapshot&) const = default;
};

void write_agent_snapshot(std::string& out, const AgentSnapshot& s);
json::Value agent_snapshot_to_value(const AgentSnapshot& s);

void write_visible_agent(std::string& out, const VisibleAgent& a);
json::Value visible_agent_to_value(const VisibleAgent& a);
json::Value visible_agents_to_json_array(std::span<const VisibleAgent> agents);

void write_world_message(std::string& out, const WorldMessage& m);
json::Value world_message_to_value(const WorldMessage& m);
json::Value world_messages_to_json_array(std::span<const WorldMessage> messages);
// A compact array of messages: the recent-messages answer and a snapshot's list.
void write_world_messages(std::string& out, std::span<const WorldMessage> messages);

// ActionRequest and GuidanceState only ever appear inside generic documents.
json::Value action_request_to_value(const ActionRequest& a);
json::Value guidance_state_to_value(const GuidanceState& g);

// Reads an ActionRequest as an object or as an array [agent_id, action,
// payload, reason]; keys other than the four are read through and dropped.
// Request bodies make the reader with canonical integers, so that a payload's
// -0 is held as 0.
json::Result<ActionRequest> read_action_request(json::Reader& r);
// Reads the first JSON value of `text` as a request body does: canonical
// integers, and nothing after the value is examined.
json::Result<ActionRequest> read_action_request(std::string_view text);

}  // namespace vorn::model
