/*
 * Builds signed transactions for a Substrate chain from its metadata, so that call indexes, field
 * types and the list of signed extensions follow the runtime. build_signed_transaction encodes the
 * call, asks extension_parts for what each ordinary extension sends (explicit) and what it only
 * signs (implicit), signs the two together with the call, and lays out the body in format 4 or 5.
 * The flavour decides the account and signature shapes throughout: 32 and 64 bytes for native, 20
 * and 65 for frontier. An extension that cannot be filled in is an error before anything is
 * signed.
 */
#include "chain/extrinsic.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <bit>

#include "chain/signer.hpp"
#include "platform/crypto/keccak.hpp"
#include "platform/metadata/codec.hpp"

namespace vorn::chain {

using metadata::Metadata;
using metadata::SignedExtension;
using metadata::Type;
using metadata::TypeDef;
using metadata::TypeId;
using scale::Value;
using scale::Writer;

namespace {

// Unkeyed Blake2b with a 32-byte output. The digest length is part of Blake2b's parameters, so
// this is not a longer digest cut short.
Hash32 blake2b_256(ByteView data) {
  Hash32 out{};
  crypto_generichash(out.data(), out.size(), data.data(), data.size(), nullptr, 0);
  return out;
}

// Whether a value of the type encodes to no bytes at all, which lets an unknown extension be
// passed over. A type that is missing or nested deeper than 16 counts as not empty, so doubt ends
// in a refusal and a type that refers to itself cannot recurse for ever. Variants and sequences
// are not empty either, since they encode at least an index or a length.
bool is_empty_type(const metadata::Registry& reg, TypeId id, int depth = 0) {
  const Type* t = reg.get(id);
  if (t == nullptr || depth > 16) return false;
  const TypeDef& d = t->def;
  switch (d.kind) {
    case TypeDef::Kind::Composite:
      return std::all_of(d.fields.begin(), d.fields.end(),
                         [&](const metadata::Field& f) { return is_empty_type(reg, f.type, depth + 1); });
    case TypeDef::Kind::Tuple:
      return std::all_of(d.tuple.begin(), d.tuple.end(), [&](TypeId e) { return is_empty_type(reg, e, depth + 1); });
    case TypeDef::Kind::Array:
      return d.length == 0 || is_empty_type(reg, d.element, depth + 1);
    default:
      return false;
  }
}

bool is_verify_signature(const SignedExtension& e) {
  return e.identifier == "VerifySignature" || e.identifier == "VerifyMultiSignature";
}

// The extensions a transaction of extension version 0 (or the only listed
// one) carries, in metadata order.
std::vector<const SignedExtension*> extensions_for(const Metadata& m, std::uint8_t& ext_version) {
  const auto& x = m.extrinsic;
  std::vector<const SignedExtension*> out;
  ext_version = 0;
  if (x.extensions_by_version.empty()) {
    for (const auto& e : x.extensions) out.push_back(&e);
    return out;
  }
  // Version 0 is preferred; without it the map's first entry is taken. The version chosen goes
  // back through ext_version, because a format 5 body has to state it.
  auto it = x.extensions_by_version.find(0);
  if (it == x.extensions_by_version.end()) it = x.extensions_by_version.begin();
  ext_version = it->first;
  for (auto idx : it->second) out.push_back(&x.extensions[idx]);
  return out;
}

struct Parts {
  Bytes explicit_bytes;
  Bytes implicit_bytes;
};

// Encodes into a writer of its own and appends only on success, so a failure leaves `out` as it
// was. `what` becomes the context of the error.
Result<void> encode_into(const Metadata& m, TypeId id, const Value& v, Bytes& out, std::string_view what) {
  Writer w;
  auto ok = metadata::encode_value(m.types, id, v, w);
  if (!ok) return std::unexpected(std::move(ok.error()).context(std::string(what)));
  out.insert(out.end(), w.data().begin(), w.data().end());
  return {};
}

// Fills in one extension from the transaction's parameters. The two known flags record which
// halves were given a value: a half that was not must have an empty type, else the extension is
// refused. CheckNonce, for one, sets only the explicit half, so a runtime that gave it implicit
// data would be reported as unsupported instead of getting a transaction with bytes missing.
Result<Parts> extension_parts(const Metadata& m, const SignedExtension& e, const TransactionParams& p) {
  Parts parts;
  const std::string& id = e.identifier;
  const auto& reg = m.types;
  bool explicit_empty = is_empty_type(reg, e.type);
  bool implicit_empty = is_empty_type(reg, e.implicit);
  auto ctx = [&](const char* part) { return fmt::format("encode {} of signed extension {}", part, id); };

  bool known_explicit = false, known_implicit = false;
  Result<void> ok;
  if (id == "CheckSpecVersion") {
    ok = encode_into(m, e.implicit, Value::uint(p.spec_version), parts.implicit_bytes, ctx("implicit data"));
    known_implicit = true;
  } else if (id == "CheckTxVersion") {
    ok = encode_into(m, e.implicit, Value::uint(p.transaction_version), parts.implicit_bytes, ctx("implicit data"));
    known_implicit = true;
  } else if (id == "CheckGenesis") {
    ok = encode_into(m, e.implicit, Value::bytes(Bytes(p.genesis_hash.begin(), p.genesis_hash.end())),
                     parts.implicit_bytes, ctx("implicit data"));
    known_implicit = true;
  } else if (id == "CheckMortality" || id == "CheckEra") {
    if (explicit_empty) return std::unexpected(Error(fmt::format("signed extension {} carries no era", id)));
    // The era is written as its two raw bytes and not through the metadata's type. The implicit
    // data is the hash of the block the era starts from, so block_hash and block_number must
    // describe the same block.
    auto era = mortal_era(p.block_number, kMortalPeriod);
    parts.explicit_bytes.assign(era.begin(), era.end());
    ok = encode_into(m, e.implicit, Value::bytes(Bytes(p.block_hash.begin(), p.block_hash.end())),
                     parts.implicit_bytes, ctx("implicit data"));
    known_explicit = known_implicit = true;
  } else if (id == "CheckNonce") {
    ok = encode_into(m, e.type, Value::uint(p.nonce), parts.explicit_bytes, ctx("value"));
    known_explicit = true;
  } else if (id == "ChargeTransactionPayment") {
    ok = encode_into(m, e.type, Value::uint(0), parts.explicit_bytes, ctx("value"));
    known_explicit = true;
  } else if (id == "ChargeAssetTxPayment") {
    // No tip, and no asset chosen to pay the fee in.
    ok = encode_into(m, e.type, Value::named({{"tip", Value::uint(0)}, {"asset_id", Value::variant("None")}}),
                     parts.explicit_bytes, ctx("value"));
    known_explicit = true;
  } else if (id == "CheckMetadataHash") {
    // The two halves must agree: Disabled says that no metadata hash was checked, and None is the
    // matching implicit value.
    ok = encode_into(m, e.type, Value::variant("Disabled"), parts.explicit_bytes, ctx("value"));
    if (ok) ok = encode_into(m, e.implicit, Value::variant("None"), parts.implicit_bytes, ctx("implicit data"));
    known_explicit = known_implicit = true;
  }
  if (!ok) return std::unexpected(std::move(ok.error()));
  if ((!known_explicit && !explicit_empty) || (!known_implicit && !implicit_empty)) {
    return std::unexpected(Error(fmt::format("signed extension {} is not supported", id)));
  }
  return parts;
}

// Checks the length first, as a signature of the wrong flavour would otherwise be encoded into a
// malformed transaction. Frontier signatures go out as they are. Native ones are wrapped as the
// Sr25519 variant of the metadata's signature type.
Result<Bytes> signature_bytes(const Metadata& m, std::optional<TypeId> type, RuntimeKind flavour, const Bytes& sig) {
  std::size_t want = flavour == RuntimeKind::Native ? 64 : 65;
  if (sig.size() != want) return std::unexpected(Error(fmt::format("signature of {} bytes, {} expected", sig.size(), want)));
  if (flavour == RuntimeKind::Frontier || !type) {
    if (flavour == RuntimeKind::Native) {
      // Without a signature type in the metadata the variant index is written by hand: byte 1 and
      // then the 64 signature bytes, 65 in all.
      Bytes out{1};
      out.insert(out.end(), sig.begin(), sig.end());
      return out;
    }
    return sig;
  }
  Bytes out;
  auto ok = encode_into(m, *type, Value::variant("Sr25519", {Value::bytes(sig)}), out, "encode signature");
  if (!ok) return std::unexpected(std::move(ok.error()));
  return out;
}

Result<Bytes> address_bytes(const Metadata& m, RuntimeKind flavour, const Bytes& account) {
  if (flavour == RuntimeKind::Frontier || !m.extrinsic.address) return account;
  const Type* t = m.types.get(*m.extrinsic.address);
  // An address type with an Id variant needs the account wrapped in it, which puts the variant's
  // index in front; another type takes the account bytes directly.
  Value v = t != nullptr && t->variant("Id") != nullptr ? Value::variant("Id", {Value::bytes(account)}) : Value::bytes(account);
  Bytes out;
  auto ok = encode_into(m, *m.extrinsic.address, v, out, "encode signer address");
  if (!ok) return std::unexpected(std::move(ok.error()));
  return out;
}

// The explicit value of the signature-verifying extension of format 5.
Result<Bytes> verify_signature_value(const Metadata& m, const SignedExtension& e, RuntimeKind flavour, const Bytes& sig,
                                     const Bytes& account) {
  const Type* t = metadata::resolve_variant(m.types, e.type);
  const metadata::VariantDef* signed_variant = t != nullptr ? t->variant("Signed") : nullptr;
  if (signed_variant == nullptr || signed_variant->fields.size() != 2) {
    return std::unexpected(Error(fmt::format("signed extension {} has no Signed variant", e.identifier)));
  }
  // Written by hand as the variant index, the signature and the account, because signature_bytes
  // already gives encoded bytes. The order is that of the variant's two fields.
  Bytes out{signed_variant->index};
  auto s = signature_bytes(m, signed_variant->fields[0].type, flavour, sig);
  if (!s) return std::unexpected(std::move(s.error()));
  out.insert(out.end(), s->begin(), s->end());
  auto ok = encode_into(m, signed_variant->fields[1].type, Value::bytes(account), out, "encode signer account");
  if (!ok) return std::unexpected(std::move(ok.error()));
  return out;
}

// Puts the compact length in front. A body of 200 bytes gets two bytes, 0x21 0x03, since 200 * 4 +
// 1 is 0x321; five bytes are room enough for any length below 2^32.
Bytes with_length(Bytes body) {
  Writer w(body.size() + 5);
  w.compact(body.size());
  w.bytes(body);
  return std::move(w).take();
}

}  // namespace

// The encoding is the pallet index, the call index and the fields in metadata order, with no names
// or lengths between them. Fields are matched by position only, so the caller must give them in
// the order the runtime declares, and a differing count is refused.
Result<Bytes> encode_call(const Metadata& m, const RuntimeCall& call) {
  const metadata::Pallet* p = m.pallet(call.pallet);
  if (p == nullptr) return std::unexpected(Error(fmt::format("pallet {} not found in the metadata", call.pallet)));
  const Type* calls = p->calls ? metadata::resolve_variant(m.types, *p->calls) : nullptr;
  if (calls == nullptr) return std::unexpected(Error(fmt::format("pallet {} has no calls", call.pallet)));
  const metadata::VariantDef* v = calls->variant(call.call);
  // Metadata may list a call without the raw-identifier prefix of its Rust name: r#move is looked
  // up as given first and then as move.
  if (v == nullptr && call.call.starts_with("r#")) v = calls->variant(std::string_view(call.call).substr(2));
  if (v == nullptr) return std::unexpected(Error(fmt::format("call {}.{} not found in the metadata", call.pallet, call.call)));
  if (v->fields.size() != call.fields.size()) {
    return std::unexpected(Error(fmt::format("call {}.{} takes {} fields, got {}", call.pallet, call.call,
                                             v->fields.size(), call.fields.size())));
  }
  Writer w;
  w.u8(p->index);
  w.u8(v->index);
  for (std::size_t i = 0; i < v->fields.size(); ++i) {
    auto ok = metadata::encode_value(m.types, v->fields[i].type, call.fields[i], w);
    if (!ok) {
      std::string name = v->fields[i].name.value_or(std::to_string(i));
      return std::unexpected(std::move(ok.error()).context(fmt::format("encode {}.{} field {}", call.pallet, call.call, name)));
    }
  }
  return std::move(w).take();
}

// Finds the hasher that names transactions on this chain. System's Hashing type settles it when
// listed, even if its name is not recognised; only without it are the Header types searched.
// Anything but Keccak256 means Blake2_256.
TxHasher runtime_hasher(const Metadata& m) {
  auto by_name = [](std::string_view name) { return name == "Keccak256" ? TxHasher::Keccak256 : TxHasher::Blake2_256; };
  if (const metadata::Pallet* system = m.pallet("System")) {
    for (const auto& a : system->associated_types) {
      if (a.name == "Hashing") {
        const Type* t = m.types.get(a.type);
        return by_name(t != nullptr ? t->name() : "");
      }
    }
  }
  // Before version 16 the hasher is only seen as the Hash parameter of the
  // block header type, when the metadata holds one.
  for (const Type& t : m.types.types()) {
    if (t.name() != "Header") continue;
    if (auto h = t.param("Hash")) {
      if (const Type* ht = m.types.get(*h)) return by_name(ht->name());
    }
  }
  return TxHasher::Blake2_256;
}

Hash32 hash_with(TxHasher h, ByteView bytes) {
  return h == TxHasher::Keccak256 ? crypto::keccak256(bytes) : blake2b_256(bytes);
}

// Format 4 wins whenever it is listed, whatever the order: versions {5, 4} give 4. Format 5 is
// used only on a chain that has dropped 4.
Result<std::uint8_t> transaction_format_version(const Metadata& m) {
  const auto& v = m.extrinsic.versions;
  if (std::find(v.begin(), v.end(), 4) != v.end()) return std::uint8_t{4};
  if (std::find(v.begin(), v.end(), 5) != v.end()) return std::uint8_t{5};
  return std::unexpected(Error("the metadata lists neither transaction format version 4 nor 5"));
}

// Packs the period and the block's place in it into two bytes, low byte first. The period is
// rounded up to a power of two from 4 to 65536; the low four bits hold its exponent less one and
// the upper twelve the phase. For block 1000 and period 64 the phase is 40 and the exponent 6, so
// the value is 5 + 40 * 16 = 645, or 0x0285, sent as 0x85 0x02.
std::array<std::uint8_t, 2> mortal_era(std::uint64_t block, std::uint64_t period) {
  std::uint64_t p = std::clamp<std::uint64_t>(std::bit_ceil(std::max<std::uint64_t>(period, 1)), 4, 1u << 16);
  std::uint64_t phase = block % p;
  // Twelve bits hold phases up to 4095, so periods above 4096 count the phase in coarser steps: 16
  // blocks each at 65536.
  std::uint64_t quantize = std::max<std::uint64_t>(p >> 12, 1);
  std::uint64_t low = std::min<std::uint64_t>(std::max<std::uint64_t>(static_cast<std::uint64_t>(std::countr_zero(p)) - 1, 1), 15);
  auto encoded = static_cast<std::uint16_t>(low | ((phase / quantize) << 4));
  return {static_cast<std::uint8_t>(encoded & 0xff), static_cast<std::uint8_t>(encoded >> 8)};
}

// A payload of 256 bytes is signed as it stands, one of 257 as its 32-byte digest. The digest is
// Blake2b even where the runtime names transactions by Keccak.
Bytes v4_signed_message(Bytes payload) {
  if (payload.size() <= 256) return payload;
  Hash32 d = blake2b_256(payload);
  return Bytes(d.begin(), d.end());
}

TransactionSigner transaction_signer(const UpstreamSigner& signer) {
  TransactionSigner out;
  out.flavour = signer.kind() == UpstreamSigner::Kind::Sr25519 ? RuntimeKind::Native : RuntimeKind::Frontier;
  out.account = signer.account_id();
  // The closure holds a reference, so the UpstreamSigner must outlive the TransactionSigner made
  // from it.
  out.sign = [&signer](ByteView message) -> Result<Bytes> { return signer.sign(message); };
  return out;
}

Result<SignedTransaction> build_signed_transaction(const Metadata& m, const RuntimeCall& call,
                                                   const TransactionSigner& signer, const TransactionParams& params) {
  std::size_t want = signer.flavour == RuntimeKind::Native ? 32 : 20;
  if (signer.account.size() != want) {
    return std::unexpected(Error(fmt::format("signer account of {} bytes, {} expected", signer.account.size(), want)));
  }
  if (!signer.sign) return std::unexpected(Error("no signer"));
  auto version = transaction_format_version(m);
  if (!version) return std::unexpected(std::move(version.error()));
  auto call_bytes = encode_call(m, call);
  if (!call_bytes) return std::unexpected(std::move(call_bytes.error()));

  std::uint8_t ext_version = 0;
  auto extensions = extensions_for(m, ext_version);
  std::vector<Parts> parts(extensions.size());
  // The verifying extension is kept apart: in format 5 its value contains the signature, which
  // exists only after signing. Its index is remembered so that the value can still take its place
  // in metadata order.
  const SignedExtension* verify = nullptr;
  std::size_t verify_at = 0;
  for (std::size_t i = 0; i < extensions.size(); ++i) {
    if (is_verify_signature(*extensions[i])) {
      verify = extensions[i];
      verify_at = i;
      if (*version == 4) parts[i].explicit_bytes = Bytes{};  // filled below
      continue;
    }
    auto p = extension_parts(m, *extensions[i], params);
    if (!p) return std::unexpected(std::move(p.error()));
    parts[i] = std::move(*p);
  }

  // A copy, since the call bytes are needed again at the end of the body. The payload begins with
  // the call, whereas the body ends with it. All explicit values come before the first implicit
  // one, hence two passes over the parts.
  Bytes payload = *call_bytes;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (verify != nullptr && i == verify_at) continue;
    payload.insert(payload.end(), parts[i].explicit_bytes.begin(), parts[i].explicit_bytes.end());
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (verify != nullptr && i == verify_at) continue;
    payload.insert(payload.end(), parts[i].implicit_bytes.begin(), parts[i].implicit_bytes.end());
  }

