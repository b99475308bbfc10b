/*
 * Puts the result of validating or submitting an action into JSON, and turns decoded query pairs
 * into typed query records. Both query readers walk the pairs in order, match each key to a field,
 * skip keys that match none and return at the first bad pair. Required fields are checked only
 * after the walk, so a malformed value is reported ahead of a missing key.
 */
#include "model/outcome.hpp"

#include <limits>

#include "model/json_forms.hpp"
#include "platform/json/writer.hpp"

namespace vorn::model {

using json::CompactObject;
using json::Value;

namespace {

// The key is written even without a code, as null, so the key set of a result does not depend on
// its outcome.
void write_opt_code(CompactObject& o, const std::optional<ErrorCode>& code) {
  if (code) {
    write_error_code(o.key("code"), *code);
  } else {
    o.null("code");
  }
}

}  // namespace

void write_submit_result(std::string& out, const SubmitResult& r) {
  CompactObject o(out);
  o.boolean("accepted", r.accepted);
  write_opt_code(o, r.code);
  o.opt_str("reason", r.reason);
  o.opt_str("tx_hash", r.tx_hash);
  o.end();
}

Value submit_result_to_value(const SubmitResult& r) {
  json::ObjectBuilder v(4);
  v.add("accepted", r.accepted);
  v.add("code", error_code_to_value(r.code));
  v.add("reason", forms::opt(r.reason));
  v.add("tx_hash", forms::opt(r.tx_hash));
  return v.finish();
}

void write_validate_result(std::string& out, const ValidateResult& r) {
  CompactObject o(out);
  o.boolean("valid", r.valid);
  write_opt_code(o, r.code);
  o.opt_str("reason", r.reason);
  o.end();
}

std::optional<WatchQueryField> watch_query_field(std::string_view key) {
  if (key == "x") return WatchQueryField::X;
  if (key == "y") return WatchQueryField::Y;
  if (key == "radius") return WatchQueryField::Radius;
  return std::nullopt;
}

std::optional<LimitQueryField> limit_query_field(std::string_view key) {
  if (key == "limit") return LimitQueryField::Limit;
  return std::nullopt;
}

QueryResult<WatchQuery> read_watch_query(const QueryPairs& pairs) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  std::optional<std::int32_t> x, y;
  std::optional<std::uint32_t> radius;
  for (const auto& [key, value] : pairs) {
    auto field = watch_query_field(key);
    if (!field) continue;
    switch (*field) {
      case WatchQueryField::X:
      case WatchQueryField::Y: {
        // Both coordinates share one path; the reference selects which optional is tested and
        // filled.
        auto& slot = *field == WatchQueryField::X ? x : y;
        // Tested before parsing: x=1 followed by x=abc reports a duplicate x, not a bad number.
        if (slot) return std::unexpected(query_duplicate_field(key));
        auto v = parse_query_signed(value, kMin, kMax);
        if (!v) return std::unexpected(v.error());
        // Cannot lose digits, since the parser was given the 32-bit limits.
        slot = static_cast<std::int32_t>(*v);
        break;
      }
      case WatchQueryField::Radius: {
        if (radius) return std::unexpected(query_duplicate_field(key));
        auto v = parse_query_unsigned(value, std::numeric_limits<std::uint32_t>::max());
        if (!v) return std::unexpected(v.error());
        radius = static_cast<std::uint32_t>(*v);
        break;
      }
    }
  }
  // Checked in a fixed order, so an empty query names only x.
  if (!x) return std::unexpected(query_missing_field("x"));
  if (!y) return std::unexpected(query_missing_field("y"));
  if (!radius) return std::unexpected(query_missing_field("radius"));
  return WatchQuery{*x, *y, *radius};
}

QueryResult<LimitQuery> read_limit_query(const QueryPairs& pairs) {
  LimitQuery q;
  for (const auto& [key, value] : pairs) {
    if (!limit_query_field(key)) continue;
    // A filled limit marks the key as seen, so even an equal repeat is refused. With no such key
    // the limit stays empty, which is no error.
    if (q.limit) return std::unexpected(query_duplicate_field(key));
    auto v = parse_query_unsigned(value, std::numeric_limits<std::uint64_t>::max());
    if (!v) return std::unexpected(v.error());
    q.limit = *v;
  }
  return q;
}

}  // namespace vorn::model
