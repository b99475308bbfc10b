#pragma once
// The HTTP/1.1 server: our own request and response records, the handler
// interface and the listener. Beast stays inside server.cpp, so code that
// serves requests never compiles it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace vorn::http {

namespace asio = boost::asio;

// The largest request body the server collects; a longer one is not read.
inline constexpr std::size_t body_limit = 2'097'152;

bool iequals(std::string_view a, std::string_view b);

// Header fields in the order received; names compare without regard to case.
class HeaderMap {
 public:
  using Entry = std::pair<std::string, std::string>;

  void add(std::string name, std::string value) { entries_.emplace_back(std::move(name), std::move(value)); }
  // Replaces every field of that name with one.
  void set(std::string name, std::string value);
  void remove(std::string_view name);
  // The first value of the name.
  std::optional<std::string_view> get(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  const std::vector<Entry>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
};

// What became of the request body while the server collected it.
enum class BodyStatus : std::uint8_t {
  Complete,
  TooLarge,  // over body_limit; the rest was not read
  Failed,    // the transport failed; body_error holds its text
};

struct Request {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // the request target as sent, undecoded
  HeaderMap headers;
  std::string body;  // empty unless body_status is Complete
  BodyStatus body_status = BodyStatus::Complete;
  std::string body_error;
  asio::ip::tcp::endpoint peer;

  // The path of the target, undecoded: up to the first "?". An absolute-form
  // target ("http://host/p?q") gives its path ("/p").
  std::string_view path() const;
  // The raw query: everything after the first "?", empty without one.
  std::string_view query() const;
  // The authority of an absolute-form target ("host:port" of
  // "http://host:port/p"); none for the usual "/p" form.
  std::optional<std::string_view> authority() const;
};

struct Response {
  std::uint16_t status = 200;
  HeaderMap headers;  // Content-Length, Transfer-Encoding and Connection are the server's
  std::string body;
};

// Answers one request. Runs on the connection's strand; the request lives
// until the returned awaitable completes. An exception escaping it is
// answered 500 and closes the connection.
class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  virtual asio::awaitable<Response> handle(const Request& request) = 0;
};

// How long a connection may hold a descriptor without progress; every
// connection costs one, and the process has only so many. A limit is kept
// to within an eighth of the shortest of them (at least 5 ms, at most 1 s).
struct ServerLimits {
  // A request head must be complete this long after its first bytes arrived.
  std::chrono::milliseconds header_timeout = std::chrono::seconds(30);
  // A new connection must send its first byte within this time.
  std::chrono::milliseconds first_byte_timeout = std::chrono::seconds(30);
  // A keep-alive connection may wait this long for its next request.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
  // After an accept failed for want of descriptors or memory.
  std::chrono::milliseconds accept_pause = std::chrono::milliseconds(100);
};

// Raises the process's soft limit of open descriptors to its hard limit.
// Gives the soft limit in force afterwards; 0 when it cannot be read.
std::uint64_t raise_descriptor_limit() noexcept;

// Serves HTTP/1.1 (and 1.0) with keep-alive on one listener. The executor's
// io_context may be run by many threads; each connection gets its own strand.
// A HEAD request is answered with the headers of the handler's answer,
// Content-Length included, and no body.
class Server {
 public:
  // Opens, binds and listens on exactly this endpoint (port 0: the system
  // picks one). The error is the operating system's.
  static std::expected<std::unique_ptr<Server>, std::error_code> bind(const asio::any_io_executor& executor,
                                                                      const asio::ip::tcp::endpoint& endpoint,
                                                                      std::shared_ptr<RequestHandler> handler,
                                                                      ServerLimits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The address actually bound (with the port the system picked).
  asio::ip::tcp::endpoint local_endpoint() const;

  // Accepts and serves connections until stop(); then closes the listener,
  // lets requests in progress finish and be answered, closes idle
  // connections, and completes once every connection has closed. Call once;
  // keep the Server alive until it completes.
  asio::awaitable<void> serve();

  // Starts the graceful stop; safe from any thread, more than once, and
  // before serve().
  void stop();

  // What is open now, for a stop that takes too long to say why: the
  // number of connections, and the method and path (without the query) of
  // each request a handler is answering. Safe from any thread.
  std::size_t open_connections() const;
  std::vector<std::string> requests_in_flight() const;

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace vorn::http
