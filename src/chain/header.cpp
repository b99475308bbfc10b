/*
 * Turns a block header from the node's JSON into a Header and works out the block's hash locally.
 * Small readers check and convert the single fields; decode_header then writes them in SCALE order
 * into one buffer and hashes it. The first missing or malformed field ends the decoding with an
 * error, so a Header that comes back is complete.
 */
#include "chain/header.hpp"

#include <charconv>

#include "chain/chain_backend.hpp"
#include "platform/crypto/hash.hpp"
#include "platform/scale/scale.hpp"

namespace vorn::chain {

namespace {

using json::Value;

// The DigestItem variant of RuntimeEnvironmentUpdated, which has no fields.
constexpr std::uint8_t kRuntimeEnvironmentUpdated = 8;

std::expected<Bytes, Error> hash32(const Value& header, std::string_view key) {
  const Value* v = header.find(key);
  if (v == nullptr || !v->is_string()) return fail("header without " + std::string(key));
  auto bytes = from_hex(v->as_string());
  if (!bytes || bytes->size() != 32) return fail("header " + std::string(key) + " is not a 32-byte hex text");
  return std::move(*bytes);
}

}  // namespace

std::expected<std::uint64_t, Error> header_number(const Value& header) {
  const Value* n = header.find("number");
  if (n == nullptr) return fail("header without number");
  if (n->is_number()) {
    if (auto v = n->as_u64()) return *v;
    return fail("header number out of range");
  }
  if (!n->is_string()) return fail("header number is not a text");
  std::string_view t = n->as_string();
  if (t.starts_with("0x")) t.remove_prefix(2);
  std::uint64_t v = 0;
  // Text is read as hex with or without the prefix: "0x1a" and "1a" both give 26, and "10" gives
  // 16. The whole text must be used up, so "0x", "1g" and a value past 64 bits are refused.
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v, 16);
  if (t.empty() || ec != std::errc{} || p != t.data() + t.size()) return fail("invalid header number");
  return v;
}

std::expected<Header, Error> decode_header(const Value& header) {
  auto number = header_number(header);
  if (!number) return std::unexpected(number.error());
  auto parent = hash32(header, "parentHash");
  if (!parent) return std::unexpected(parent.error());
  auto state = hash32(header, "stateRoot");
  if (!state) return std::unexpected(state.error());
  auto extrinsics = hash32(header, "extrinsicsRoot");
  if (!extrinsics) return std::unexpected(extrinsics.error());
  const Value* digest = header.find("digest");
  const Value* logs = digest != nullptr ? digest->find("logs") : nullptr;
  if (logs == nullptr || !logs->is_array()) return fail("header without digest logs");

  Header out;
  out.number = *number;
  out.parent_hash = to_hex(*parent);
  scale::Writer w(32 * 3 + 16);
  // The order of these writes is the hash's input: parent, compact number, state root, extrinsics
  // root, logs. Swapping two of them gives another hash without any error.
  w.bytes(*parent);
  w.compact(*number);
  w.bytes(*state);
  w.bytes(*extrinsics);
  w.compact(logs->as_array().size());
  for (const Value& log : logs->as_array()) {
    // Each log is one SCALE-encoded DigestItem, its variant first.
    if (!log.is_string()) return fail("header digest log is not a hex text");
    auto item = from_hex(log.as_string());
    if (!item || item->empty()) return fail("header digest log is not a hex text of a digest item");
    // Reading the first byte relies on the empty check above. The item is written as it came,
    // since it is already encoded and the list needs only the count in front.
    if ((*item)[0] == kRuntimeEnvironmentUpdated) out.runtime_updated = true;
    w.bytes(*item);
  }
  out.hash = to_hex(crypto::blake2b_256(w.data()));
  return out;
}

}  // namespace vorn::chain
