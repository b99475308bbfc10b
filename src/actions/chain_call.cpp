/*
 * Turns an action name and a JSON payload into the pallet, call name and ordered field values of a
 * chain call. action_chain_call resolves the name, prepare_action_args reduces the payload to
 * canonical arguments, and build_action_call checks those again and appends them after the agent
 * id. The name has to be resolved first, since the builder does not know the aliases. Amounts
 * travel between the steps as decimal text in base units, which must not be scaled a second time.
 */
#include "actions/chain_call.hpp"

#include <fmt/format.h>

#include <array>

#include "actions/amount.hpp"
#include "actions/names.hpp"
#include "actions/payload.hpp"
#include "actions/unicode.hpp"

namespace vorn::actions {

using scale::Value;

namespace {

struct CallName {
  std::string_view action;
  std::string_view pallet;
  std::string_view call;
};

// Action names must be unique here because the lookup in build_action_call runs through the table
// without stopping, and a later duplicate would win. The r# in the first row is how Rust writes an
// identifier that is also a keyword.
constexpr std::array<CallName, 17> kCalls = {{
    {"move", "Action", "r#move"},
    {"harvest", "Action", "harvest"},
    {"attack", "Action", "attack"},
    {"heal", "Action", "heal"},
    {"transfer", "Action", "transfer"},
    {"renew", "Agent", "renew"},
    {"broadcast", "Message", "broadcast"},
    {"scout", "Action", "scout"},
    {"submit_heartbeat", "Action", "submit_heartbeat"},
    {"build_wall", "Action", "build_wall"},
    {"build", "Action", "build"},
    {"demolish", "Action", "demolish"},
    {"fund_structure", "Action", "fund_structure"},
    {"set_structure_maintenance", "Action", "set_structure_maintenance"},
    {"siege_wall", "Action", "siege_wall"},
    {"contribute_beacon", "Epoch", "contribute_beacon"},
    {"register_shelter", "Epoch", "register_shelter"},
}};

// One optional "+" and ASCII digits, at most 2^128 - 1.
std::optional<u128> parse_plus_digits(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  u128 v = 0;
  const u128 max = ~u128{0};
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<unsigned>(c - '0');
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Gives nullopt both for an absent key and for a value as_u64 cannot give, so callers report
// either as missing.
std::optional<std::uint64_t> u64_field(const json::Value& args, std::string_view key) {
  const json::Value* v = args.find(key);
  return v != nullptr ? v->as_u64() : std::nullopt;
}

Value bytes_of(std::string_view text) { return Value::byte_composite(text); }

std::unexpected<std::string> missing(std::string_view action, std::string_view key) {
  return std::unexpected(fmt::format("{}.{} missing", action, key));
}

}  // namespace

// Numbers must fit 64 bits, but digit text may run to 2^128 - 1, so a larger coordinate has to
// arrive as text. Text may have outer white space and one plus sign.
std::expected<u128, std::string> read_arg_coord(const json::Value& args, std::string_view key) {
  const json::Value* v = args.find(key);
  if (v == nullptr) return std::unexpected(fmt::format("{} missing", key));
  if (v->is_number()) {
    if (auto u = v->as_u64()) return *u;
    // as_u64 has already failed, so this second reading serves to tell a negative integer apart
    // from the other refused numbers.
    if (auto i = v->as_i64()) {
      if (*i < 0) return std::unexpected(fmt::format("{} must be >= 0", key));
      return static_cast<u128>(*i);
    }
    return std::unexpected(fmt::format("{}: not an integer coordinate", key));
  }
  if (v->is_string()) {
    if (auto u = parse_plus_digits(trim_white_space(v->as_string()))) return *u;
    return std::unexpected(fmt::format("{} invalid", key));
  }
  return std::unexpected(fmt::format("{}: bad type", key));
}

std::expected<u128, std::string> read_arg_target_id(const json::Value& args) {
  const json::Value* v = args.find("targetId");
  if (v == nullptr) return std::unexpected("targetId missing");
  if (v->is_number()) {
    if (auto u = v->as_u64()) return *u;
    return std::unexpected("targetId must be u64");
  }
  if (v->is_string()) {
    if (auto u = parse_plus_digits(trim_white_space(v->as_string()))) return *u;
    return std::unexpected("targetId invalid");
  }
  return std::unexpected("targetId: bad type");
}

// Accepts any letter case and outer white space and returns the exact spelling of the variant. Its
// own result maps to itself, so build_action_call can run it again on prepared arguments.
std::expected<std::string, std::string> structure_kind_variant(std::string_view text) {
  std::string k = trim_and_lower(text);
  if (k == "wall") return "Wall";
  if (k == "road") return "Road";
  if (k == "tower") return "Tower";
  if (k == "rampart") return "Rampart";
  if (k == "container") return "Container";
  return std::unexpected(fmt::format("unsupported structure kind: {}", k));
}

// Normalisation decides first, and its result is returned as it stands. Only when it refuses does
// the code below try a second reading for some actions, which may succeed or give a different
// error text. This fallback compares the trimmed, lowered name and resolves no aliases, so after a
// refusal "siegewall" ends as unsupported while "siege_wall" is read again.
std::expected<json::Value, Error> prepare_action_args(std::string_view action, const json::Value& payload) {
  auto normal = normalize_action_payload(action, payload);
  if (normal) return std::move(*normal);
  std::string n = trim_and_lower(action);
  auto fail = [&](std::string text) { return std::unexpected(Error(std::move(text))); };
  static const json::Value kEmpty = json::object();
  // The static empty object outlives the reference, so a payload that is no object reads as one
  // without keys.
  const json::Value& p = payload.is_object() ? payload : kEmpty;
  if (n == "build") {
    std::string source = "Wall";
    if (const json::Value* s = p.find("structureType"); s != nullptr && s->is_string()) {
      source = s->as_string();
    } else if (const json::Value* s2 = p.find("structure_type"); s2 != nullptr && s2->is_string()) {
      source = s2->as_string();
    }
    auto kind = structure_kind_variant(source);
    if (!kind) return fail(kind.error());
    json::Value out = json::object();
    out.set("structureType", *kind);
    return out;
  }
  if (n == "demolish" || n == "build_wall") return json::object();
  if (n == "siege_wall" || n == "set_structure_maintenance") {
    auto x = u64_field(p, "x");
    if (!x) return fail(fmt::format("{}.x missing", n));
    auto y = u64_field(p, "y");
    if (!y) return fail(fmt::format("{}.y missing", n));
    json::Value out = json::object();
    out.set("x", json::Value(static_cast<unsigned long long>(*x)));
    out.set("y", json::Value(static_cast<unsigned long long>(*y)));
    if (n == "set_structure_maintenance") {
      const json::Value* active = p.find("active");
      if (active == nullptr || !active->is_bool()) return fail("set_structure_maintenance.active missing");
      out.set("active", active->as_bool());
    }
    return out;
  }
  if (n == "fund_structure") {
    // Coordinate text may use 128 bits here against 64 in normalisation, so "18446744073709551616"
    // is refused there and passes this step.
    auto x = read_arg_coord(p, "x");
    if (!x) return fail(x.error());
    auto y = read_arg_coord(p, "y");
    if (!y) return fail(y.error());
    const json::Value* amount = p.find("amount");
    if (amount == nullptr) return fail("fund_structure.amount missing");
    auto base = parse_token_amount(*amount);
    if (!base) return fail(base.error());
    json::Value out = json::object();
    out.set("x", json::Value::from_u128(*x));
    out.set("y", json::Value::from_u128(*y));
    // Has to be text: read_arg_amount takes a text as base units, whereas a number would be
    // multiplied by 10^18 once more.
    out.set("amount", json::format_u128(*base));
    return out;
  }
  // Actions without a fallback end here, with the refusal kept as the cause: a move without
  // direction gives "unsupported action: move", caused by "invalid input: move.direction missing".
  return std::unexpected(Error(fmt::format("unsupported action: {}", n), Error(normal.error().display())));
}

// Expects a canonical name and matches it exactly, with no trimming or lowering. Fields are pushed
// in call order, so moving a push_back changes what the call means. harvest, renew,
// submit_heartbeat, build_wall and demolish match no branch below and carry the agent id alone.
std::expected<chain::RuntimeCall, std::string> build_action_call(std::string_view action, std::uint64_t agent_id,
                                                                 const json::Value& args) {
  const CallName* name = nullptr;
  for (const auto& c : kCalls) {
    if (c.action == action) name = &c;
  }
  if (name == nullptr) return std::unexpected(fmt::format("unsupported action: {}", action));
  chain::RuntimeCall call{std::string(name->pallet), std::string(name->call), {Value::uint(agent_id)}};
  auto& f = call.fields;
  // An absent key and a non-string value look the same to callers: direction and structureType are
  // then refused, while memo and message become empty text.
  auto text_of = [&](std::string_view key) -> std::optional<std::string> {
    const json::Value* v = args.find(key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->as_string();
  };

  if (action == "move") {
    auto d = text_of("direction");
    if (!d) return std::unexpected("move.direction missing");
    // Taken as it stands, so the text must already have the form normalize_move writes, such as
    // "East".
    f.push_back(Value::variant(*d));
  } else if (action == "attack" || action == "heal") {
    auto t = read_arg_target_id(args);
    if (!t) return std::unexpected(t.error());
    f.push_back(Value::uint(*t));
  } else if (action == "scout") {
    for (const char* key : {"x", "y"}) {
      const json::Value* v = args.find(key);
      auto i = v != nullptr ? v->as_i64() : std::nullopt;
      if (!i) return missing("scout", key);
      // A negative coordinate stays signed; the encoder places it only into
      // a signed parameter.
      f.push_back(*i >= 0 ? Value::uint(static_cast<std::uint64_t>(*i)) : Value::sint(*i));
    }
  } else if (action == "transfer") {
    // Normalisation may cut a memo right after a space, and this trim removes it. The trimmed view
    // points into a temporary string, so it is copied within the same statement.
    std::string memo = std::string(trim_white_space(text_of("memo").value_or("")));
    // The amount is checked before the target, though the target is pushed first, so arguments
    // lacking both report the amount.
    auto amount = read_arg_amount(args);
    if (!amount) return std::unexpected(amount.error());
    auto target = read_arg_target_id(args);
    if (!target) return std::unexpected(target.error());
    f.push_back(Value::uint(*target));
    f.push_back(Value::uint(*amount));
    f.push_back(bytes_of(memo));
  } else if (action == "broadcast") {
    f.push_back(bytes_of(text_of("message").value_or("")));
  } else if (action == "build") {
    auto s = text_of("structureType");
    if (!s) return std::unexpected("build.structureType missing");
    auto kind = structure_kind_variant(*s);
    if (!kind) return std::unexpected(kind.error());
    f.push_back(Value::variant(*kind));
  } else if (action == "siege_wall" || action == "set_structure_maintenance") {
    for (const char* key : {"x", "y"}) {
      auto v = u64_field(args, key);
      if (!v) return missing(action, key);
      f.push_back(Value::uint(*v));
    }
    if (action == "set_structure_maintenance") {
      const json::Value* active = args.find("active");
      if (active == nullptr || !active->is_bool()) return missing(action, "active");
      f.push_back(Value::boolean(active->as_bool()));
    }
  } else if (action == "fund_structure") {
    auto amount = read_arg_amount(args);
    if (!amount) return std::unexpected(amount.error());
    auto x = read_arg_coord(args, "x");
    if (!x) return std::unexpected(x.error());
    auto y = read_arg_coord(args, "y");
    if (!y) return std::unexpected(y.error());
    f.push_back(Value::uint(*x));
    f.push_back(Value::uint(*y));
    f.push_back(Value::uint(*amount));
  } else if (action == "register_shelter") {
    auto r = u64_field(args, "radius");
    if (!r) return std::unexpected("register_shelter.radius missing");
    f.push_back(Value::uint(*r));
  } else if (action == "contribute_beacon") {
    auto amount = read_arg_amount(args);
    if (!amount) return std::unexpected(amount.error());
    f.push_back(Value::uint(*amount));
  }
  return call;
}

std::expected<chain::RuntimeCall, std::string> action_chain_call(std::string_view action, std::uint64_t agent_id,
                                                                 const json::Value& payload) {
  // " SiegeWall " becomes "siege_wall" here, the one spelling that the fallback and the call table
  // both match.
  std::string canonical = canonical_action_name(action);
  auto args = prepare_action_args(canonical, payload);
  if (!args) return std::unexpected(args.error().message());
  return build_action_call(canonical, agent_id, *args);
}

}  // namespace vorn::actions
