#pragma once
// One remembered turn of the bound agent: its record, the line form of a
// memory file, the value form the memory routes answer, and the reader of a
// memory file line.

#include <chrono>
#include <cstdint>
#include <optional>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "model/outcome.hpp"
#include "model/snapshot.hpp"
#include "platform/json/json.hpp"
#include "platform/json/reader.hpp"

namespace vorn::memory {

// Members in declaration order: the key order of the line form and the
// element order of the array form the reader accepts.
struct TurnRecord {
  double ts = 0;  // seconds since the Unix epoch, fraction included
  std::string op;
  json::Value detail;
  std::optional<json::Value> snapshot_before;
  std::optional<json::Value> snapshot_after;
  std::optional<json::Value> snapshot_compact_before;
  std::optional<json::Value> snapshot_compact_after;
  std::optional<json::Value> diff;
  std::optional<json::Value> submit_result;
  std::optional<std::string> http_error;
  std::optional<std::uint64_t> mode_epoch;

  bool operator==(const TurnRecord&) const = default;
};

// Seconds since the epoch as a float; 0 for a time before the epoch.
double turn_timestamp(std::chrono::system_clock::time_point t);

// The record from snapshots and a submit result already in their value form:
// compact forms (or full copies when `compact` is clear), the diff (left out
// when empty) and `ts` from `now`.
TurnRecord assemble_turn_record(std::string op, json::Value detail, std::optional<json::Value> before,
                                std::optional<json::Value> after, std::optional<json::Value> submit_result,
                                std::optional<std::string> http_error, std::optional<std::uint64_t> mode_epoch,
                                bool compact, std::chrono::system_clock::time_point now);

// The record of a turn at the current time; null pointers stand for absent
// snapshots or result. Callers pass the gateway's `memory_compact` flag.
TurnRecord build_turn_record(std::string op, json::Value detail, const model::AgentSnapshot* before,
                             const model::AgentSnapshot* after, const model::SubmitResult* submit_result,
                             std::optional<std::string> http_error, std::optional<std::uint64_t> mode_epoch,
                             bool compact);

// The value form: `ts`, `op`, `detail` and every present optional field, keys sorted.
json::Value turn_record_to_value(const TurnRecord& record);

// Appends the line form (compact JSON, keys in declaration order, absent
// fields left out) without a line break.
void write_turn_record(const TurnRecord& record, std::string& out);

// One memory file line, as an object or an array; null in an optional field
// reads as absent.
json::Result<TurnRecord> read_turn_record(std::string_view text);
// Whether read_turn_record would read the line, without building its values.
bool is_turn_record_line(std::string_view text);
// turn_summary of the line's record, without building the values it leaves out.
json::Result<json::Value> read_turn_summary(std::string_view text);

// The {detail, diff, mode_epoch, op, ts} object of a record, diff and
// mode_epoch null when absent.
json::Value turn_summary(const TurnRecord& record);

// Any range of records (the store's lists are deques).
template <class Records>
json::Value turn_records_to_json_array(const Records& records) {
  json::Array out;
  out.reserve(std::size(records));
  for (const TurnRecord& r : records) out.push_back(turn_record_to_value(r));
  return json::Value(std::move(out));
}

template <class Records>
void turn_summaries(const Records& records, std::vector<json::Value>& out) {
  out.reserve(out.size() + std::size(records));
  for (const TurnRecord& r : records) out.push_back(turn_summary(r));
}

}  // namespace vorn::memory
