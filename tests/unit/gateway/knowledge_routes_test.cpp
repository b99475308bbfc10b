// The knowledge documents and the capabilities manifest as answered.
#include <string>

#include <gtest/gtest.h>

#include "gateway_fixture.hpp"
#include "knowledge/knowledge.hpp"

namespace vorn::gateway::testing {
namespace {

// Collects the ids in document order, so callers compare the order as well as the content. The
// argument must be an array whose items each have a string `id`, because the result of find is
// used at once.
std::vector<std::string> ids_of(const json::Value& list) {
  std::vector<std::string> out;
  for (const auto& item : list.as_array()) out.push_back(item.find("id")->as_string());
  return out;
}

TEST(KnowledgeRoutes, RulesDocument) {
  // The rules are served without a bound agent.
  Gateway gw(Options().unbound());
  auto res = gw.get("/v1/meta/knowledge/rules");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(content_type(res), "application/json");
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(res.body.rfind(R"({"hard_constraints":[{"id":"survival","text":")", 0), 0u) << res.body.substr(0, 80);
  // The document must be compact JSON; a line break inside a text has to appear escaped.
  EXPECT_EQ(res.body.find('\n'), std::string::npos);
  auto v = json::parse(res.body);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->find("schema_version")->as_u64(), 4u);
  EXPECT_EQ(v->find("title")->as_string(), "VORN agent knowledge (embedded)");
  // Adding, removing or reordering a constraint in the document means changing this list too.
  EXPECT_EQ(ids_of(*v->find("hard_constraints")),
            (std::vector<std::string>{"survival", "same_cell", "heal_not_gated_by_alliance", "relations_snapshot_orthogonal",
                                      "movement_axes", "action_catalog", "single_agent"}));
  EXPECT_EQ(ids_of(*v->find("sections")), (std::vector<std::string>{"purpose", "truth_sources", "loop"}));
  EXPECT_NE(res.body.find(R"({"body":")"), std::string::npos);
}

TEST(KnowledgeRoutes, WikiIndexAndEveryExcerpt) {
  Gateway gw;
  auto res = gw.get("/v1/meta/knowledge/wiki");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.body.rfind(R"({"bundle_version":3,"description":"Wiki excerpts embedded in vorn-standalone-api; not full docs/wiki. )"
                           R"(Maintain by editing assets/wiki/*.md when gameplay rules change.","documents":[{"filename":"00-glossary.md",)"
                           R"("id":"00-glossary","source_wiki":"docs/wiki/00-glossary.md","title":"术语对照（节选）"})",
                           0),
            0u)
      << res.body.substr(0, 300);
  auto v = json::parse(res.body);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->find("schema_version")->as_u64(), 1u);
  const auto ids = ids_of(*v->find("documents"));
  // The index must list the embedded excerpts completely and in the same order.
  const auto embedded = knowledge::wiki_excerpt_ids();
  EXPECT_EQ(ids, std::vector<std::string>(embedded.begin(), embedded.end()));
  // A fixed count catches an excerpt that is dropped from the index and the embedded set together,
  // which the comparison above would not notice.
  ASSERT_EQ(ids.size(), 7u);

  for (const std::string& id : ids) {
    auto doc = gw.get("/v1/meta/knowledge/wiki/" + id);
    ASSERT_EQ(doc.status, 200) << id;
    std::string expected = R"({"body":)";
    // The body is the embedded text passed through the JSON string encoder, so any trimming or
    // rewriting by the route shows up as a difference.
    json::append_string(expected, *knowledge::wiki_excerpt(id));
    expected += R"(,"format":"markdown","id":")" + id + "\"}";
    EXPECT_EQ(doc.body, expected);
    // Looks for the escaped characters in the JSON, not for a real line break. The excerpts keep
    // CRLF line ends, so converting the assets to LF would fail here.
    EXPECT_NE(doc.body.find("\\r\\n"), std::string::npos);
  }
}

TEST(KnowledgeRoutes, UnknownExcerptIds) {
  Gateway gw;
  // Ids match exactly: other case, an added extension, one character short and one character
  // different all miss.
  for (const char* id : {"00-GLOSSARY", "00-glossary.md", "00-glossar", "00-glossarz", "index", "rules"}) {
    EXPECT_JSON_ANSWER(gw.get(std::string("/v1/meta/knowledge/wiki/") + id), 404,
                       std::string(R"({"code":"WIKI_DOC_NOT_FOUND","message":"unknown wiki document: )") + id + "\"}");
  }
  // The id is percent-decoded before the lookup, and the message quotes the decoded form.
  EXPECT_JSON_ANSWER(gw.get("/v1/meta/knowledge/wiki/a%20b"), 404,
                     R"({"code":"WIKI_DOC_NOT_FOUND","message":"unknown wiki document: a b"})");
}

TEST(KnowledgeRoutes, CapabilitiesManifest) {
  Gateway gw;
  auto res = gw.get("/v1/meta/knowledge/capabilities");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.body.rfind(R"({"endpoints":[{"method":"GET","path":"/health","summary":"Liveness"},)", 0), 0u);
  EXPECT_TRUE(ends_with(res.body, R"(}],"schema_version":1,"service":"vorn-standalone-api"})"));
  auto v = json::parse(res.body);
  ASSERT_TRUE(v);
  const auto& endpoints = v->find("endpoints")->as_array();
  // These counts and the two below have to be updated along with the manifest.
  ASSERT_EQ(endpoints.size(), 34u);
  int admin = 0, constraints = 0;
  for (const auto& e : endpoints) {
    // Each comparison adds 0 or 1, so the sums count the entries that have the field.
    admin += e.find("admin_header") != nullptr;
    constraints += e.find("constraints") != nullptr;
    // The settings path must stay out of the published list.
    EXPECT_NE(e.find("path")->as_string(), "/settings");
  }
  EXPECT_EQ(admin, 11);
  EXPECT_EQ(constraints, 4);
  // Pins the last entry in full, so an endpoint added after it fails here. The second literal
  // needs its own delimiter because its text contains a closing parenthesis followed by a quote,
  // which would end a plain raw string early.
  EXPECT_EQ(json::to_compact(endpoints.back()),
            R"({"admin_header":"x-vorn-local-agent: 1","constraints":"loopback peer only; body: { \"address\": \"0x…\" }",)"
            R"x("method":"POST","path":"/v1/faucet/claim","summary":"Proxy claim to external faucet POST /claim (server-side API key)"})x");
}

}  // namespace
}  // namespace vorn::gateway::testing
