/*
 * Checks that a block header in its JSON-RPC form is turned into number, parent, hash and
 * runtime-update flag, and that malformed headers are refused. The JSON carries no hash of its
 * own, so decode_header has to rebuild the header's SCALE bytes and hash them; the tests confirm
 * this with a known genesis block and with a layout assembled by hand.
 */
#include "chain/header.hpp"

#include <gtest/gtest.h>

#include <string>

#include "chain/chain_backend.hpp"
#include "platform/crypto/hash.hpp"
#include "platform/json/reader.hpp"

namespace vorn::chain {
namespace {

const std::string kZero = "0x" + std::string(64, '0');
const std::string kRootA = "0x29d0d972cd27cbc511e9589fcb7a4506d5eb6a9e8df205f00472e5ab354a4e17";
const std::string kRootB = "0x03170a2e7597b7b7e3d84c05391d139a62b157e78786d8c082f29dcf4c111314";

// The logs text is pasted between the array brackets as it is, so callers supply the quotes and
// commas themselves. Text that does not parse is recorded as a failure and yields a default value.
json::Value header_json(const std::string& number, const std::string& logs, const std::string& parent = kZero) {
  auto v = json::parse(R"({"parentHash":")" + parent + R"(","number":")" + number + R"(","stateRoot":")" + kRootA +
                       R"(","extrinsicsRoot":")" + kRootB + R"(","digest":{"logs":[)" + logs + "]}}");
  EXPECT_TRUE(v);
  return v ? *v : json::Value();
}

// The genesis header of the Polkadot relay chain, whose hash is the one
// every client of that chain knows.
TEST(Header, HashesARealHeaderAsItsChainDoes) {
  auto h = decode_header(header_json("0x0", ""));
  ASSERT_TRUE(h) << h.error().chain();
  EXPECT_EQ(h->hash, "0x91b171bb158e2d3848fa23a9f1c25182fb8e20313b2c1eb49219da7a70ce90c3");
  EXPECT_EQ(h->number, 0u);
  EXPECT_EQ(h->parent_hash, kZero);
  EXPECT_FALSE(h->runtime_updated);
}

// The number as a two-byte compact and each log's bytes after the count.
TEST(Header, EncodesNumberAndLogsInTheirScaleForm) {
  auto h = decode_header(header_json("0x1234", R"("0x0642414245aa","0x08")"));
  ASSERT_TRUE(h) << h.error().chain();
  // The parent hash is 32 zero bytes and has no length in front, like the two roots that follow
  // the number.
  Bytes laid(32, 0);
  laid.push_back(0xd1);  // (0x1234 << 2) | 1, little-endian
  laid.push_back(0x48);
  for (const std::string& root : {kRootA, kRootB}) {
    auto b = from_hex(root);
    laid.insert(laid.end(), b->begin(), b->end());
  }
  // The first 08 is the compact count of two logs, 2 << 2; the last 08 is the second log itself.
  // The logs carry no lengths between them.
  for (std::uint8_t b : {0x08, 0x06, 0x42, 0x41, 0x42, 0x45, 0xaa, 0x08}) laid.push_back(b);
  EXPECT_EQ(h->hash, to_hex(crypto::blake2b_256(laid)));
  EXPECT_EQ(h->number, 0x1234u);
}

// Only the first byte of an item counts as its variant, and the item may stand anywhere in the
// list. 0x0408 is variant 4 with an 8 inside, so it does not report an update.
TEST(Header, ARuntimeUpdateIsADigestItemOfVariantEight) {
  struct Case {
    const char* logs;
    bool updated;
  };
  const Case cases[] = {
      {"", false},
      {R"("0x08")", true},
      {R"("0x0642414245aa")", false},  // PreRuntime
      {R"("0x0408", "0x05424142450108")", false},  // eights inside other items
      {R"("0x0642414245aa","0x08","0x05424142450100")", true},
  };
  for (const Case& c : cases) {
    auto h = decode_header(header_json("0x5", c.logs));
    ASSERT_TRUE(h) << c.logs << ": " << h.error().chain();
    EXPECT_EQ(h->runtime_updated, c.updated) << c.logs;
  }
}

TEST(Header, RefusesWhatIsNoHeader) {
  const char* bad[] = {
      R"({"number":"0x1","stateRoot":"0x00","extrinsicsRoot":"0x00","digest":{"logs":[]}})",
      R"({"parentHash":"0x12","number":"0x1","stateRoot":"0x12","extrinsicsRoot":"0x12","digest":{"logs":[]}})",
  };
  for (const char* text : bad) {
    auto v = json::parse(text);
    ASSERT_TRUE(v);
    EXPECT_FALSE(decode_header(*v)) << text;
  }
  // Everything but the log is valid here, so the refusal must come from it: an item without bytes,
  // a number in place of a string, and text that is not hex.
  for (const char* logs : {R"("0x")", R"(8)", R"("0xzz")"}) {
    auto v = json::parse(R"({"parentHash":")" + kZero + R"(","number":"0x1","stateRoot":")" + kZero +
                         R"(","extrinsicsRoot":")" + kZero + R"(","digest":{"logs":[)" + logs + "]}}");
    ASSERT_TRUE(v) << logs;
    EXPECT_FALSE(decode_header(*v)) << logs;
  }
  // A missing digest is an error and is not read as an empty log list.
  auto no_digest = json::parse(R"({"parentHash":")" + kZero + R"(","number":"0x1","stateRoot":")" + kZero +
                               R"(","extrinsicsRoot":")" + kZero + R"("})");
  ASSERT_TRUE(no_digest);
  EXPECT_FALSE(decode_header(*no_digest));
}

}  // namespace
}  // namespace vorn::chain
