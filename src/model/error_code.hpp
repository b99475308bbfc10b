#pragma once
// The error codes of the API, the failure value of a route and the JSON
// error body that every failed route answers with.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/json.hpp"

namespace vorn::model {

enum class ErrorCode : std::uint8_t {
  InvalidAction,
  InvalidPayload,
  ActionNotAllowed,
  AgentNotFound,
  SettingsSaveFailed,
  ChainReadFailed,
  ChainSubmitFailed,
  UnauthorizedSender,
  AdminRequired,
  ModeConflict,
  Unauthorized,
  ModelUnavailable,
  InsufficientGas,
  SignerMissing,
  WikiDocNotFound,
  AgentUnbound,
};

inline constexpr std::size_t kErrorCodeCount = 16;

// "INVALID_ACTION": the code as JSON carries it.
std::string_view error_code_text(ErrorCode code);
// "InvalidAction": the code as a log field carries it.
std::string_view error_code_name(ErrorCode code);

void write_error_code(std::string& out, ErrorCode code);
json::Value error_code_to_value(ErrorCode code);
json::Value error_code_to_value(const std::optional<ErrorCode>& code);  // null when absent

struct ApiError {
  std::string message;
  std::uint16_t status;
  ErrorCode code;

  ApiError(std::uint16_t status_, ErrorCode code_, std::string message_)
      : message(std::move(message_)), status(status_), code(code_) {}
  bool operator==(const ApiError&) const = default;
};

struct ErrorBody {
  ErrorCode code;
  std::string message;
};

void write_error_body(std::string& out, const ErrorBody& body);

// An HTTP answer before the HTTP layer turns it into its own response type.
struct HttpAnswer {
  std::uint16_t status = 200;
  std::string content_type;
  std::string body;
  bool operator==(const HttpAnswer&) const = default;
};

inline constexpr std::string_view kJsonContentType = "application/json";

// The JSON error body under the error's own status.
HttpAnswer error_response(ApiError error);

}  // namespace vorn::model
