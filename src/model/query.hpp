#pragma once
// Reading query records from the decoded pairs of a query string: exact key
// matching, a repeated key refused, integers in their plain decimal form.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::model {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Query faults carry neither a path nor a position.
struct QueryError {
  std::string text;
  bool operator==(const QueryError&) const = default;
};

template <class T>
using QueryResult = std::expected<T, QueryError>;

// Optional "+", then decimal digits, at most `max`.
QueryResult<std::uint64_t> parse_query_unsigned(std::string_view text, std::uint64_t max);
// Optional "+" or "-", then decimal digits, within [min, max].
QueryResult<std::int64_t> parse_query_signed(std::string_view text, std::int64_t min, std::int64_t max);

QueryError query_duplicate_field(std::string_view key);
QueryError query_missing_field(std::string_view key);

}  // namespace vorn::model
