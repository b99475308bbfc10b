/*
 * Turns an error or a JSON value into a complete HTTP response, moving the finished body into it.
 */
#include "gateway/answer.hpp"

namespace vorn::gateway {

http::Response api_error_response(ApiError error) {
  model::HttpAnswer answer = model::error_response(std::move(error));
  http::Response res{answer.status, {}, std::move(answer.body)};
  // The type comes from the model's answer, unlike the fixed one in value_response.
  res.headers.add("Content-Type", std::move(answer.content_type));
  return res;
}

http::Response value_response(const json::Value& value) {
  std::string body;
  body.reserve(kAnswerBufferStart);
  json::write_compact(body, value);
  http::Response res{200, {}, std::move(body)};
  res.headers.add("Content-Type", "application/json");
  return res;
}

}  // namespace vorn::gateway
