/*
 * Serves fixed game texts and a description of the HTTP API from data built into the program.
 * Excerpts are found by matching an id against one table and taking the text at the same position
 * in a second one, so both tables must keep the same order. The manifest is put together from a
 * constant endpoint table on each call. Nothing here changes shared state or reads a file.
 */
#include "knowledge/knowledge.hpp"

#include <array>

namespace vorn::knowledge {

namespace embedded {
// `extern` is needed on these: a const at namespace scope otherwise has internal linkage and could
// not refer to a definition in another source file.
extern const std::string_view rules_json;
extern const std::string_view index_json;
extern const std::string_view _00_glossary_md;
extern const std::string_view _02_world_rules_md;
extern const std::string_view _04_how_to_play_md;
extern const std::string_view _08_causal_chains_md;
extern const std::string_view _09_epoch_mechanism_md;
extern const std::string_view _10_structures_and_building_md;
extern const std::string_view _11_map_coordinates_and_navigation_md;
}  // namespace embedded

namespace {

// The position of an id here selects its text in wiki_excerpt(), so an id added, removed or moved
// must be matched there.
constexpr std::array<std::string_view, 7> kIds = {
    "00-glossary",        "02-world-rules",          "04-how-to-play",
    "08-causal-chains",   "09-epoch-mechanism",      "10-structures-and-building",
    "11-map-coordinates-and-navigation",
};

// One row of the manifest. `constraints` may be null, which leaves that member out of the output;
// the three other strings are used without a check and must be set.
struct Endpoint {
  const char* method;
  const char* path;
  const char* summary;
  // In this code the flag only adds the header line to the manifest entry, so it has to be kept in
  // step with what the route really demands.
  bool admin;
  const char* constraints;
};

// Every route but the settings page, in the order agents read them.
constexpr Endpoint kEndpoints[] = {
    {"GET", "/health", "Liveness", false, nullptr},
    {"GET", "/v1/meta/knowledge/rules", "Embedded world rules and constraints (JSON)", false, nullptr},
    {"GET", "/v1/meta/knowledge/wiki", "Wiki excerpt index (JSON); not full project wiki", false, nullptr},
    {"GET", "/v1/meta/knowledge/wiki/:doc_id", "Single wiki excerpt body (Markdown in JSON)", false, nullptr},
    {"GET", "/v1/meta/knowledge/capabilities", "This manifest (JSON)", false, nullptr},
    {"GET", "/v1/settings", "Settings snapshot; includes agent_id_live", false, nullptr},
    {"POST", "/v1/settings", "Save settings", true, nullptr},
    {"POST", "/v1/register",
     "Register agent on chain; optional JSON `{ \"agent_name\": \"\u2026\" }` sets local personality display line (not on-chain)",
     true, nullptr},
    {"GET", "/v1/identity", "Signer EVM address, chain-resolved agent_id, bound agent_id, memory namespace (no secrets)",
     false, nullptr},
    {"GET", "/v1/runtime/info", "Bound agent_id, tick_interval_ms, mode", false, nullptr},
    {"GET", "/v1/mode", "Current run mode", false, nullptr},
    {"POST", "/v1/mode/switch", "Switch mode", true, nullptr},
    {"GET", "/v1/agents/:id", "Agent summary", false, nullptr},
    {"GET", "/v1/agents/:id/state", "Full state (snapshot + runtime + control)", false, nullptr},
    {"GET", "/v1/cells/:x/:y", "Cell info", false, nullptr},
    {"GET", "/v1/epoch", "Epoch info", false, nullptr},
    {"GET", "/v1/messages/recent", "Recent messages (query: limit, optional agent_id)", false, nullptr},
    {"GET", "/v1/world/watch", "Watch grid (query: x, y, radius)", false, nullptr},
    {"GET", "/v1/snapshots/:agent_id", "Agent snapshot from chain", false, nullptr},
    {"POST", "/v1/actions/validate", "Validate action without submitting", false, nullptr},
    {"POST", "/v1/agents/:id/submit", "Submit one on-chain action", false, nullptr},
    {"GET", "/v1/agents/:id/memory/turns", "Memory turns", false, nullptr},
    {"GET", "/v1/agents/:id/memory/recent", "Recent memory", false, nullptr},
    {"DELETE", "/v1/agents/:id/memory", "Clear memory", false, nullptr},
    {"POST", "/v1/agents/:id/macros/run", "Run macro", true, nullptr},
    {"POST", "/v1/agents/:id/macros/cancel", "Cancel macro", true, nullptr},
    {"GET", "/v1/agents/:id/macros/status", "Macro status", false, nullptr},
    {"POST", "/v1/agents/:id/autopilot/start", "Start autopilot", true, nullptr},
    {"POST", "/v1/agents/:id/autopilot/stop", "Stop autopilot", true, nullptr},
    {"GET", "/v1/agents/:id/autopilot/status", "Autopilot status", false, nullptr},
    {"POST", "/v1/crypto/eth-keygen",
     "Generate ETH keypair and append to local JSON key store; loopback client + x-vorn-local-agent: 1 only", true,
     "loopback peer only"},
    {"GET", "/v1/crypto/eth-keys", "Read locally stored generated ETH keys (append-only history)", true,
     "loopback peer only"},
    {"POST", "/v1/chain/evm/jsonrpc",
     "Forward whitelisted eth_* JSON-RPC to node HTTP (derive from SUBSTRATE_WS_URL unless memory backend)", true,
     "loopback peer only"},
    {"POST", "/v1/faucet/claim", "Proxy claim to external faucet POST /claim (server-side API key)", true,
     "loopback peer only; body: { \"address\": \"0x\u2026\" }"},
};

}  // namespace

std::string_view rules_json_text() { return embedded::rules_json; }
std::string_view wiki_index_text() { return embedded::index_json; }

std::span<const std::string_view> wiki_excerpt_ids() { return kIds; }

// The id must match in full, case included: "04-how-to-play" is found at index 2 and returns the
// third text, while "04" finds nothing. The result is a view, so the text is not copied.
std::optional<std::string_view> wiki_excerpt(std::string_view doc_id) {
  // Holds addresses of the views, so a view is read only once its id has matched.
  const std::string_view* texts[] = {
      &embedded::_00_glossary_md,        &embedded::_02_world_rules_md,
      &embedded::_04_how_to_play_md,     &embedded::_08_causal_chains_md,
      &embedded::_09_epoch_mechanism_md, &embedded::_10_structures_and_building_md,
      &embedded::_11_map_coordinates_and_navigation_md,
  };
  // The bound comes from the id table alone. With fewer texts than ids, a match on the last id
  // would read past the end of `texts`, and the compiler need not complain.
  for (std::size_t i = 0; i < kIds.size(); ++i) {
    if (kIds[i] == doc_id) return *texts[i];
  }
  return std::nullopt;
}

// Turns each table row into an object and keeps the table's order in the array. The /health row,
// with neither flag nor constraints, yields just method, path and summary; the eth-keygen row
// yields all five members.
json::Value capabilities_manifest() {
  json::Array endpoints;
  for (const auto& e : kEndpoints) {
    json::Value o = json::object();
    // Absent members are left out, not written as null or false, so a client tests for the member
    // itself.
    if (e.admin) o.set("admin_header", "x-vorn-local-agent: 1");
    if (e.constraints) o.set("constraints", e.constraints);
    o.set("method", e.method);
    o.set("path", e.path);
    o.set("summary", e.summary);
    endpoints.push_back(std::move(o));
  }
  json::Value m = json::object();
  // The array is moved into the manifest, so `endpoints` must not be used after this.
  m.set("endpoints", std::move(endpoints));
  m.set("schema_version", 1);
  m.set("service", "vorn-standalone-api");
  return m;
}

}  // namespace vorn::knowledge
