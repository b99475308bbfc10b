/*
 * Adapts the shared integer parsers to query results and builds the texts for repeated and missing
 * keys, for the record readers to return.
 */
#include "model/query.hpp"

#include "platform/integer_text.hpp"

namespace vorn::model {

namespace {

// Copies the parser's error view into an owned string, so the QueryError does not depend on the
// viewed text.
template <class T>
QueryResult<T> from_text(std::expected<T, std::string_view> parsed) {
  if (!parsed) return std::unexpected(QueryError{std::string(parsed.error())});
  return *parsed;
}

}  // namespace

QueryResult<std::uint64_t> parse_query_unsigned(std::string_view text, std::uint64_t max) {
  return from_text(integer_text::parse_unsigned(text, max));
}

QueryResult<std::int64_t> parse_query_signed(std::string_view text, std::int64_t min, std::int64_t max) {
  return from_text(integer_text::parse_signed(text, min, max));
}

QueryError query_duplicate_field(std::string_view key) {
  return QueryError{"duplicate field `" + std::string(key) + "`"};
}

QueryError query_missing_field(std::string_view key) { return QueryError{"missing field `" + std::string(key) + "`"}; }

}  // namespace vorn::model
