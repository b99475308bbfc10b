/*
 * Routes are kept as a tree with one level for each path segment. Router::add grows the tree and
 * stops the program on a bad pattern, route finds the node and the method and decodes the
 * parameters, and handle turns the outcome into a response or runs the handler. Patterns and
 * request paths are split by the same segments_of, so both sides agree on empty segments and
 * trailing slashes.
 */
#include "platform/http/router.hpp"

#include <cstdio>
#include <cstdlib>

#include "platform/http/extract.hpp"
#include "platform/http/url.hpp"

namespace vorn::http {

// One place in the tree. It has any number of literal children but at most one parameter child,
// whose name is kept here in the parent. A node without methods is only a step on the way to
// longer routes.
struct Router::Node {
  struct Method {
    std::string name;
    RouteHandler handler;
  };
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> literals;
  std::string param_name;
  std::unique_ptr<Node> param;
  std::vector<Method> methods;  // registration order; a path exists when non-empty

  Node* literal(std::string_view segment) const {
    for (const auto& [text, child] : literals) {
      if (text == segment) return child.get();
    }
    return nullptr;
  }
};

namespace {

using Node = Router::Node;

// A bad pattern is a programming error, so it ends the process instead of returning. The precision
// arguments are needed because a string_view has no terminating zero.
[[noreturn]] void bad_route(std::string_view method, std::string_view pattern, const char* why) {
  std::fprintf(stderr, "invalid route %.*s %.*s: %s\n", static_cast<int>(method.size()), method.data(),
               static_cast<int>(pattern.size()), pattern.data(), why);
  std::abort();
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Splits "/a/b" into "a", "b"; "/" gives one empty segment.
std::vector<std::string_view> segments_of(std::string_view path) {
  std::vector<std::string_view> out;
  // Drops the leading slash, which callers must have checked for. "/a/" gives "a" and an empty
  // segment, so it is a different route from "/a".
  path.remove_prefix(1);
  for (;;) {
    const auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Depth-first, literal before parameter. `raw` collects the undecoded values
// of the parameters on the way to the node returned.
const Node* match(const Node& node, const std::vector<std::string_view>& segs, std::size_t i,
                  std::vector<std::pair<const std::string*, std::string_view>>& raw) {
  if (i == segs.size()) return node.methods.empty() ? nullptr : &node;
  if (const Node* lit = node.literal(segs[i])) {
    // A dead end under the literal falls through to the parameter. With routes /a/b and /:x/c, the
    // path /a/c fails under "a" and then matches with x = "a".
    if (const Node* found = match(*lit, segs, i + 1, raw)) return found;
  }
  // A parameter never takes an empty segment, so "/users/" does not match /users/:id.
  if (node.param && !segs[i].empty()) {
    raw.emplace_back(&node.param_name, segs[i]);
    if (const Node* found = match(*node.param, segs, i + 1, raw)) return found;
    // Takes back this level's value, so a failed branch leaves `raw` as it found it.
    raw.pop_back();
  }
  return nullptr;
}

// HEAD is listed after GET because route answers it with the GET handler: GET and POST give
// "GET,HEAD,POST". A HEAD registered on its own is not listed twice.
std::string allow_text(const Node& node) {
  bool has_head = false;
  for (const auto& m : node.methods) has_head = has_head || m.name == "HEAD";
  std::string out;
  for (const auto& m : node.methods) {
    if (!out.empty()) out += ',';
    out += m.name;
    if (m.name == "GET" && !has_head) out += ",HEAD";
  }
  return out;
}

}  // namespace

// An unknown name gives the same empty view as an empty value.
std::string_view PathParams::get(std::string_view name) const {
  for (const auto& [n, v] : entries_) {
    if (n == name) return v;
  }
  return {};
}

// A name the route does not have reads as empty text and so ends in the parse error too. For `id`
// with value `x` the detail is "cannot parse `id` with value `x` to `i32`: " and the parser's
// fault.
std::expected<std::int32_t, Response> path_param_i32(const PathParams& params, std::string_view name) {
  const std::string_view value = params.get(name);
  auto parsed = parse_i32(value);
  if (parsed) return *parsed;
  std::string detail = "cannot parse `";
  detail += name;
  detail += "` with value `";
  detail += value;
  detail += "` to `i32`: ";
  detail += parsed.error();
  return std::unexpected(invalid_url(detail));
}

Router::Router() : root_(std::make_unique<Node>()) {}
// Defined here because destroying a unique_ptr to Node needs the complete type.
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

Router& Router::add(std::string_view method, std::string_view pattern, RouteHandler handler) {
  if (method.empty()) bad_route(method, pattern, "empty method");
  if (pattern.empty() || pattern.front() != '/') bad_route(method, pattern, "pattern must start with /");
  Node* node = root_.get();
  for (std::string_view seg : segments_of(pattern)) {
    if (!seg.empty() && seg.front() == ':') {
      const std::string_view name = seg.substr(1);
      if (name.empty()) bad_route(method, pattern, "empty parameter name");
      for (char c : name) {
        if (!is_name_char(c)) bad_route(method, pattern, "bad parameter name");
      }
      if (!node->param) {
        node->param = std::make_unique<Node>();
        node->param_name = std::string(name);
      } else if (node->param_name != name) {
        // The tree keeps one name for each place, so /:a/x and /:b/y cannot both be registered.
        bad_route(method, pattern, "two parameter names at one place");
      }
      node = node->param.get();
    } else {
      Node* next = node->literal(seg);
      if (next == nullptr) {
        node->literals.emplace_back(std::string(seg), std::make_unique<Node>());
        next = node->literals.back().second.get();
      }
      node = next;
    }
  }
  // Compared without the parameter names, which are not part of a node's identity: the same path
  // and method can be added just once.
  for (const auto& m : node->methods) {
    if (m.name == method) bad_route(method, pattern, "method registered twice");
  }
  node->methods.push_back({std::string(method), std::move(handler)});
  return *this;
}

Router::Lookup Router::route(std::string_view method, std::string_view path) const {
  Lookup out;
  if (path.empty() || path.front() != '/') return out;
  const auto segs = segments_of(path);
  std::vector<std::pair<const std::string*, std::string_view>> raw;
  const Node* node = match(*root_, segs, 0, raw);
  if (node == nullptr) return out;

  const Node::Method* chosen = nullptr;
  const Node::Method* get = nullptr;
  for (const auto& m : node->methods) {
    if (m.name == method) chosen = &m;
    if (m.name == "GET") get = &m;
  }
  // A handler registered for HEAD itself comes first; GET only stands in when there is none.
  if (chosen == nullptr && method == "HEAD") chosen = get;
  // Decided before any decoding, so a wrong method gives 405 even when a parameter is malformed.
  if (chosen == nullptr) {
    out.kind = Lookup::Kind::MethodNotAllowed;
    out.allow = allow_text(*node);
    return out;
  }
  for (const auto& [name, value] : raw) {
    // Decoding comes after the split, so an encoded slash stays within its value: "a%2Fb" is one
    // segment that becomes "a/b". Literal segments are compared undecoded.
    std::string decoded = percent_decode(value);
    if (!is_utf8(decoded)) {
      out.kind = Lookup::Kind::BadParam;
      out.error = "path parameter `" + *name + "` is not valid UTF-8 after percent-decoding";
      return out;
    }
    out.params.add(*name, std::move(decoded));
  }
  out.kind = Lookup::Kind::Found;
  // Points into the tree, so it holds only while the router lives and no further route is added.
  out.handler = &chosen->handler;
  return out;
}

asio::awaitable<Response> Router::handle(const Request& request) {
  Lookup found = route(request.method, request.path());
  switch (found.kind) {
    case Lookup::Kind::NotFound:
      co_return Response{404, {}, {}};
    case Lookup::Kind::MethodNotAllowed: {
      Response res{405, {}, {}};
      res.headers.add("Allow", std::move(found.allow));
      co_return res;
    }
    case Lookup::Kind::BadParam:
      co_return invalid_url(found.error);
    case Lookup::Kind::Found:
      break;
  }
  // `found` stays in the coroutine frame until the handler finishes, which keeps the parameters
  // valid across its suspensions. The request is held by reference, so the caller must keep it
  // alive for as long.
  co_return co_await (*found.handler)(request, found.params);
}

}  // namespace vorn::http
