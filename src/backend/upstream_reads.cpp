// The read operations of the chain backend. Every answer is read at one
// anchored block, the newest finalized one the node has announced, and the
// reads of one dependency level go out together:
//   snapshot: the agent; then the grid of the watch square (its own cell
//   among them), the agents listed on its cell, the epoch items and the
//   relations probe; then the occupants and debris of the cells that exist,
//   the records of the listed agents and the owner's reputation; then the
//   pair standings of the foreign owners.
//   watch and cell: the grid, then the occupants and debris.

#include <algorithm>
#include <map>

#include "backend/upstream_backend.hpp"
#include "chain/helpers.hpp"
#include "chain/relations.hpp"
#include "chain/storage_access.hpp"
#include "model/defaults.hpp"
#include "platform/log.hpp"

namespace vorn::backend {

using chain::ChainError;
using chain::ReadBatch;

namespace {

constexpr double kUnitsPerToken = 1e18;
// Visibility is judged after the messages are read, so more are examined than kept: up to 64 are
// looked through for up to 8 that the agent may see.
constexpr std::size_t kMessagesExamined = 64;
constexpr std::size_t kMessagesKept = 8;

// For reported amounts, where rounding is acceptable: 2500000000000000000 units give 2.5. The
// balance thresholds use the integer `energy_tokens` instead.
double whole_tokens_f64(chain::u128 units) { return static_cast<double>(units) / kUnitsPerToken; }

std::string_view terrain_name(chain::Terrain t) {
  std::string_view s = chain::to_string(t);
  // Keeps what follows the first "::", so that a name such as "Terrain::Well" becomes "Well". The
  // text must contain "::"; without it the result would lose its first letter.
  return s.substr(s.find("::") + 2);
}

// Subtracts as unsigned, because a signed difference could overflow. For 3 and 5 the difference
// reads as -2 and gives 2. For INT32_MAX and -1 it reads as INT32_MIN, and negating it as unsigned
// still gives 2147483648. Larger distances wrap around.
std::uint32_t abs_diff_wrapping(std::int32_t a, std::int32_t b) {
  const auto d = static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
  return d < 0 ? 0u - static_cast<std::uint32_t>(d) : static_cast<std::uint32_t>(d);
}

// From (0,0) to (3,4) this is 7. The sum is unsigned and wraps as well.
std::uint32_t manhattan_wrapping(model::Position a, model::Position b) {
  return abs_diff_wrapping(a.x, b.x) + abs_diff_wrapping(a.y, b.y);
}

// A WARN line of the relations target; the lines of its kind held back since
// the last one are counted on it.
void warn_relations(std::string_view message, std::uint64_t held_back) {
  if (held_back == 0) return chain::emit_relations_event(message);
  log::warn(log::kRelations, message, {{"held_back", held_back}});
}

// The cells of a watch square, columns from the lowest x and in each column
// the rows from the lowest y; coordinates with a negative part are never read.
class WatchRead {
 public:
  // Works in 64 bits so that adding the radius cannot overflow, then clamps to 0..INT32_MAX.
  // Centre (1,5) with radius 2 gives columns 0 to 3 and rows 3 to 7, which is 20 cells. A square
  // wholly on the negative side has its end below its start and holds no cells.
  WatchRead(std::int32_t x, std::int32_t y, std::uint32_t radius) {
    const std::int64_t r = radius;
    const std::int64_t x0 = std::max<std::int64_t>(std::int64_t{x} - r, 0);
    const std::int64_t x1 = std::min<std::int64_t>(std::int64_t{x} + r, INT32_MAX);
    const std::int64_t y0 = std::max<std::int64_t>(std::int64_t{y} - r, 0);
    const std::int64_t y1 = std::min<std::int64_t>(std::int64_t{y} + r, INT32_MAX);
    // With one empty range the product can be negative, and as a size_t it would ask for an
    // enormous reservation.
    if (x0 <= x1 && y0 <= y1) cells_.reserve(static_cast<std::size_t>((x1 - x0 + 1) * (y1 - y0 + 1)));
    // The 64-bit counters let the loop end when the upper bound is INT32_MAX; a 32-bit one would
    // overflow there.
    for (std::int64_t cx = x0; cx <= x1; ++cx) {
      for (std::int64_t cy = y0; cy <= y1; ++cy) {
        cells_.emplace_back(static_cast<std::int32_t>(cx), static_cast<std::int32_t>(cy));
      }
    }
  }
  // Calls go in this order: plan_grid, run that batch, plan_rest with its results, run the second
  // batch, finish. A later step reads what the batch before it brought back.
  void plan_grid(ReadBatch& grid) {
    for (auto& c : cells_) c.plan_grid(grid);
  }
  void plan_rest(const ReadBatch& grid, ReadBatch& rest, chain::RuntimeKind kind) {
    for (auto& c : cells_) c.plan_rest(grid, rest, kind);
  }
  // The first failing cell fails the whole square.
  chain::Result<std::vector<model::CellInfo>> finish(const ReadBatch& rest) const {
    std::vector<model::CellInfo> out;
    for (const auto& c : cells_) {
      auto cell = c.finish(rest);
      if (!cell) return std::unexpected(std::move(cell.error()));
      // A cell that does not exist on the chain is left out, so the result can be shorter than the
      // square and must not be indexed by position.
      if (*cell) out.push_back(cell_info_from_chain(**cell));
    }
    return out;
  }