  Bytes message;
  if (*version == 4) {
    message = v4_signed_message(std::move(payload));
  } else {
    // Format 5 signs the digest at every payload size, without the 256-byte threshold of format 4.
    Hash32 d = blake2b_256(payload);
    message.assign(d.begin(), d.end());
  }
  auto sig = signer.sign(message);
  if (!sig) return std::unexpected(std::move(sig.error()).context("sign transaction"));

  Writer body;
  if (*version == 4) {
    if (verify != nullptr) {
      // A format-4 transaction is signed outside the extensions; the
      // verifying extension passes.
      auto disabled = encode_into(m, verify->type, Value::variant("Disabled"), parts[verify_at].explicit_bytes,
                                  "encode signed extension " + verify->identifier);
      if (!disabled) return std::unexpected(std::move(disabled.error()));
    }
    // The first byte is the format version, 4, with the top bit marking a signed transaction. The
    // address and signature follow it directly, ahead of the extensions.
    body.u8(0x84);
    auto address = address_bytes(m, signer.flavour, signer.account);
    if (!address) return std::unexpected(std::move(address.error()));
    body.bytes(*address);
    auto s = signature_bytes(m, m.extrinsic.signature, signer.flavour, *sig);
    if (!s) return std::unexpected(std::move(s.error()));
    body.bytes(*s);
  } else {
    if (verify == nullptr) {
      return std::unexpected(Error("the metadata lists no signature-verifying extension for format 5 transactions"));
    }
    auto v = verify_signature_value(m, *verify, signer.flavour, *sig, signer.account);
    if (!v) return std::unexpected(std::move(v.error()));
    parts[verify_at].explicit_bytes = std::move(*v);
    // Version 5 in the low bits, with the bit that marks a general transaction. There is no
    // address or signature field here, as both travel inside the verifying extension.
    body.u8(0x45);
    body.u8(ext_version);
  }
  // Only explicit values are sent. The node works out the implicit ones itself, so a wrong genesis
  // hash or spec version shows up there as a bad signature.
  for (const auto& p : parts) body.bytes(p.explicit_bytes);
  body.bytes(*call_bytes);

  SignedTransaction out;
  out.format_version = *version;
  out.bytes = with_length(std::move(body).take());
  // The hash covers the length prefix too, so it must be taken from the finished bytes and not
  // from the body alone.
  out.hash = hash_with(runtime_hasher(m), out.bytes);
  return out;
}

}  // namespace vorn::chain
