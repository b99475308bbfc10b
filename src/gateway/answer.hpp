#pragma once
// How route results become HTTP answers: JSON records and value trees under
// 200, and an ApiError as its status with the JSON error body.

#include <cstdint>
#include <string>
#include <utility>

#include "model/error_code.hpp"
#include "platform/http/server.hpp"
#include "platform/json/json.hpp"

namespace vorn::gateway {

using model::ApiError;
using model::ErrorCode;

// Answers start in a buffer of this size and grow as needed.
inline constexpr std::size_t kAnswerBufferStart = 128;

http::Response api_error_response(ApiError error);

// 200 with a value tree, keys sorted at every level.
http::Response value_response(const json::Value& value);

// 200 with a record written by `write(out, record)`, keys in declaration order.
template <class Writer, class Record>
http::Response record_response(Writer&& write, const Record& record) {
  std::string body;
  body.reserve(kAnswerBufferStart);
  write(body, record);
  http::Response res{200, {}, std::move(body)};
  res.headers.add("Content-Type", "application/json");
  return res;
}

}  // namespace vorn::gateway
