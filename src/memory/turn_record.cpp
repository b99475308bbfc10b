/*
 * Builds turn records, writes them as JSON and reads them back from single lines. Building runs
 * from build_turn_record through assemble_turn_record, which derives the compact forms and the
 * diff from the full snapshots. The three readers share read_turn_line and its field table; a Keep
 * level decides which values are built and which are only checked.
 */
#include "memory/turn_record.hpp"

#include <array>
#include <utility>

#include "memory/snapshot_diff.hpp"
#include "platform/json/writer.hpp"

namespace vorn::memory {

namespace {

using json::Presence;

// The position in this table is the index read_turn_line switches on and the element order of the
// array form. Moving or inserting an entry means renumbering the cases there.
constexpr std::array<json::Field, 11> kFields = {{
    {"ts", Presence::Required},
    {"op", Presence::Required},
    {"detail", Presence::Required},
    {"snapshot_before", Presence::Defaulted},
    {"snapshot_after", Presence::Defaulted},
    {"snapshot_compact_before", Presence::Defaulted},
    {"snapshot_compact_after", Presence::Defaulted},
    {"diff", Presence::Defaulted},
    {"submit_result", Presence::Defaulted},
    {"http_error", Presence::Defaulted},
    {"mode_epoch", Presence::Defaulted},
}};

constexpr json::RecordSpec kSpec{"struct TurnRecord", kFields};

// The JSON value members with their keys, in declaration order.
template <class R, class F>
void for_each_value_field(R& record, F&& f) {
  // Both writers go through this list, so a value member added here reaches the line form and the
  // value form together.
  f("snapshot_before", record.snapshot_before);
  f("snapshot_after", record.snapshot_after);
  f("snapshot_compact_before", record.snapshot_compact_before);
  f("snapshot_compact_after", record.snapshot_compact_after);
  f("diff", record.diff);
  f("submit_result", record.submit_result);
}

std::optional<json::Value> compact_of(const std::optional<json::Value>& full, bool compact) {
  if (!full) return std::nullopt;
  return compact ? compact_snapshot(*full) : *full;
}

// With keep clear the value is still checked, so a malformed one fails the line, but slot is left
// untouched.
json::Result<void> read_optional_value(json::Reader& r, std::optional<json::Value>& slot, bool keep) {
  if (!keep) return r.check_value();
  auto v = r.parse_value();
  if (!v) return std::unexpected(std::move(v.error()));
  if (v->is_null()) {
    slot.reset();
  } else {
    slot = std::move(*v);
  }
  return {};
}

// Which values of a line are built; the others are only checked.
enum class Keep { Nothing, Summary, All };

// On failure record may be half filled, so the callers drop it. Below Keep::All the unbuilt fields
// keep their defaults, which look just like absent ones, so such a record must not be passed on as
// a full one.
json::Result<void> read_turn_line(std::string_view text, TurnRecord& record, Keep keep) {
  json::Reader r(text);
  const bool snapshots = keep == Keep::All;
  const bool summary = keep != Keep::Nothing;
  auto read_field = [&](std::size_t i) -> json::Result<void> {
    switch (i) {
      case 0: {
        auto ts = r.read_f64("f64");
        if (!ts) return std::unexpected(std::move(ts.error()));
        record.ts = *ts;
        return {};
      }
      case 1: {
        auto op = r.read_string("a string");
        if (!op) return std::unexpected(std::move(op.error()));
        record.op = std::move(*op);
        return {};
      }
      case 2: {
        if (!summary) return r.check_value();
        auto detail = r.parse_value();
        if (!detail) return std::unexpected(std::move(detail.error()));
        record.detail = std::move(*detail);
        return {};
      }
      case 3: return read_optional_value(r, record.snapshot_before, snapshots);
      case 4: return read_optional_value(r, record.snapshot_after, snapshots);
      case 5: return read_optional_value(r, record.snapshot_compact_before, snapshots);
      case 6: return read_optional_value(r, record.snapshot_compact_after, snapshots);
      // Unlike the snapshots and the submit result, diff is built at the Summary level too,
      // because turn_summary returns it.
      case 7: return read_optional_value(r, record.diff, summary);
      case 8: return read_optional_value(r, record.submit_result, snapshots);
      // Read at every Keep level: the field must be null or a string, which a plain value check
      // would not enforce.
      case 9: {
        auto null = r.take_null();
        if (!null) return std::unexpected(std::move(null.error()));
        if (*null) {
          record.http_error.reset();
          return {};
        }
        auto s = r.read_string("a string");
        if (!s) return std::unexpected(std::move(s.error()));
        record.http_error = std::move(*s);
        return {};
      }
      // Index 10, mode_epoch. A field added after it needs a case of its own, or it would be read
      // as an epoch.
      default: {
        auto null = r.take_null();
        if (!null) return std::unexpected(std::move(null.error()));
        if (*null) {
          record.mode_epoch.reset();
          return {};
        }
        auto n = r.read_unsigned(UINT64_MAX, "u64");
        if (!n) return std::unexpected(std::move(n.error()));
        record.mode_epoch = *n;
        return {};
      }
    }
  };
  if (auto got = json::read_record(r, kSpec, read_field); !got) return std::unexpected(std::move(got.error()));
  // A complete record is not enough: the reader must also accept the end of the text.
  return r.end();
}

}  // namespace

double turn_timestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto since = t.time_since_epoch();
  if (since < system_clock::duration::zero()) return 0;
  auto secs = duration_cast<seconds>(since);
  // Whole seconds and the rest are converted apart: 1,500 ms gives secs 1 and nanos 500,000,000,
  // so 1 + 0.5 = 1.5.
  auto nanos = duration_cast<nanoseconds>(since - secs);
  return static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1'000'000'000.0;
}

