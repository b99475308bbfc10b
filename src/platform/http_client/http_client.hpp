#pragma once
// Outgoing HTTP(S) over libcurl, for the rare calls that leave the machine
// (chain-spec download, node JSON-RPC, faucet). Blocking: run it on the
// blocking pool, never on a runtime thread.

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::http_client {

struct Request {
  std::string method = "POST";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // From connecting until the whole answer is read; none: no limit.
  std::optional<std::chrono::milliseconds> total_timeout;
};

struct Response {
  int status = 0;
  std::string body;  // raw bytes
};

// Where the exchange failed: the client could not be set up, the request
// did not get an answer, or the answer's body could not be read whole.
enum class Stage { Build, Send, Body };

struct Failure {
  Stage stage;
  std::string message;
};

std::expected<Response, Failure> send(const Request& request);

// "Bad Gateway" for 502; "<unknown status code>" for a code without a phrase.
std::string_view reason_phrase(int status);

// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace vorn::http_client
