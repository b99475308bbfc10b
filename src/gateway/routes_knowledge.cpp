/*
 * Answers requests from the knowledge module, with no guard and no use of the gateway state. The
 * two whole documents go through one helper that parses and rewrites them, while a single wiki
 * text is wrapped in an object beside its id and format.
 */
#include "gateway/guards.hpp"
#include "gateway/routes.hpp"
#include "knowledge/knowledge.hpp"
#include "platform/http/extract.hpp"
#include "platform/json/reader.hpp"

namespace vorn::gateway {

namespace {

// The text is parsed on each request, so the client gets a rewritten value and not the raw bytes.
// Text that does not parse becomes a plain-text 500 holding `broken`, unlike the coded error for
// an unknown wiki id.
http::Response embedded_document(std::string_view text, std::string_view broken) {
  auto value = json::parse(text);
  if (!value) return http::plain_text(500, std::string(broken));
  return value_response(*value);
}

}  // namespace

Answer handle_knowledge_rules(StateRef, const http::Request&, const http::PathParams&) {
  co_return embedded_document(knowledge::rules_json_text(), "embedded rules.json must be valid JSON");
}

Answer handle_knowledge_wiki_index(StateRef, const http::Request&, const http::PathParams&) {
  co_return embedded_document(knowledge::wiki_index_text(), "embedded wiki index.json must be valid JSON");
}

Answer handle_knowledge_wiki_doc(StateRef, const http::Request&, const http::PathParams& params) {
  const std::string_view id = params.get("doc_id");
  const auto body = knowledge::wiki_excerpt(id);
  if (!body) {
    co_return api_error_response(api_error(404, ErrorCode::WikiDocNotFound, "unknown wiki document: " + std::string(id)));
  }
  json::Value v = json::object();
  v.set("body", *body);
  v.set("format", "markdown");
  v.set("id", id);
  co_return value_response(v);
}

Answer handle_knowledge_capabilities(StateRef, const http::Request&, const http::PathParams&) {
  co_return value_response(knowledge::capabilities_manifest());
}

}  // namespace vorn::gateway
