#pragma once
// Routing by method and path pattern.
//
// Patterns are "/"-separated segments; a segment ":name" matches one whole,
// non-empty segment and hands it to the handler percent-decoded, other
// segments match the undecoded path byte for byte (so "/health/" is not
// "/health"). A literal segment is tried before a parameter at the same place.
// A GET route also answers HEAD. No match: 404 with an empty body; a path
// that matches with another method: 405 with an empty body and an Allow header
// ("GET,HEAD,POST": the path's methods in registration order, HEAD after GET).
// A parameter that does not decode to UTF-8: 400 "Invalid URL: ...".

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/server.hpp"

namespace vorn::http {

class PathParams {
 public:
  void add(std::string name, std::string value) { entries_.emplace_back(std::move(name), std::move(value)); }
  // The decoded value of the parameter; empty when the route has no such name.
  std::string_view get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// Reads a parameter as a signed 32-bit integer (optional sign, digits); a
// failure is the 400 "Invalid URL: ..." answer.
std::expected<std::int32_t, Response> path_param_i32(const PathParams& params, std::string_view name);

// A route's handler. Both references stay valid until the awaitable completes.
using RouteHandler = std::function<asio::awaitable<Response>(const Request&, const PathParams&)>;

class Router final : public RequestHandler {
 public:
  Router();
  ~Router() override;
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // A malformed pattern, a method registered twice for one pattern, or two
  // parameter names at one place is a programming error: it aborts with a
  // message.
  Router& add(std::string_view method, std::string_view pattern, RouteHandler handler);
  Router& get(std::string_view pattern, RouteHandler handler) { return add("GET", pattern, std::move(handler)); }
  Router& post(std::string_view pattern, RouteHandler handler) { return add("POST", pattern, std::move(handler)); }
  Router& del(std::string_view pattern, RouteHandler handler) { return add("DELETE", pattern, std::move(handler)); }

  struct Lookup {
    enum class Kind : std::uint8_t { Found, NotFound, MethodNotAllowed, BadParam };
    Kind kind = Kind::NotFound;
    const RouteHandler* handler = nullptr;  // Found
    PathParams params;                      // Found
    std::string allow;                      // MethodNotAllowed
    std::string error;                      // BadParam: the text after "Invalid URL: "
  };
  // Matching alone, without calling the handler.
  Lookup route(std::string_view method, std::string_view path) const;

  asio::awaitable<Response> handle(const Request& request) override;

  struct Node;  // the segment tree; defined in router.cpp

 private:
  std::unique_ptr<Node> root_;
};

}  // namespace vorn::http
