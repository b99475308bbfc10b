// The few game rules the node applies to a signed call, over a block's
// storage. Enough for a client to see its move land, or fail with the module
// error a real runtime would give; nothing here models costs.
import { toHex } from "./bytes.mjs";

// Calls of these pallets (and Agent.renew) act for an agent the signer must own.
const OWNED = new Set(["Action", "Message", "Epoch"]);
const STEP = { East: [1, 0], West: [-1, 0], North: [0, 1], South: [0, -1] };
const DEFAULT_REGISTER_ENERGY = "100000000000000000000";

// Map keys of the cells are u32 pairs; positions are i32 pairs.
const cellKey = ([x, y]) => [x >>> 0, y >>> 0];

// ctx: {rt, storage (changed in place), signer (hex), call: {pallet, name, value}, number, world}
// -> {events: [..]} on success, {error} (a DispatchError in JSON form) on failure.
export function dispatch({ rt, storage, signer, call, number, world }) {
  const get = (item, key) => rt.read(storage, item, key);
  const put = (item, key, value) => storage.set(rt.storageKey(item, key), toHex(rt.storage(item).value.enc(value)));
  const del = (item, key) => storage.delete(rt.storageKey(item, key));
  const fail = (pallet, error) => ({ error: { Module: { pallet, error } } });
  const { pallet, name, value: args } = call;
  const native = rt.flavour === "native";

  let agent;
  const id = args?.agent_id;
  if (OWNED.has(pallet) || (pallet === "Agent" && name === "renew")) {
    agent = get("Agent.Agents", id);
    if (!agent) return fail(pallet, "AgentNotFound");
    if (get("Agent.ActiveAgentByOwner", signer) !== id) return fail(pallet, "NotOwner");
  }

  if (pallet === "Action" && (name === "move" || name === "r#move")) {
    const [dx, dy] = STEP[args.direction.type];
    const from = agent.position;
    const to = [from[0] + dx, from[1] + dy];
    if (get("World.WorldGrid", cellKey(to)) === undefined) return fail("Action", "OutOfBounds");
    const left = get("Agent.AgentsByCell", cellKey(from)).filter((a) => a !== id);
    if (left.length) put("Agent.AgentsByCell", cellKey(from), left);
    else del("Agent.AgentsByCell", cellKey(from));
    put("Agent.AgentsByCell", cellKey(to), [...get("Agent.AgentsByCell", cellKey(to)), id]);
    put("Agent.Agents", id, { ...agent, position: to });
    return { events: [{ pallet: "Action", variant: "Moved", fields: { agent_id: String(id), to } }] };
  }

  if (pallet === "Action" && name === "transfer") {
    if (get("Agent.Agents", args.target_id) === undefined) return fail("Action", "TargetNotFound");
    if (agent.energy < args.amount) return fail("Action", "InsufficientEnergy");
    put("Agent.Agents", id, { ...agent, energy: agent.energy - args.amount });
    // Read after the debit: a transfer to oneself must come out even.
    const target = get("Agent.Agents", args.target_id);
    put("Agent.Agents", args.target_id, { ...target, energy: target.energy + args.amount });
    return { events: [] };
  }

  if (pallet === "Agent" && name === "register_agent") {
    if (get("Agent.ActiveAgentByOwner", signer) !== undefined) return fail("Agent", "AlreadyRegistered");
    const newId = get("Agent.NextAgentId");
    // The spawn cell comes as u32 bit patterns of the signed position.
    const position = [args.spawn_x | 0, args.spawn_y | 0];
    const record = {
      owner: native ? String(1000n + newId) : signer,
      energy: world.register_energy ?? DEFAULT_REGISTER_ENERGY,
      hp: 100,
      hp_max: 100,
      position,
      born_at_block: number,
      last_heartbeat: number,
      last_settled_block: number,
      last_epoch_seen: 0,
      sleep_until_block: 0,
      epoch_badges: 0,
      device_key: null,
      device_verified: false,
      tier: "Tier0",
      status: "Active",
    };
    storage.set(rt.storageKey("Agent.Agents", newId), rt.storageValue("Agent.Agents", record));
    put("Agent.ActiveAgentByOwner", signer, newId);
    put("Agent.NextAgentId", undefined, newId + 1n);
    const cell = [args.spawn_x, args.spawn_y];
    put("Agent.AgentsByCell", cell, [...get("Agent.AgentsByCell", cell), newId]);
    const events = world.register_event === false ? [] : [{ pallet: "Agent", variant: "AgentRegistered", fields: { agent_id: String(newId), owner: signer } }];
    return { events };
  }

  return { events: [] };
}
