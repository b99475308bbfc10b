/*
 * Checks how the memory namespace, a colon-joined text, is put together. One table derives the
 * chain id from resolved settings, the other joins a chain id, an optional address and an owner
 * key. Both compare exact strings, since a changed separator or trim would yield a different
 * namespace for the same inputs.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "settings/memory_identity.hpp"

using namespace vorn::settings;

namespace {

// The specification is held as a view, so callers must pass text that outlives the result; the
// string literals here do.
ResolvedSettings settings(ChainBackendKind backend, std::optional<std::string_view> builtin = std::nullopt,
                          std::optional<std::string> chain_id = std::nullopt) {
  ResolvedSettings r;
  r.chain_backend = backend;
  r.builtin_chain_spec = builtin;
  r.memory_chain_id = std::move(chain_id);
  return r;
}

constexpr std::string_view kMainnet = R"({"name":"VORN Mainnet","id":"vorn-mainnet","genesis":{"raw":{}}})";

}  // namespace

// The rows follow the order of choice: a configured id that is not blank, then "memory" for the
// in-memory backend, then the top-level "id" string of the built-in document, then "vorn-local". A
// document that is malformed or has no usable id falls through to the last and raises no error.
TEST(MemoryChainId, Table) {
  using K = ChainBackendKind;
  struct Case {
    const char* name;
    ResolvedSettings in;
    std::string want;
  } cases[] = {
      {"configured id wins", settings(K::Light, kMainnet, "  mine \t"), "mine"},
      {"configured id wins over a bad document", settings(K::Light, "not json", "mine"), "mine"},
      {"blank configured id", settings(K::Memory, std::nullopt, " \t "), "memory"},
      {"built-in specification", settings(K::Light, kMainnet), "vorn-mainnet"},
      {"built-in id trimmed", settings(K::Light, R"({"id":" net "})"), "net"},
      {"built-in id a number", settings(K::Light, R"({"id":42})"), "vorn-local"},
      {"built-in id missing", settings(K::Light, R"({"name":"x"})"), "vorn-local"},
      {"built-in id blank", settings(K::Light, R"({"id":"  "})"), "vorn-local"},
      {"built-in id only nested", settings(K::Light, R"({"properties":{"id":"x"}})"), "vorn-local"},
      {"built-in not an object", settings(K::Light, R"(["id"])"), "vorn-local"},
      {"built-in does not parse", settings(K::Light, R"({"id":"x")"), "vorn-local"},
      {"built-in with trailing text", settings(K::Light, R"({"id":"x"} y)"), "vorn-local"},
      {"light client without the built-in", settings(K::Light), "vorn-local"},
      {"rpc", settings(K::Rpc), "vorn-local"},
      {"in-memory backend", settings(K::Memory), "memory"},
  };
  for (const auto& c : cases) EXPECT_EQ(derive_memory_chain_id(c.in), c.want) << c.name;
}

TEST(MemoryNamespace, Table) {
  struct Case {
    std::string chain_id;
    // Absent and blank differ: without an address its segment is dropped, giving "c:k", while a
    // blank one leaves an empty segment, "c::k". Address and owner key are trimmed, but the chain
    // id is used as it stands.
    std::optional<std::string_view> address;
    std::string owner_key;
    std::string want;
  } cases[] = {
      {"memory", std::nullopt, " memory-dev ", "memory:memory-dev"},
      {"vorn-mainnet", " 0xAbC\n", "\tkey ", "vorn-mainnet:0xAbC:key"},
      {" spaced id ", "0x1", "k", " spaced id :0x1:k"},
      {"c", "", "k", "c::k"},
      {"c", "  ", "k", "c::k"},
      {"c", std::nullopt, "", "c:"},
      {"c", std::nullopt, "k\xE3\x80\x80", "c:k"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_memory_namespace(c.chain_id, c.address, c.owner_key), c.want) << c.want;
  }
}
