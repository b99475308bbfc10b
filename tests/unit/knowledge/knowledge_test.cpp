/*
 * Checks the texts and data built into the knowledge module: two JSON documents, the wiki excerpts
 * and the capabilities manifest. The JSON texts are parsed and then read through one lookup
 * helper, which records a failure and carries on when a key is absent. The excerpt id list ties
 * the parts together: the index must list the same ids in the same order, and each id must fetch
 * its text. Ids, counts and key order are pinned exactly, so a change to the embedded content
 * needs a matching change here.
 */
#include <gtest/gtest.h>

#include "knowledge/knowledge.hpp"
#include "platform/json/reader.hpp"

using namespace vorn;

namespace {
const json::Value& at(const json::Value& v, std::string_view key) {
  const json::Value* f = v.find(key);
  EXPECT_NE(f, nullptr) << key;
  // Static because the function returns a reference: a local null would be gone by the time the
  // caller reads it.
  static const json::Value null;
  return f ? *f : null;
}
}  // namespace

TEST(Knowledge, EmbeddedJsonDocumentsHaveTheirStructure) {
  auto rules = json::parse(knowledge::rules_json_text());
  ASSERT_TRUE(rules) << rules.error().message();
  EXPECT_EQ(at(*rules, "schema_version").as_u64(), 4u);
  EXPECT_EQ(at(*rules, "title").as_string(), "VORN agent knowledge (embedded)");
  std::vector<std::string> ids;
  // Order counts as well as content, since the vectors are compared element by element; a
  // reordered constraint fails just like a missing one.
  for (const auto& c : at(*rules, "hard_constraints").as_array()) ids.push_back(at(c, "id").as_string());
  EXPECT_EQ(ids, (std::vector<std::string>{"survival", "same_cell", "heal_not_gated_by_alliance",
                                           "relations_snapshot_orthogonal", "movement_axes", "action_catalog",
                                           "single_agent"}));
  ids.clear();
  for (const auto& s : at(*rules, "sections").as_array()) ids.push_back(at(s, "id").as_string());
  EXPECT_EQ(ids, (std::vector<std::string>{"purpose", "truth_sources", "loop"}));
  EXPECT_TRUE(json::to_compact(*rules).starts_with("{\"hard_constraints\":"));

  auto index = json::parse(knowledge::wiki_index_text());
  ASSERT_TRUE(index) << index.error().message();
  EXPECT_EQ(at(*index, "schema_version").as_u64(), 1u);
  EXPECT_EQ(at(*index, "bundle_version").as_u64(), 3u);
  const auto& docs = at(*index, "documents").as_array();
  // Asserted, not merely expected, because the loop uses the same index for both lists and would
  // run past the shorter one.
  ASSERT_EQ(docs.size(), knowledge::wiki_excerpt_ids().size());
  for (std::size_t i = 0; i < docs.size(); ++i) {
    std::string id = at(docs[i], "id").as_string();
    EXPECT_EQ(id, knowledge::wiki_excerpt_ids()[i]);
    EXPECT_EQ(at(docs[i], "source_wiki").as_string(), "docs/wiki/" + id + ".md");
    EXPECT_EQ(at(docs[i], "filename").as_string(), id + ".md");
  }
}

TEST(Knowledge, ExcerptsAreCrlfMarkdownFoundByExactId) {
  for (auto id : knowledge::wiki_excerpt_ids()) {
    auto text = knowledge::wiki_excerpt(id);
    ASSERT_TRUE(text) << id;
    EXPECT_TRUE(text->starts_with("<!-- ")) << id;
    EXPECT_NE(text->find("docs/wiki/" + std::string(id) + ".md"), std::string_view::npos) << id;
    EXPECT_NE(text->find("\r\n\r\n# "), std::string_view::npos) << id;
    EXPECT_TRUE(text->ends_with("\r\n")) << id;
    // No bare line feed anywhere.
    for (std::size_t i = 0; i < text->size(); ++i) {
      // The test for i > 0 comes first so that a line feed in the very first byte fails cleanly
      // instead of reading before the text.
      if ((*text)[i] == '\n') {
        ASSERT_TRUE(i > 0 && (*text)[i - 1] == '\r') << id << " at " << i;
      }
    }
  }
  // Near misses of one id: other case, file suffix added, last letter cut, last letter changed,
  // and empty. Together they rule out case folding, prefix matching and a default excerpt.
  for (const char* bad : {"00-GLOSSARY", "00-glossary.md", "00-glossar", "00-glossarx", ""}) {
    EXPECT_FALSE(knowledge::wiki_excerpt(bad)) << bad;
  }
}

TEST(Knowledge, CapabilitiesManifest) {
  json::Value m = knowledge::capabilities_manifest();
  std::string text = json::to_compact(m);
  EXPECT_TRUE(text.starts_with("{\"endpoints\":[{\"method\":\"GET\",\"path\":\"/health\",\"summary\":\"Liveness\"}"));
  EXPECT_TRUE(text.ends_with("],\"schema_version\":1,\"service\":\"vorn-standalone-api\"}"));
  const auto& eps = at(m, "endpoints").as_array();
  ASSERT_EQ(eps.size(), 34u);
  int admin = 0, constraints = 0;
  for (const auto& e : eps) {
    // Each comparison adds 0 or 1, so the sums count the endpoints that carry the key, whatever
    // its value.
    admin += e.find("admin_header") != nullptr;
    constraints += e.find("constraints") != nullptr;
    EXPECT_NE(at(e, "path").as_string(), "/settings");
  }
  EXPECT_EQ(admin, 11);
  EXPECT_EQ(constraints, 4);
  EXPECT_EQ(json::to_compact(eps.back()),
            "{\"admin_header\":\"x-vorn-local-agent: 1\",\"constraints\":\"loopback peer only; body: { \\\"address\\\": "
            "\\\"0x\xe2\x80\xa6\\\" }\",\"method\":\"POST\",\"path\":\"/v1/faucet/claim\",\"summary\":\"Proxy claim "
            "to external faucet POST /claim (server-side API key)\"}");
}
