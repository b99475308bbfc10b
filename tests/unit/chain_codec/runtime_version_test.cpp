/*
 * Runs decode_runtime_version over small JSON documents and checks which of them give a spec name,
 * spec version and transaction version, and which are refused.
 */
#include "chain/runtime_version.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "platform/json/reader.hpp"

namespace vorn::chain {
namespace {

TEST(RuntimeVersion, TakesWhatSelectsMetadataAndSignaturesAndRefusesWhatCannotBe) {
  struct Case {
    const char* json;
    std::optional<RuntimeVersion> want;  // none: refused
  };
  // Both versions must be present as numbers from 0 to 4294967295: one more is refused, not cut
  // down to 0, and so are text and negative numbers. A specName that is absent or not text does
  // not refuse the document.
  const Case cases[] = {
      {R"({"specName":"game","implName":"x","specVersion":101,"implVersion":1,"transactionVersion":3,"apis":[]})",
       RuntimeVersion{"game", 101, 3}},
      {R"({"specVersion":4294967295,"transactionVersion":0})", RuntimeVersion{"", UINT32_MAX, 0}},
      {R"({"specName":7,"specVersion":1,"transactionVersion":1})", RuntimeVersion{"", 1, 1}},
      {R"({"specVersion":4294967296,"transactionVersion":1})", std::nullopt},
      {R"({"specVersion":"101","transactionVersion":1})", std::nullopt},
      {R"({"specVersion":-1,"transactionVersion":1})", std::nullopt},
      {R"({"specName":"game","specVersion":101})", std::nullopt},
      {R"({"transactionVersion":1})", std::nullopt},
  };
  for (const Case& c : cases) {
    auto v = json::parse(c.json);
    ASSERT_TRUE(v) << c.json;
    auto got = decode_runtime_version(*v);
    // Ends the test on a mismatch, so after the next line both sides hold a value.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.json;
    if (!got) continue;
    EXPECT_EQ(got->spec_name, c.want->spec_name) << c.json;
    EXPECT_EQ(got->spec_version, c.want->spec_version) << c.json;
    EXPECT_EQ(got->transaction_version, c.want->transaction_version) << c.json;
  }
}

}  // namespace
}  // namespace vorn::chain
