/*
 * Turns the node's JSON version object into a `RuntimeVersion`. Both version numbers are required
 * and the first bad one ends the decoding, while a spec name that is missing or not a string
 * leaves the name empty.
 */
#include "chain/runtime_version.hpp"

namespace vorn::chain {

namespace {

std::expected<std::uint32_t, Error> u32_member(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.find(key);
  if (v == nullptr) return fail("runtime version without " + std::string(key));
  auto n = v->as_u64();
  // The range check comes before the cast, which would otherwise turn 4294967296 into 0.
  if (!n || *n > UINT32_MAX) return fail("runtime version " + std::string(key) + " is not a 32-bit number");
  return static_cast<std::uint32_t>(*n);
}

}  // namespace

std::expected<RuntimeVersion, Error> decode_runtime_version(const json::Value& version) {
  RuntimeVersion v;
  if (const json::Value* name = version.find("specName"); name != nullptr && name->is_string()) {
    v.spec_name = name->as_string();
  }
  auto spec = u32_member(version, "specVersion");
  if (!spec) return std::unexpected(spec.error());
  auto tx = u32_member(version, "transactionVersion");
  if (!tx) return std::unexpected(tx.error());
  v.spec_version = *spec;
  v.transaction_version = *tx;
  return v;
}

}  // namespace vorn::chain