TurnRecord assemble_turn_record(std::string op, json::Value detail, std::optional<json::Value> before,
                                std::optional<json::Value> after, std::optional<json::Value> submit_result,
                                std::optional<std::string> http_error, std::optional<std::uint64_t> mode_epoch,
                                bool compact, std::chrono::system_clock::time_point now) {
  TurnRecord r;
  // The compact forms and the diff must be taken before the moves below, which hand both snapshots
  // over to the record.
  r.snapshot_compact_before = compact_of(before, compact);
  r.snapshot_compact_after = compact_of(after, compact);
  // The diff compares the full snapshots whatever compact says. It is an object even when both
  // sides are absent, so as_object applies, and an empty one leaves r.diff unset.
  json::Value diff = snapshot_diff(before ? &*before : nullptr, after ? &*after : nullptr);
  if (!diff.as_object().empty()) r.diff = std::move(diff);
  r.snapshot_before = std::move(before);
  r.snapshot_after = std::move(after);
  r.ts = turn_timestamp(now);
  r.op = std::move(op);
  r.submit_result = std::move(submit_result);
  r.detail = std::move(detail);
  r.http_error = std::move(http_error);
  r.mode_epoch = mode_epoch;
  return r;
}

// The pointers are only read during the call; the record holds converted values and keeps no
// reference to the originals.
TurnRecord build_turn_record(std::string op, json::Value detail, const model::AgentSnapshot* before,
                             const model::AgentSnapshot* after, const model::SubmitResult* submit_result,
                             std::optional<std::string> http_error, std::optional<std::uint64_t> mode_epoch,
                             bool compact) {
  auto snapshot_value = [](const model::AgentSnapshot* s) -> std::optional<json::Value> {
    if (s == nullptr) return std::nullopt;
    return model::agent_snapshot_to_value(*s);
  };
  std::optional<json::Value> result;
  if (submit_result != nullptr) result = model::submit_result_to_value(*submit_result);
  return assemble_turn_record(std::move(op), std::move(detail), snapshot_value(before), snapshot_value(after),
                              std::move(result), std::move(http_error), mode_epoch, compact,
                              std::chrono::system_clock::now());
}

json::Value turn_record_to_value(const TurnRecord& record) {
  json::Value v = json::object();
  v.set("ts", json::Value::from_f64(record.ts));
  v.set("op", record.op);
  v.set("detail", record.detail);
  for_each_value_field(record, [&](std::string_view key, const std::optional<json::Value>& field) {
    if (field) v.set(std::string(key), *field);
  });
  if (record.http_error) v.set("http_error", *record.http_error);
  // uint64_t is unsigned long on some platforms; the cast gives the json::Value constructor the
  // same type everywhere.
  if (record.mode_epoch) v.set("mode_epoch", json::Value(static_cast<unsigned long long>(*record.mode_epoch)));
  return v;
}

void write_turn_record(const TurnRecord& record, std::string& out) {
  json::CompactObject o(out);
  o.f64("ts", record.ts);
  o.str("op", record.op);
  o.value("detail", record.detail);
  for_each_value_field(record, [&](std::string_view key, const std::optional<json::Value>& field) {
    if (field) o.value(key, *field);
  });
  if (record.http_error) o.str("http_error", *record.http_error);
  if (record.mode_epoch) o.u64("mode_epoch", *record.mode_epoch);
  o.end();
}

json::Result<TurnRecord> read_turn_record(std::string_view text) {
  TurnRecord record;
  if (auto got = read_turn_line(text, record, Keep::All); !got) return std::unexpected(std::move(got.error()));
  return record;
}

// ts, op, http_error and mode_epoch still land in scratch, because reading them is how their types
// are checked.
bool is_turn_record_line(std::string_view text) {
  TurnRecord scratch;
  return read_turn_line(text, scratch, Keep::Nothing).has_value();
}

json::Result<json::Value> read_turn_summary(std::string_view text) {
  TurnRecord record;
  if (auto got = read_turn_line(text, record, Keep::Summary); !got) return std::unexpected(std::move(got.error()));
  return turn_summary(record);
}

json::Value turn_summary(const TurnRecord& r) {
  // The five keys are set every time. Since an empty diff is never stored by assemble_turn_record,
  // a turn that changed nothing shows null here, not {}.
  json::Object o;
  o.emplace("detail", r.detail);
  o.emplace("diff", r.diff ? *r.diff : json::Value());
  o.emplace("mode_epoch", r.mode_epoch ? json::Value(static_cast<unsigned long long>(*r.mode_epoch)) : json::Value());
  o.emplace("op", r.op);
  o.emplace("ts", json::Value::from_f64(r.ts));
  return json::Value(std::move(o));
}

}  // namespace vorn::memory
