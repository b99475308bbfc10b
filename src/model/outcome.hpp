#pragma once
// What became of an action request (validated or submitted), and the query
// records of the watch and memory routes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/error_code.hpp"
#include "model/query.hpp"
#include "platform/json/json.hpp"

namespace vorn::model {

struct SubmitResult {
  bool accepted = false;
  std::optional<ErrorCode> code;  // every absent field is written null
  std::optional<std::string> reason;
  std::optional<std::string> tx_hash;
  bool operator==(const SubmitResult&) const = default;
};

void write_submit_result(std::string& out, const SubmitResult& r);
json::Value submit_result_to_value(const SubmitResult& r);

struct ValidateResult {
  bool valid = false;
  std::optional<ErrorCode> code;
  std::optional<std::string> reason;
  bool operator==(const ValidateResult&) const = default;
};

void write_validate_result(std::string& out, const ValidateResult& r);

struct WatchQuery {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t radius = 0;
  bool operator==(const WatchQuery&) const = default;
};

struct LimitQuery {
  std::optional<std::uint64_t> limit;
  bool operator==(const LimitQuery&) const = default;
};

enum class WatchQueryField : std::uint8_t { X, Y, Radius };
enum class LimitQueryField : std::uint8_t { Limit };

// Exact, case-sensitive key matchers; other keys are none of the record's.
std::optional<WatchQueryField> watch_query_field(std::string_view key);
std::optional<LimitQueryField> limit_query_field(std::string_view key);

QueryResult<WatchQuery> read_watch_query(const QueryPairs& pairs);
QueryResult<LimitQuery> read_limit_query(const QueryPairs& pairs);

}  // namespace vorn::model
