#pragma once
// What handlers take from a request before their own code runs, and the
// plain-text answers the HTTP layer gives when that fails. Every rejection is
// "text/plain; charset=utf-8".

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/http/server.hpp"

namespace vorn::http {

Response plain_text(std::uint16_t status, std::string body);
// A JSON answer: the body is already serialised.
Response json_response(std::uint16_t status, std::string body);

// 400 "Invalid URL: {detail}".
Response invalid_url(std::string_view detail);

// The collected body, or 413 "Failed to buffer the request body: length limit
// exceeded", or 400 "Failed to buffer the request body: {transport error}".
std::expected<std::string_view, Response> collect_body(const Request& request);

// True for a media type application/json or application/*+json, parameters
// allowed, names without regard to case.
bool is_json_content_type(std::string_view value);

// The body of a JSON-body route: first the Content-Type (415 "Expected
// request with `Content-Type: application/json`"), then collect_body.
std::expected<std::string_view, Response> json_body(const Request& request);

// How the JSON module classes a failure to read a body into its record.
enum class JsonBodyFault : std::uint8_t {
  Syntax,  // 400 "Failed to parse the request body as JSON: {}"
  Data,    // 422 "Failed to deserialize the JSON body into the target type: {}"
};
Response json_body_rejection(JsonBodyFault fault, std::string_view message);

// Integer texts of query fields. Faults: "cannot parse integer from empty
// string", "invalid digit found in string", "number too large to fit in target
// type", "number too small to fit in target type".
std::expected<std::uint64_t, std::string> parse_u64(std::string_view text);
std::expected<std::uint32_t, std::string> parse_u32(std::string_view text);
std::expected<std::int32_t, std::string> parse_i32(std::string_view text);

// One field of a query record: its key and where its value goes. A plain
// target is a required field, an optional one an optional field.
struct QueryField {
  using Target = std::variant<std::int32_t*, std::uint32_t*, std::uint64_t*, std::string*, std::optional<std::int32_t>*,
                              std::optional<std::uint32_t>*, std::optional<std::uint64_t>*, std::optional<std::string>*>;
  std::string_view key;
  Target target;
};

// Reads the decoded pairs of the query into the fields, in the order sent;
// other keys are ignored. The first fault ends the reading: a conversion
// fault, "duplicate field `{}`", or, after the last pair, "missing field
// `{}`" for the first required field not met.
std::expected<void, std::string> read_query(std::string_view query, std::initializer_list<QueryField> fields);

// read_query on the request's query; a fault is the 400 "Failed to
// deserialize query string: {}" answer.
std::expected<void, Response> extract_query(const Request& request, std::initializer_list<QueryField> fields);

}  // namespace vorn::http
