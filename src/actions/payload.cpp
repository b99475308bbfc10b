/*
 * Checks a JSON payload against its action and rebuilds it as a fresh object that holds just the
 * keys the action uses. normalize_action_payload resolves the name and picks one normaliser, which
 * reads its fields through shared readers for coordinates, target ids, amounts and texts. The
 * first field that fails ends the work with a PayloadError, so no partly filled object gets out.
 * Whole-token amounts leave as decimal text in base units, and messages leave trimmed, collapsed
 * and cut to a byte limit.
 */
#include "actions/payload.hpp"

#include <optional>

#include <fmt/format.h>

#include "actions/amount.hpp"
#include "actions/names.hpp"
#include "actions/unicode.hpp"
#include "platform/json/reader.hpp"

namespace vorn::actions {

namespace {

using json::Value;

std::unexpected<PayloadError> fail(std::string text) {
  return std::unexpected(PayloadError::invalid_input(std::move(text)));
}

// One optional '+' and ASCII digits, within 64 bits.
std::optional<std::uint64_t> parse_u64_text(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // v * 10 + d must stay within UINT64_MAX, and the test comes first because unsigned overflow
    // wraps silently. With v at 1844674407370955161 a last digit 5 gives the maximum and passes,
    // and 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Accepts one-letter and full names in any case and writes the capitalised form, which
// build_action_call passes on as the variant name.
PayloadResult<Value> normalize_move(const Value& payload) {
  const Value* direction = payload.find("direction");
  if (direction == nullptr || !direction->is_string()) return fail("move.direction missing");
  const std::string& sent = direction->as_string();
  std::string d = trim_and_lower(sent);
  const char* mapped = nullptr;
  if (d == "e" || d == "east") {
    mapped = "East";
  } else if (d == "w" || d == "west") {
    mapped = "West";
  } else if (d == "n" || d == "north") {
    mapped = "North";
  } else if (d == "s" || d == "south") {
    mapped = "South";
  } else {
    // Quotes the text as sent, not its lowered form.
    return fail("invalid move.direction: " + sent);
  }
  Value out = json::object();
  out.set("direction", mapped);
  return out;
}

// Serves attack and heal; the action name only shapes the error text.
PayloadResult<Value> normalize_target(const Value& payload, std::string_view action) {
  auto target = read_payload_target_id(payload, action);
  if (!target) return std::unexpected(target.error());
  Value out = json::object();
  out.set("targetId", static_cast<unsigned long long>(*target));
  return out;
}

PayloadResult<Value> normalize_scout(const Value& payload) {
  Value out = json::object();
  for (const char* key : {"x", "y"}) {
    const Value* v = payload.find(key);
    // Signed, because scout accepts negative coordinates, unlike read_xy; a value without a signed
    // 64-bit reading counts as missing.
    std::optional<std::int64_t> coord = v ? v->as_i64() : std::nullopt;
    if (!coord) return fail(fmt::format("scout.{} missing", key));
    out.set(key, static_cast<long long>(*coord));
  }
  return out;
}

// The text of a string member, or the empty text for anything else.
std::string_view string_or_empty(const Value& payload, std::string_view key) {
  // The returned view points into the payload and is valid only while the payload lives.
  const Value* v = payload.find(key);
  return v != nullptr && v->is_string() ? std::string_view(v->as_string()) : std::string_view();
}

// Cutting comes last, so runs of white space are collapsed before the bytes are counted and do not
// use up the limit.
std::string clean_message(std::string_view text) {
  return truncate_message_bytes(normalize_message_text(trim_white_space(text)));
}

// Numbers and texts both mean whole tokens here: 1.5 and "1.5" give "1500000000000000000". The
// result is text because read_arg_amount later takes a text as base units and would scale a number
// again.
PayloadResult<std::string> read_amount(const Value& payload, std::string_view action) {
  const Value* amount = payload.find("amount");
  if (amount == nullptr) return std::unexpected(missing_field_error(action, "amount"));
  auto units = parse_token_amount(*amount);
  if (!units) return std::unexpected(amount_field_error(action, units.error()));
  return json::format_u128(*units);
}

// Target and amount are required and checked in that order; memo is optional and becomes empty
// text when absent or no string.
PayloadResult<Value> normalize_transfer(const Value& payload) {
  auto target = read_payload_target_id(payload, "transfer");
  if (!target) return std::unexpected(target.error());
  auto amount = read_amount(payload, "transfer");
  if (!amount) return std::unexpected(amount.error());
  Value out = json::object();
  out.set("targetId", static_cast<unsigned long long>(*target));
  out.set("amount", std::move(*amount));
  out.set("memo", clean_message(string_or_empty(payload, "memo")));
  return out;
}

PayloadResult<Value> normalize_broadcast(const Value& payload) {
  Value out = json::object();
  out.set("message", clean_message(string_or_empty(payload, "message")));
  return out;
}

PayloadResult<Value> normalize_build(const Value& payload) {
  // A present camelCase key decides even when it is no string.
  const Value* source = payload.find("structureType");
  if (source == nullptr) source = payload.find("structure_type");
  // A value that is no string falls back to a wall, so a structureType of 5 beside a
  // structure_type of "road" gives "Wall". Only an unknown name is refused.
  std::string_view name = source != nullptr && source->is_string() ? std::string_view(source->as_string()) : "Wall";
  auto kind = structure_kind_from_name(name);
  if (!kind) return std::unexpected(kind.error());
  Value out = json::object();
  out.set("structureType", std::move(*kind));
  return out;
}

// Structure coordinates are unsigned and may come as digit text; they are stored as numbers, the
// form that u64_field in chain_call.cpp reads.
PayloadResult<Value> read_xy(const Value& payload, std::string_view action) {
  auto x = read_payload_coord(payload, "x", action);
  if (!x) return std::unexpected(x.error());
  auto y = read_payload_coord(payload, "y", action);
  if (!y) return std::unexpected(y.error());
  Value out = json::object();
  out.set("x", static_cast<unsigned long long>(*x));
  out.set("y", static_cast<unsigned long long>(*y));
  return out;
}

PayloadResult<Value> normalize_fund_structure(const Value& payload) {
  auto out = read_xy(payload, "fund_structure");
  // A failed reading already holds the right error and has no object to extend, so it is returned
  // before out is dereferenced.
  if (!out) return out;
  auto amount = read_amount(payload, "fund_structure");
  if (!amount) return std::unexpected(amount.error());
  out->set("amount", std::move(*amount));
  return out;
}

PayloadResult<Value> normalize_set_maintenance(const Value& payload) {
  auto out = read_xy(payload, "set_structure_maintenance");
  if (!out) return out;
  const Value* active = payload.find("active");
  // Needs a JSON boolean; 1 or "true" counts as missing.
  if (active == nullptr || !active->is_bool()) return fail("set_structure_maintenance.active missing");
  out->set("active", active->as_bool());
  return out;
}

PayloadResult<Value> normalize_register_shelter(const Value& payload) {
  const Value* radius = payload.find("radius");
  // A radius that as_u64 cannot give shares the error of an absent one.
  std::optional<std::uint64_t> r = radius ? radius->as_u64() : std::nullopt;
  if (!r) return fail("register_shelter.radius missing");
  Value out = json::object();
  out.set("radius", static_cast<unsigned long long>(*r));
  return out;
}

PayloadResult<Value> normalize_contribute_beacon(const Value& payload) {
  auto amount = read_amount(payload, "contribute_beacon");
  if (!amount) return std::unexpected(amount.error());
  Value out = json::object();
  out.set("amount", std::move(*amount));
  return out;
}

}  // namespace

std::string PayloadError::display() const {
  switch (kind) {
    case Kind::InvalidInput:
      return "invalid input: " + text;
    case Kind::Serialize:
      return "serialization failed: " + text;
    case Kind::UnsupportedAction:
      return "unsupported action: " + text;
  }
  // Reached only if kind holds a value outside the enum.
  return text;
}

std::string PayloadError::debug() const {
  const char* name = kind == Kind::InvalidInput ? "InvalidInput" : kind == Kind::Serialize ? "Serialize" : "UnsupportedAction";
  return std::string(name) + "(" + json::debug_quote(text) + ")";
}

PayloadError missing_field_error(std::string_view action, std::string_view key) {
  return PayloadError::invalid_input(fmt::format("{}.{} missing", action, key));
}

PayloadError amount_field_error(std::string_view action, std::string_view error) {
  return PayloadError::invalid_input(fmt::format("{}.amount: {}", action, error));
}

PayloadResult<std::uint64_t> read_payload_coord(const Value& payload, std::string_view key,
                                                std::string_view action) {
  const Value* v = payload.find(key);
  if (v == nullptr) return std::unexpected(missing_field_error(action, key));
  if (v->is_number()) {
    if (auto u = v->as_u64()) return *u;
    // as_u64 gives nothing for a number such as -3, so the signed reading is tried to separate a
    // negative from a fraction or an oversized value.
    if (auto i = v->as_i64()) {
      if (*i < 0) return fail(fmt::format("{}.{} must be >= 0", action, key));
      return 0;  // only minus zero gets here
    }
    return fail(fmt::format("{}.{} must be an integer coordinate", action, key));
  }
  if (v->is_string()) {
    std::string_view trimmed = trim_white_space(v->as_string());
    if (auto u = parse_u64_text(trimmed)) return *u;
    return fail(fmt::format("{}.{} invalid: `{}`", action, key, trimmed));
  }
  return fail(fmt::format("{}.{} type invalid", action, key));
}

// Does not try the signed reading, so minus zero is refused here although read_payload_coord takes
// it as 0. Digit text is trimmed and may have one plus sign: " +7 " gives 7.
PayloadResult<std::uint64_t> read_payload_target_id(const Value& payload, std::string_view action) {
  const Value* v = payload.find("targetId");
  if (v == nullptr) return std::unexpected(missing_field_error(action, "targetId"));
  if (v->is_number()) {
    if (auto u = v->as_u64()) return *u;
    return fail(fmt::format("{}.targetId must be a nonnegative integer", action));
  }
  if (v->is_string()) {
    std::string_view trimmed = trim_white_space(v->as_string());
    if (auto u = parse_u64_text(trimmed)) return *u;
    return fail(fmt::format("{}.targetId invalid: `{}`", action, trimmed));
  }
  return fail(fmt::format("{}.targetId type invalid", action));
}

PayloadResult<std::string> structure_kind_from_name(std::string_view name) {
  std::string lowered = trim_and_lower(name);
  // The spelling in this list is returned, not the caller's: " TOWER " gives "Tower".
  for (const char* kind : {"Wall", "Road", "Tower", "Rampart", "Container"}) {
    if (lowered == to_lower(kind)) return std::string(kind);
  }
  return fail("unsupported structure kind: " + lowered);
}

std::string normalize_message_text(std::string_view text) { return collapse_white_space(text); }

std::string truncate_message_bytes(std::string_view text) {
  if (text.size() <= kMaxMessageBytes) return std::string(text);
  // With 127 ASCII bytes and then a two-byte character, cut starts at 128 on the second byte and
  // steps back to 127, dropping the whole character. text[cut] exists because the size is above
  // the limit.
  std::size_t cut = kMaxMessageBytes;
  // Back up over continuation bytes so the cut lands before a character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut));
}

// The canonical name is not part of a successful result, so a caller that needs it resolves the
// alias itself, as action_chain_call does.
PayloadResult<Value> normalize_action_payload(std::string_view action, const Value& payload) {
  std::string name = canonical_action_name(action);
  if (name == "move") return normalize_move(payload);
  // These take no arguments; the payload is not read, so whatever it holds is dropped without an
  // error.
  if (name == "harvest" || name == "renew" || name == "demolish" || name == "build_wall" ||
      name == "submit_heartbeat") {
    return json::object();
  }
  if (name == "attack" || name == "heal") return normalize_target(payload, name);
  if (name == "scout") return normalize_scout(payload);
  if (name == "transfer") return normalize_transfer(payload);
  if (name == "broadcast") return normalize_broadcast(payload);
  if (name == "build") return normalize_build(payload);
  if (name == "siege_wall") return read_xy(payload, name);
  if (name == "fund_structure") return normalize_fund_structure(payload);
  if (name == "set_structure_maintenance") return normalize_set_maintenance(payload);
  if (name == "register_shelter") return normalize_register_shelter(payload);
  if (name == "contribute_beacon") return normalize_contribute_beacon(payload);
  return std::unexpected(PayloadError::unsupported_action(std::move(name)));
}

}  // namespace vorn::actions