 private:
  std::vector<chain::CellRead> cells_;
};

bool message_visible_to(const chain::ChainMessage& m, std::uint64_t agent, model::Position at, std::int32_t radius) {
  // A directed message is seen by its sender and its recipient at any distance, and by nobody
  // else.
  if (m.kind == model::MessageKind::Directed) return m.sender == agent || (m.recipient && *m.recipient == agent);
  // The reach is a diamond, not the watch square: with radius 2, a message one step away on both
  // axes is seen, while one at two steps by one has distance 3 and is not. The radius must not be
  // negative, as the cast would make it huge.
  return manhattan_wrapping(at, m.position) <= static_cast<std::uint32_t>(radius);
}

}  // namespace

model::CellInfo cell_info_from_chain(const chain::WorldCell& cell) {
  model::CellInfo c;
  c.x = cell.x;
  c.y = cell.y;
  c.terrain = std::string(terrain_name(cell.terrain));
  // The list carries one entry with the number, such as "count:3", not the occupants' ids. An
  // empty cell leaves the list empty.
  if (cell.occupant_count != 0) c.occupants.push_back("count:" + std::to_string(cell.occupant_count));
  c.debris_vorn = whole_tokens_f64(cell.debris);
  c.last_harvest_block = cell.last_harvest_block;
  if (cell.structure) {
    model::StructureSummary s;
    s.kind = std::string(chain::to_string(cell.structure->kind));
    s.owner = cell.structure->owner;
    s.maintenance_active = cell.structure->maintenance_active;
    s.unpaid_since_block = cell.structure->unpaid_since_block;
    s.last_maintenance_settled_block = cell.structure->last_maintenance_settled_block;
    c.structure = std::move(s);
  }
  return c;
}

Async<bool> UpstreamGameBackend::agent_exists(const std::string& agent_id) {
  auto id = chain::parse_agent_id(agent_id);
  // A malformed id is an error, not a false, and is returned without a log line because no read
  // has failed.
  if (!id) co_return std::unexpected(id.error());
  auto got = co_await chain::fetch_agent_info(p_.chain, *id);
  if (!got) co_return std::unexpected(read_failure(got.error()));
  co_return got->has_value();
}

Async<model::CellInfo> UpstreamGameBackend::cell(std::int32_t x, std::int32_t y) {
  auto got = co_await chain::read_world_cell(p_.chain, x, y);
  if (!got) co_return std::unexpected(read_failure(got.error()));
  // Asking for one cell that does not exist is an error, whereas `watch` leaves such cells out. It
  // does not pass through `read_failure`, since the read itself succeeded.
  if (!*got) {
    co_return std::unexpected(
        ChainError::read_failed("cell not found at (" + std::to_string(x) + "," + std::to_string(y) + ")"));
  }
  co_return cell_info_from_chain(**got);
}

Async<std::uint64_t> UpstreamGameBackend::epoch() {
  auto got = co_await chain::read_epoch_summary(p_.chain);
  if (!got) co_return std::unexpected(read_failure(got.error()));
  co_return std::uint64_t{got->index};
}

Async<model::WorldWatch> UpstreamGameBackend::watch(std::int32_t x, std::int32_t y, std::uint32_t radius) {
  model::WorldWatch w;
  w.center = {x, y};
  w.radius = radius;
  // The number of cells grows with the square of the radius: 2 gives up to 25 cells, 10 up to 441.
  WatchRead square(x, y, radius);
  auto view = co_await p_.chain.client->anchor(chain::read_waits());
  if (!view) co_return std::unexpected(read_failure("anchor to current block", view.error()));
  ReadBatch grid(*view);
  square.plan_grid(grid);
  co_await grid.run(*p_.chain.client);
  // Built on the same view as the grid, so occupants and debris belong to the block the grid was
  // read at.
  ReadBatch rest(*view);
  square.plan_rest(grid, rest, p_.chain.client->kind());
  co_await rest.run(*p_.chain.client);
  // One unreadable cell fails this whole answer; a snapshot instead goes on with an empty watch.
  auto cells = square.finish(rest);
  if (!cells) co_return std::unexpected(read_failure(cells.error()));
  w.cells = std::move(*cells);
  co_return w;
}

Async<model::AgentSnapshot> UpstreamGameBackend::get_agent(const std::string& agent_id) {
  co_return co_await agent_snapshot(agent_id);
}

// Derives the agent's behaviour state from its surroundings and the state remembered from the last
// snapshot, stores the new one, and then adds actions that depend on the cell and the balance.
UpstreamGameBackend::Behaviour UpstreamGameBackend::decide_behaviour(
    const std::string& agent_id_text, std::string_view terrain, const model::WorldWatch& watch,
    const chain::ChainAgent& agent, std::uint64_t balance, std::span<const model::WorldMessage> messages,
    std::size_t cell_agents, const std::optional<chain::WorldCell>& own_cell) {
  std::optional<model::FsmState> previous;
  {
    // The lock is released while the state is derived. Two snapshots of one agent at the same time
    // may start from the same previous state, and the one that stores last is remembered.
    std::lock_guard lock(fsm_mutex_);
    if (auto it = previous_fsm_states_.find(agent_id_text); it != previous_fsm_states_.end()) previous = it->second;
  }
  const model::FsmState state = model::derive_fsm_state(terrain, watch, agent.hp, agent.hp_max, balance, messages,
                                                        cell_agents, previous, model::FsmThresholds{});
  {
    std::lock_guard lock(fsm_mutex_);
    previous_fsm_states_.insert_or_assign(agent_id_text, state);
  }
  std::vector<std::string> actions = model::fsm_allowed_actions(state);
  // Building needs a cell that exists and is free. In Explore on a Plain, a balance of 100 adds
  // "build" but not "build_wall"; 120 adds both. An agent whose cell is not on the chain gets
  // neither this branch nor the next.
  if (own_cell && !own_cell->structure) {
    if (state == model::FsmState::Explore && balance >= 80) {
      chain::push_unique_action(actions, "build");
      if ((terrain == "Well" || terrain == "Plain") && balance >= 120) chain::push_unique_action(actions, "build_wall");
    }
  } else if (own_cell) {
    // The owner of the structure may fund, maintain or demolish it from any state. Somebody else's
    // structure offers an action only when it is a wall and the agent is in Encounter or Combat.
    if (own_cell->structure->owner == agent.owner) {
      chain::push_unique_action(actions, "fund_structure");
      chain::push_unique_action(actions, "set_structure_maintenance");
      chain::push_unique_action(actions, "demolish");
    } else if (own_cell->structure->kind == chain::StructureKind::Wall &&
               (state == model::FsmState::Encounter || state == model::FsmState::Combat)) {
      chain::push_unique_action(actions, "siege_wall");
    }
  }
  // These two do not depend on the cell. Register_shelter asks for the balance alone, so it is
  // offered even in Critical.
  if (state != model::FsmState::Critical && balance >= 20) chain::push_unique_action(actions, "contribute_beacon");
  if (balance >= 2000) chain::push_unique_action(actions, "register_shelter");
  // The first list is narrowed by state and balance; the second holds the full set of action
  // names. `validate_action` checks against the second, so the state's list guides the caller
  // without limiting what passes there.
  return Behaviour{state, chain::move_action_first(std::move(actions)),
                   chain::move_action_first(model::all_action_names())};
}

// Not a coroutine itself: the bound on waiting is made at the call, not when the result is first
// awaited. `agent_id` is passed on by reference and must outlive that await.
Async<model::AgentSnapshot> UpstreamGameBackend::agent_snapshot(const std::string& agent_id) {
  return snapshot_within(agent_id, chain::read_waits());
}

// Differs from `agent_snapshot` in its bound alone, so a submission is judged on the same state
// and actions a reader would see.
Async<model::AgentSnapshot> UpstreamGameBackend::submission_snapshot(const std::string& agent_id) {
  return snapshot_within(agent_id, chain::submission_read_waits());
}

// Gathers the snapshot in up to four batches at one view. A failure in the agent, the epoch, the
// message window or the agent's own cell fails the snapshot. A failure in the watch square, the
// cell's agent list, the listed agents or the relations leaves that part empty.
Async<model::AgentSnapshot> UpstreamGameBackend::snapshot_within(const std::string& agent_id, chain::WaitsUntil waits) {
  const chain::UpstreamChain& c = p_.chain;
  chain::ChainClient& client = *c.client;
  const chain::RuntimeKind kind = client.kind();
  auto id = chain::parse_agent_id(agent_id);
  if (!id) co_return std::unexpected(id.error());
  // The snapshot's reads share one bound for waiting on the link.
  auto view = co_await client.anchor(waits);
  if (!view) co_return std::unexpected(read_failure("anchor to current block", view.error()));

  ReadBatch first(*view);
  // The constructor adds its reads to the batch, so it must come before the run, and `finish`
  // after it. The same holds for the epoch, relations and candidate reads below.
  chain::AgentRead agent_read(*id, first);
  co_await first.run(client);
  auto found = agent_read.finish(first, kind);
  if (!found) co_return std::unexpected(read_failure(found.error()));
  if (!*found) co_return std::unexpected(ChainError::agent_not_found(agent_id));
  const chain::ChainAgent agent = std::move(**found);
  const model::Position at{agent.position.x, agent.position.y};
  // An agent with a negative coordinate stands on no cell, so no agent list is asked for it.
  const bool on_grid = at.x >= 0 && at.y >= 0;

  ReadBatch second(*view);
  // Read apart from the square although the square covers it: actions depend on this cell, so its
  // failure must be told from that of a neighbour.
  chain::CellRead own_cell_read(at.x, at.y);
  own_cell_read.plan_grid(second);
  // The configured radius must not be negative: -1 would become 4294967295 here.
  WatchRead square(at.x, at.y, static_cast<std::uint32_t>(p_.context_radius));
  square.plan_grid(second);
  std::optional<ReadBatch::Slot> cell_agents_slot;
  if (on_grid) cell_agents_slot = second.add("Agent", "AgentsByCell", {chain::cell_storage_key(at.x, at.y)});
  chain::EpochRead epoch_read(*view, kind, second);
  chain::RelationsProbe probe(*c.relations, *view, kind, second);
  co_await second.run(client);

  auto epoch = epoch_read.finish(second);
  if (!epoch) co_return std::unexpected(read_failure(epoch.error()));
  auto window = chain::read_recent_messages(*c.messages, kMessagesExamined, client.chain_generation());
  if (!window) co_return std::unexpected(read_failure(window.error()));
  std::vector<model::WorldMessage> messages;
  // Goes from the back of the window and stops once enough messages are kept. Visibility is tested
  // before the message is moved out, as the test reads its sender and position.
  for (auto it = window->rbegin(); it != window->rend() && messages.size() < kMessagesKept; ++it) {
    if (message_visible_to(*it, *id, at, p_.context_radius)) messages.push_back(chain::to_world_message(std::move(*it)));
  }

  std::vector<std::uint64_t> cell_agent_ids;
  if (cell_agents_slot) {
    // The outer level says whether the read succeeded, the inner one whether an entry exists. If
    // either is missing, or the decoding fails, the list stays empty and the agent appears alone.
    const auto& listed = second.result(*cell_agents_slot);
    if (listed && *listed) {
      auto ids = chain::decode_agents_by_cell(**listed);
      if (ids) cell_agent_ids = std::move(*ids);
    }
  }
  const chain::RelationsCapability relations = probe.finish(second);

  ReadBatch third(*view);
  own_cell_read.plan_rest(second, third, kind);
  square.plan_rest(second, third, kind);
  std::optional<ReadBatch::Slot> reputation_slot;
  if (relations.supported) {
    reputation_slot = third.add("Relations", "GlobalReputation", {chain::owner_bytes_key(agent.owner_account)});
  }
  // The agent's own record was read at this very block already.
  std::vector<std::optional<chain::AgentRead>> candidate_reads;
  // Keeps one slot per listed id, an empty one for the agent itself, so that both lists can be
  // walked with the same index later.
  for (std::uint64_t listed : cell_agent_ids) {
    if (listed == *id) {
      candidate_reads.emplace_back();
    } else {
      candidate_reads.emplace_back(chain::AgentRead(listed, third));
    }
  }
  co_await third.run(client);

  auto own_cell = own_cell_read.finish(third);
  if (!own_cell) co_return std::unexpected(read_failure(own_cell.error()));
  // A cell that does not exist is no failure: the terrain is "Unknown" and the cell-based actions
  // drop out.
  const std::string terrain = *own_cell ? std::string(terrain_name((*own_cell)->terrain)) : "Unknown";
  model::WorldWatch watch;
  watch.center = at;
  watch.radius = static_cast<std::uint32_t>(p_.context_radius);
  // A failure is dropped here on purpose of the optional part: the watch keeps its centre and
  // radius and has no cells.
  if (auto cells = square.finish(third)) watch.cells = std::move(*cells);

  // None means unsupported or unreadable, which a caller can tell from 0, the value for an owner
  // without an entry.
  std::optional<std::int32_t> global_reputation;
  if (reputation_slot) {
    const auto& got = third.result(*reputation_slot);
    const bool frontier = kind == chain::RuntimeKind::Frontier;
    std::optional<std::string> failure;
    if (!got) {
      failure = "global_reputation: " +
                std::string(frontier ? "fetch GlobalReputation" : "fetch GlobalReputation (native)");
    } else if (!*got) {
      global_reputation = 0;
    } else if (auto v = chain::decode_u32_value(**got)) {
      // The decoded u32 is the bit pattern of a signed number: 4294967291 becomes -5.
      global_reputation = static_cast<std::int32_t>(*v);
    } else {
      failure = "global_reputation: decode GlobalReputation";
    }
    const std::string key = "reputation " + chain::owner_text(agent.owner_account);
    if (!failure) {
      relations_warnings_.succeeded(key);
    } else if (auto held_back = relations_warnings_.failed(key)) {
      // `failed` yields a count when a line is due and nothing while it is held back, so a lasting
      // failure does not write a line per snapshot.
      warn_relations(*failure, *held_back);
    }
  }

  struct Candidate {
    std::uint64_t id;
    const chain::ChainAgent* record;
    std::optional<chain::ChainAgent> owned;
  };
  std::vector<Candidate> candidates;
  for (std::size_t i = 0; i < cell_agent_ids.size(); ++i) {
    if (!candidate_reads[i]) {
      candidates.push_back({cell_agent_ids[i], &agent, std::nullopt});
      continue;
    }
    auto got = candidate_reads[i]->finish(third, kind);
    // An agent whose record is absent or unreadable is left out of the visible ones, yet its id
    // still counts in the number of agents on the cell.
    if (got && *got) candidates.push_back({cell_agent_ids[i], nullptr, std::move(**got)});
  }
  // Pointers into `owned` are set once the list is complete, because growing the vector moves its
  // elements. Nothing may be added to or removed from `candidates` after this.
  for (Candidate& cand : candidates) {
    if (cand.owned) cand.record = &*cand.owned;
  }

  struct Standing {
    std::optional<ReadBatch::Slot> slot;
    std::optional<std::int32_t> standing;
    std::optional<model::Relation> relation;
  };
  std::map<chain::OwnerAccount, Standing> owner_relations;
  if (relations.supported) {
    ReadBatch fourth(*view);
    for (const Candidate& cand : candidates) {
      const chain::OwnerAccount& other = cand.record->owner_account;
      // Agents of one foreign owner share a single read, and agents of the same owner need none.
      if (other == agent.owner_account || owner_relations.contains(other)) continue;
      // The pair is keyed with the smaller account first, so both owners reach the same entry
      // whichever of them asks. `lo` and `hi` refer to the accounts themselves, which outlive this
      // pass.
      const auto& [lo, hi] = std::minmax(agent.owner_account, other);
      std::vector<scale::Value> keys{chain::owner_bytes_key(lo), chain::owner_bytes_key(hi)};
      owner_relations[other].slot = fourth.add("Relations", "PairStanding", std::move(keys));
    }
    co_await fourth.run(client);
    const bool frontier = kind == chain::RuntimeKind::Frontier;
    for (auto& [owner, entry] : owner_relations) {
      const auto& got = fourth.result(*entry.slot);
      std::optional<std::int32_t> standing;
      std::string_view failure;
      if (!got) {
        failure = frontier ? "pair_standing: fetch PairStanding" : "pair_standing: fetch PairStanding (native)";
      } else if (!*got) {
        // A pair without an entry has the neutral standing 0, which is then classified like a
        // stored one.
        standing = 0;
      } else if (auto state = chain::decode_relation_state_value(**got)) {
        standing = state->standing;
      } else {
        failure = "pair_standing: decode PairStanding RelationState";
      }
      const auto& [lo, hi] = std::minmax(agent.owner_account, owner);
      const std::string pair = chain::owner_text(lo) + " " + chain::owner_text(hi);
      // On failure the standing and the relation both stay none, so the agent is still listed,
      // with its relation left open. The warnings are keyed by the same ordered pair as the read.
      if (standing) {
        relations_warnings_.succeeded(pair);
        entry.standing = standing;
        entry.relation = chain::classify_relation(*standing, relations);
      } else if (auto held_back = relations_warnings_.failed(pair)) {
        warn_relations(failure, *held_back);
        warn_relations("pair_standing missing after capability supported; degrading visible relations", *held_back);
      }
    }
  }

  // The agent itself is among these when its cell lists it, marked as having the same owner.
  // Agents of the same owner carry no relation or standing.
  std::vector<model::VisibleAgent> visible;
  visible.reserve(candidates.size());
  for (const Candidate& cand : candidates) {
    const chain::ChainAgent& r = *cand.record;
    model::VisibleAgent v;
    v.agent_id = std::to_string(cand.id);
    v.owner = r.owner;
    v.hp = r.hp;
    v.hp_max = r.hp_max;
    v.native_balance = whole_tokens_f64(r.energy);
    v.distance = manhattan_wrapping(at, {r.position.x, r.position.y});
    v.same_owner = r.owner_account == agent.owner_account;
    if (!v.same_owner) {
      if (auto it = owner_relations.find(r.owner_account); it != owner_relations.end()) {
        v.relation = it->second.relation;
        v.standing = it->second.standing;
      }
    }
    visible.push_back(std::move(v));
  }

  // Capped rather than cut: a balance of 2^64 tokens would otherwise become 0 and make the richest
  // agent look penniless.
  const std::uint64_t balance =
      agent.energy_tokens > chain::u128{UINT64_MAX} ? UINT64_MAX : static_cast<std::uint64_t>(agent.energy_tokens);
  // Must run before the watch and the messages are moved into the snapshot below. The count passed
  // is that of the listed ids, including the agent itself when listed.
  Behaviour behaviour =
      decide_behaviour(agent_id, terrain, watch, agent, balance, messages, cell_agent_ids.size(), *own_cell);

  model::AgentSnapshot s;
  // Written from the parsed number, while the behaviour state is remembered under the caller's own
  // text.
  s.agent_id = std::to_string(*id);
  s.owner = agent.owner;
  s.epoch = epoch->index;
  // The block the state was read at: the current block may have moved on
  // meanwhile, and an agent waiting for block N must not get N - 1's state.
  s.current_block = view->block.number;
  s.hp = agent.hp;
  s.hp_max = agent.hp_max;
  s.native_balance = whole_tokens_f64(agent.energy);
  s.epoch_badges = agent.epoch_badges;
  s.sleep_until_block = agent.sleep_until_block;
  s.last_heartbeat_block = agent.last_heartbeat;
  s.agent_status = std::string(chain::to_string(agent.status));
  s.position = at;
  model::TerrainLabels labels = model::terrain_labels(terrain);
  s.terrain_cn = std::move(labels.cn);
  s.terrain_en = std::move(labels.en);
  s.fsm = behaviour.fsm;
  s.fsm_state = std::string(model::fsm_state_text(behaviour.fsm));
  s.fsm_allowed_actions = std::move(behaviour.fsm_allowed_actions);
  s.allowed_actions = std::move(behaviour.allowed_actions);
  s.current_epoch.index = epoch->index;
  s.current_epoch.start_block = epoch->start_block;
  s.current_epoch.epoch_treasury_vorn = whole_tokens_f64(epoch->epoch_treasury);
  s.current_epoch.beacon_entropy_vorn = whole_tokens_f64(epoch->beacon_entropy);
  s.current_epoch.beacon_target_vorn = whole_tokens_f64(epoch->beacon_target);
  // Uses the snapshot's own view, so after a runtime upgrade the constants follow the block that
  // was read, or stay at the last good ones when they cannot be derived.
  s.economy = economy_at(*view);
  s.watch = std::move(watch);
  s.visible_agents = std::move(visible);
  s.recent_messages = std::move(messages);
  s.global_reputation = global_reputation;
  if (relations.supported) s.relations_schema_version = relations.schema_version;
  co_return s;
}

}  // namespace vorn::backend
