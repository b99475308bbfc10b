/*
 * Turns error codes into their two text forms and an ApiError into a finished HTTP answer. One
 * table indexed by the enum value serves both lookups, and the JSON writer and the value builders
 * go through error_code_text, so a code reads the same in each.
 */
#include "model/error_code.hpp"

#include <array>

#include "platform/json/writer.hpp"

namespace vorn::model {

namespace {

struct CodeTexts {
  std::string_view text;
  std::string_view name;
};

// The row order must follow ErrorCode, since the lookups use the enum value as an unchecked index.
// A surplus row fails to compile, but a short table compiles and leaves empty texts at the end.
constexpr std::array<CodeTexts, kErrorCodeCount> kCodes = {{
    {"INVALID_ACTION", "InvalidAction"},
    {"INVALID_PAYLOAD", "InvalidPayload"},
    {"ACTION_NOT_ALLOWED", "ActionNotAllowed"},
    {"AGENT_NOT_FOUND", "AgentNotFound"},
    {"SETTINGS_SAVE_FAILED", "SettingsSaveFailed"},
    {"CHAIN_READ_FAILED", "ChainReadFailed"},
    {"CHAIN_SUBMIT_FAILED", "ChainSubmitFailed"},
    {"UNAUTHORIZED_SENDER", "UnauthorizedSender"},
    {"ADMIN_REQUIRED", "AdminRequired"},
    {"MODE_CONFLICT", "ModeConflict"},
    {"UNAUTHORIZED", "Unauthorized"},
    {"MODEL_UNAVAILABLE", "ModelUnavailable"},
    {"INSUFFICIENT_GAS", "InsufficientGas"},
    {"SIGNER_MISSING", "SignerMissing"},
    {"WIKI_DOC_NOT_FOUND", "WikiDocNotFound"},
    {"AGENT_UNBOUND", "AgentUnbound"},
}};

}  // namespace

std::string_view error_code_text(ErrorCode code) { return kCodes[static_cast<std::size_t>(code)].text; }

std::string_view error_code_name(ErrorCode code) { return kCodes[static_cast<std::size_t>(code)].name; }

void write_error_code(std::string& out, ErrorCode code) { json::append_string(out, error_code_text(code)); }

json::Value error_code_to_value(ErrorCode code) { return json::Value(error_code_text(code)); }

json::Value error_code_to_value(const std::optional<ErrorCode>& code) {
  return code ? error_code_to_value(*code) : json::Value();
}

void write_error_body(std::string& out, const ErrorBody& body) {
  json::CompactObject o(out);
  // The code is appended to the string that key returns, so nothing else may be written between
  // the two.
  write_error_code(o.key("code"), body.code);
  o.str("message", body.message);
  o.end();
}

HttpAnswer error_response(ApiError error) {
  HttpAnswer answer;
  answer.status = error.status;
  answer.content_type = kJsonContentType;
  answer.body.reserve(128);
  // error is taken by value so that its message can be moved into the body.
  write_error_body(answer.body, ErrorBody{error.code, std::move(error.message)});
  return answer;
}

}  // namespace vorn::model
