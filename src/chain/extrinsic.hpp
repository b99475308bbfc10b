#pragma once
// Runtime calls by pallet and call name, and signed transactions of format
// version 4 or 5 for both runtime flavours, built against the metadata of the
// anchored block. Signing goes through a small callback so that tests can
// sign with a fake and the connection with the configured signer.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "chain/runtime_kind.hpp"
#include "platform/metadata/metadata.hpp"
#include "platform/scale/value.hpp"

namespace vorn::chain {

class UpstreamSigner;

using scale::Bytes;
using scale::ByteView;
using scale::Result;
using Hash32 = std::array<std::uint8_t, 32>;

// A call as the action builder hands it over: fields are unnamed and encoded
// by position against the call's parameters.
struct RuntimeCall {
  std::string pallet;
  std::string call;
  std::vector<scale::Value> fields;
};

// The pallet index, the call index and the fields. A call name "r#name" that
// the metadata does not hold is looked up as "name".
Result<Bytes> encode_call(const metadata::Metadata& m, const RuntimeCall& call);

// The transaction hash function the runtime names as its System `Hashing`.
enum class TxHasher : std::uint8_t { Blake2_256, Keccak256 };
TxHasher runtime_hasher(const metadata::Metadata& m);
Hash32 hash_with(TxHasher h, ByteView bytes);

// 4 when the metadata lists it, else 5, else an error.
Result<std::uint8_t> transaction_format_version(const metadata::Metadata& m);

// The two bytes of a mortal era of `period` blocks (a power of two from 4 to
// 65536) born at `block`.
std::array<std::uint8_t, 2> mortal_era(std::uint64_t block, std::uint64_t period);
inline constexpr std::uint64_t kMortalPeriod = 32;

// What a format-4 signature covers: the payload itself up to 256 bytes, its
// BLAKE2b-256 digest above.
Bytes v4_signed_message(Bytes payload);

struct TransactionSigner {
  RuntimeKind flavour = RuntimeKind::Native;
  // The 32-byte sr25519 public key, or the 20-byte Ethereum address.
  Bytes account;
  // 64 bytes of sr25519 ("substrate" context) or 65 bytes r, s, v of
  // recoverable ECDSA over Keccak-256 of the message.
  std::function<Result<Bytes>(ByteView message)> sign;
};
TransactionSigner transaction_signer(const UpstreamSigner& signer);

// The values of the anchored block that the extensions carry or sign.
struct TransactionParams {
  std::uint64_t nonce = 0;
  std::uint32_t spec_version = 0;
  std::uint32_t transaction_version = 0;
  Hash32 genesis_hash{};
  std::uint64_t block_number = 0;
  Hash32 block_hash{};
};

struct SignedTransaction {
  std::uint8_t format_version = 0;
  Bytes bytes;  // with its compact length prefix, as submitted
  Hash32 hash{};
};

// Tip 0, no asset, a mortal era of 32 blocks from the anchored block, the
// extensions in metadata order.
Result<SignedTransaction> build_signed_transaction(const metadata::Metadata& m, const RuntimeCall& call,
                                                   const TransactionSigner& signer, const TransactionParams& params);

}  // namespace vorn::chain
