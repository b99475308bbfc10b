/*
 * Checks byte for byte how calls and signed transactions are encoded against recorded runtime
 * metadata, for Native and Frontier runtimes and for transaction formats 4 and 5. Most tests load
 * a fixture, build a call, hand it to build_signed_transaction with fixed parameters and a signer
 * that returns a constant signature, then compare the resulting hex with a layout written out by
 * hand. The signer also keeps the messages it was given, so the signed payload can be checked
 * apart from the transaction. The last test uses real keys and lets a separate Node.js decoder
 * read the results; it is skipped where that decoder is not installed.
 */
#include "chain/extrinsic.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "chain/signer.hpp"
#include "platform/crypto/keccak.hpp"
#include "platform/crypto/secp256k1.hpp"
#include "platform/crypto/sr25519.hpp"
#include "support/scale_test_util.hpp"

namespace vorn::chain {
namespace {

using metadata::Metadata;
using scale::Value;
using test::hex;

// Each call decodes the fixture afresh, so a test can change its own copy without touching
// another. A decoding error is thrown because a helper that returns a value cannot use ASSERT;
// GoogleTest reports the exception as a failure.
Metadata load(const std::string& name) {
  auto bytes = test::read_fixture("metadata/" + name + ".scale");
  auto m = metadata::decode_metadata(bytes);
  if (!m) throw std::runtime_error(m.error().chain());
  return std::move(*m);
}

// The name is given with its r# prefix because that spelling is found both in metadata that lists
// r#move and in metadata that lists plain move. The reverse does not hold, as the first test
// shows.
RuntimeCall move_call(std::uint64_t agent, const char* direction) {
  return {"Action", "r#move", {Value::uint(agent), Value::variant(direction)}};
}

// The values are chosen to be recognisable in hex: nonce 5 becomes the compact byte 14, spec
// version 101 becomes 65000000, and the two hashes are runs of 11 and 22, so swapped fields show
// up at once.
TransactionParams params() {
  TransactionParams p;
  p.nonce = 5;
  p.spec_version = 101;
  p.transaction_version = 3;
  p.genesis_hash.fill(0x11);
  p.block_number = 100;
  p.block_hash.fill(0x22);
  return p;
}

// Signs with a recognisable pattern and remembers what it was asked to sign.
struct FakeSigner {
  // Messages pile up over all signers made from this object, so a test that builds several
  // transactions must read back(), clear the list or count from the start.
  std::vector<Bytes> messages;
  // The account and signature lengths follow the flavour: 32 and 64 bytes for Native, 20 and 65
  // for Frontier. The returned signer points back to this object, which therefore has to outlive
  // it.
  TransactionSigner make(RuntimeKind flavour) {
    TransactionSigner s;
    s.flavour = flavour;
    s.account = Bytes(flavour == RuntimeKind::Native ? 32 : 20, 0xab);
    std::size_t sig_len = flavour == RuntimeKind::Native ? 64 : 65;
    s.sign = [this, sig_len](ByteView m) -> Result<Bytes> {
      messages.emplace_back(m.begin(), m.end());
      return Bytes(sig_len, 0x5c);
    };
    return s;
  }
};

// Both fixtures give the same bytes: pallet index 16 and call index 00 in hex, the agent as a
// little-endian u64, then 02 for North.
TEST(RuntimeCalls, MoveIsFoundUnderEitherName) {
  for (const char* fixture : {"native_v14", "frontier_v15"}) {
    Metadata m = load(fixture);
    auto bytes = encode_call(m, move_call(7, "North"));
    ASSERT_TRUE(bytes) << fixture << ": " << bytes.error().chain();
    EXPECT_EQ(hex(*bytes), "1600" "0700000000000000" "02") << fixture;
  }
  // Plain move is looked up as written and fails here, since this fixture lists the call as
  // r#move.
  Metadata m = load("native_v14");
  auto plain = encode_call(m, {"Action", "move", {Value::uint(7), Value::variant("East")}});
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(), "call Action.move not found in the metadata");
}

// The values carry no widths of their own; the parameter types in the metadata decide them. The
// amount 1500 is 0x05dc and fills 16 little-endian bytes, while "hi" gets the compact length 2 <<
// 2 = 08 in front. An empty text still leaves its length byte 00.
TEST(RuntimeCalls, FieldsAreEncodedByTheCallParameters) {
  Metadata m = load("frontier_v16");
  auto transfer = encode_call(m, {"Action", "transfer", {Value::uint(1), Value::uint(9), Value::uint(1500), Value::byte_composite("hi")}});
  ASSERT_TRUE(transfer) << transfer.error().chain();
  EXPECT_EQ(hex(*transfer), "1604" "0100000000000000" "0900000000000000" "dc050000000000000000000000000000" "086869");
  auto broadcast = encode_call(m, {"Message", "broadcast", {Value::uint(1), Value::byte_composite("")}});
  ASSERT_TRUE(broadcast);
  EXPECT_EQ(hex(*broadcast), "1700" "0100000000000000" "00");
  struct Bad {
    RuntimeCall call;
    const char* message;
  };
  // The rows go through the stages at which encoding can stop: unknown pallet, unknown call, wrong
  // number of fields, and a value that does not fit its field. The last two name the failing
  // field, so the caller learns which argument was wrong.
  const Bad bad[] = {
      {{"Nope", "x", {}}, "pallet Nope not found in the metadata"},
      {{"Action", "fly", {}}, "call Action.fly not found in the metadata"},
      {{"Action", "harvest", {}}, "call Action.harvest takes 1 fields, got 0"},
      {{"Action", "build", {Value::uint(1), Value::variant("Castle")}}, "encode Action.build field kind"},
      {{"Action", "scout", {Value::uint(1), Value::sint(-1), Value::uint(0)}}, "encode Action.scout field x"},
  };
  for (const auto& b : bad) {
    auto r = encode_call(m, b.call);
    ASSERT_FALSE(r) << b.message;
    EXPECT_EQ(r.error().message(), b.message);
  }
}

TEST(Transactions, FormatVersionFollowsTheMetadata) {
  EXPECT_EQ(*transaction_format_version(load("native_v14")), 4);
  EXPECT_EQ(*transaction_format_version(load("native_v16")), 5);
  // Format 4 wins when both are listed, even with 5 in front, so the order of the list does not
  // matter.
  Metadata m = load("native_v16");
  m.extrinsic.versions = {5, 4};
  EXPECT_EQ(*transaction_format_version(m), 4);
  m.extrinsic.versions = {3, 6};
  auto none = transaction_format_version(m);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "the metadata lists neither transaction format version 4 nor 5");
  // The format is settled before anything is signed: with no usable version the build fails and
  // the signer is never called.
  FakeSigner fake;
  EXPECT_FALSE(build_signed_transaction(m, move_call(1, "East"), fake.make(RuntimeKind::Native), params()));
  EXPECT_TRUE(fake.messages.empty());
}

// The low four bits hold log2(period) - 1 and the bits above hold the phase, which is the block
// modulo the period. For block 100 and period 32 that is 100 % 32 = 4, so 4 << 4 | 4 = 0x44,
// written little-endian as 4400. Block 31 gives 31 << 4 | 4 = 0x01f4, and block 64 wraps to phase
// 0.
TEST(Transactions, MortalEraOf32Blocks) {
  EXPECT_EQ(hex(mortal_era(100, 32)), "4400");
  EXPECT_EQ(hex(mortal_era(31, 32)), "f401");
  EXPECT_EQ(hex(mortal_era(64, 32)), "0400");
  EXPECT_EQ(hex(mortal_era(5, 4)), "1100");
}

TEST(Transactions, Format4SignsShortPayloadsWholeAndLongOnesByDigest) {
  // The limit is inclusive: 256 bytes are signed as they stand, and 257 are replaced by their
  // 32-byte Blake2b digest.
  Bytes exact(256, 1);
  EXPECT_EQ(v4_signed_message(exact), exact);
  Bytes longer(257, 1);
  Bytes digest = v4_signed_message(longer);
  ASSERT_EQ(digest.size(), 32u);
  std::array<std::uint8_t, 32> expect{};
  crypto_generichash(expect.data(), 32, longer.data(), longer.size(), nullptr, 0);
  EXPECT_EQ(hex(digest), hex(expect));

  // Through the builder: a remark that grows the payload past 256 bytes.
  Metadata m = load("native_v14");
  FakeSigner fake;
  bool saw_exact = false, saw_digest_after = false;
  // Growing the remark one byte at a time makes the payload pass through exactly 256 bytes. The
  // parts around the text take 82 bytes: 2 for the call index, 2 for the compact length and 78 for
  // the extension data. So n = 174 is signed whole and n = 175 by digest.
  for (std::size_t n = 100; n < 260; ++n) {
    RuntimeCall remark{"System", "remark", {Value::bytes(std::string(n, 'r'))}};
    // Cleared on each pass so that the count below proves one signing request per transaction.
    fake.messages.clear();
    auto tx = build_signed_transaction(m, remark, fake.make(RuntimeKind::Native), params());
    ASSERT_TRUE(tx) << tx.error().chain();
    ASSERT_EQ(fake.messages.size(), 1u);
    if (fake.messages[0].size() == 256) saw_exact = true;
    // A 32-byte message counts only after the 256-byte one was seen, which ties the switch to the
    // boundary.
    if (saw_exact && fake.messages[0].size() == 32) {
      saw_digest_after = true;
      break;
    }
  }
  EXPECT_TRUE(saw_exact);
  EXPECT_TRUE(saw_digest_after);
}

TEST(Transactions, Format4LayoutOfBothFlavours) {
  FakeSigner fake;
  Metadata native = load("native_v14");
  auto tx = build_signed_transaction(native, move_call(7, "East"), fake.make(RuntimeKind::Native), params());
  ASSERT_TRUE(tx) << tx.error().chain();
  std::string h = hex(tx->bytes);
  // length, signed v4, MultiAddress::Id, MultiSignature::Sr25519, era, nonce 5, tip 0, mode 0, call
  std::string expect = "84" "00" + std::string(64, 'a').replace(0, 64, hex(Bytes(32, 0xab))) + "01" + hex(Bytes(64, 0x5c)) +
                       "4400" "14" "00" "00" "1600" "0700000000000000" "00";
  // Only the tail is compared, because the compact length stands in front of the part spelled out
  // here. The first byte of that part is 84: the signed bit 0x80 together with version 4.
  EXPECT_EQ(h.substr(h.size() - expect.size()), expect);
  EXPECT_EQ(tx->format_version, 4);
  // The payload: call, extension values, then spec 101, tx 3, genesis, birth hash, no metadata hash.
  std::string payload = "1600" "0700000000000000" "00" "4400" "14" "00" "00" "65000000" "03000000" + hex(Bytes(32, 0x11)) +
                        hex(Bytes(32, 0x22)) + "00";
  // At 89 bytes this payload is below the digest limit, so the signer sees it unhashed. The call
  // comes first here but last in the transaction, and the values after the mode byte are signed
  // without being sent.
  EXPECT_EQ(hex(fake.messages.back()), payload);
  std::array<std::uint8_t, 32> blake{};
  // The transaction hash covers the complete bytes, length prefix included, so it can be compared
  // with what a node reports for the same submission.
  crypto_generichash(blake.data(), 32, tx->bytes.data(), tx->bytes.size(), nullptr, 0);
  EXPECT_EQ(hex(tx->hash), hex(blake));

  // Frontier accounts and signatures go in bare: 20 and 65 bytes without the 00 and 01 variant
  // bytes that Native puts before its own.
  Metadata frontier = load("frontier_v15");
  auto ftx = build_signed_transaction(frontier, move_call(7, "East"), fake.make(RuntimeKind::Frontier), params());
  ASSERT_TRUE(ftx) << ftx.error().chain();
  std::string fh = hex(ftx->bytes);
  std::string fexpect = "84" + hex(Bytes(20, 0xab)) + hex(Bytes(65, 0x5c)) + "4400" "14" "00" "00" "1600" "0700000000000000" "00";
  EXPECT_EQ(fh.substr(fh.size() - fexpect.size()), fexpect);
}

TEST(Transactions, Format5CarriesTheSignatureInItsExtension) {
  FakeSigner fake;
  Metadata m = load("native_v16");
  auto tx = build_signed_transaction(m, move_call(7, "East"), fake.make(RuntimeKind::Native), params());
  ASSERT_TRUE(tx) << tx.error().chain();
  EXPECT_EQ(tx->format_version, 5);
  ASSERT_EQ(fake.messages.size(), 1u);
  std::string payload = "1600" "0700000000000000" "00" "4400" "14" "00" "00" "65000000" "03000000" + hex(Bytes(32, 0x11)) +
                        hex(Bytes(32, 0x22)) + "00";
  // Format 5 signs the digest even of a short payload: these 89 bytes would have been signed whole
  // under format 4.
  std::array<std::uint8_t, 32> digest{};
  auto p = test::unhex(payload);
  crypto_generichash(digest.data(), 32, p.data(), p.size(), nullptr, 0);
  EXPECT_EQ(hex(fake.messages[0]), hex(digest));
  std::string h = hex(tx->bytes);
  // 45 is the general-transaction bit 0x40 with version 5, followed by extension version 0. Then
  // comes the verifying extension's value: 00 for signed, 01 for Sr25519, the signature and the
  // account. Here the signature precedes the account, the reverse of format 4.
  std::string expect = "45" "00" "00" "01" + hex(Bytes(64, 0x5c)) + hex(Bytes(32, 0xab)) + "4400" "14" "00" "00" "1600" "0700000000000000" "00";
  EXPECT_EQ(h.substr(h.size() - expect.size()), expect);

  Metadata f = load("frontier_v16");
  auto ftx = build_signed_transaction(f, move_call(7, "East"), fake.make(RuntimeKind::Frontier), params());
  ASSERT_TRUE(ftx) << ftx.error().chain();
  EXPECT_EQ(hex(ftx->hash), hex(crypto::keccak256(ftx->bytes)));

  // The verifying extension is the first in this fixture. Erasing it and emptying the per-version
  // table leaves the builder no place for a signature, so it must refuse instead of producing an
  // unsigned transaction.
  Metadata no_verify = load("native_v16");
  no_verify.extrinsic.extensions.erase(no_verify.extrinsic.extensions.begin());
  no_verify.extrinsic.extensions_by_version.clear();
  auto refused = build_signed_transaction(no_verify, move_call(7, "East"), fake.make(RuntimeKind::Native), params());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the metadata lists no signature-verifying extension for format 5 transactions");
}

// The hasher is read from the metadata and not from the signer's flavour, so no signer is needed
// to know how a transaction will be hashed.
TEST(Transactions, HasherComesFromTheMetadata) {
  EXPECT_EQ(runtime_hasher(load("native_v14")), TxHasher::Blake2_256);
  EXPECT_EQ(runtime_hasher(load("native_v16")), TxHasher::Blake2_256);
  EXPECT_EQ(runtime_hasher(load("frontier_v16")), TxHasher::Keccak256);
}

// Three misfits end the build: an account of the wrong length, a signer that reports an error, and
// a signature one byte short. The signer's own error stays in the chain beneath "sign
// transaction", outermost first.
TEST(Transactions, RefusesSignersThatDoNotFit) {
  FakeSigner fake;
  Metadata m = load("native_v14");
  auto wrong = fake.make(RuntimeKind::Native);
  wrong.account.resize(20);
  EXPECT_FALSE(build_signed_transaction(m, move_call(1, "East"), wrong, params()));
  auto failing = fake.make(RuntimeKind::Native);
  failing.sign = [](ByteView) -> Result<Bytes> { return std::unexpected(Error("signer unavailable")); };
  auto r = build_signed_transaction(m, move_call(1, "East"), failing, params());
  ASSERT_FALSE(r);
  EXPECT_EQ(test::levels(r.error()), (std::vector<std::string>{"sign transaction", "signer unavailable"}));
  auto short_sig = fake.make(RuntimeKind::Native);
  short_sig.sign = [](ByteView) -> Result<Bytes> { return Bytes(63, 1); };
  EXPECT_FALSE(build_signed_transaction(m, move_call(1, "East"), short_sig, params()));
}

// ---- the independent peer ---------------------------------------------------

std::string run(const std::string& cmd) {
  // The deleter closes the pipe on every return path and waits for the child. Its exit status is
  // dropped, so callers judge by the output alone, and a pipe that cannot be opened looks like a
  // command that printed nothing.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
  if (!pipe) return {};
  std::string out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, pipe.get())) out.append(buf, n);
  return out;
}

std::string peer_dir() { return test::source_dir() + "/tests/peers/scale"; }

// Both the installed package and a node binary are needed. The shell's command -v prints a path
// only when it finds the program, so empty output means it is absent.
bool peer_available() {
  return std::filesystem::exists(peer_dir() + "/node_modules/@polkadot-api/substrate-bindings") &&
         !run("command -v node 2>/dev/null").empty();
}

// The command changes directory before node starts, so source_dir() has to be absolute for the
// fixture path to resolve. Standard error is merged into the output so that a decoder crash shows
// in the failed expectation.
std::string peer_decode(const std::string& fixture, const Bytes& tx) {
  std::string cmd = "cd '" + peer_dir() + "' && node decode_extrinsic.mjs '" + test::source_dir() + "/tests/fixtures/metadata/" +
                    fixture + ".scale' " + hex(tx) + " 2>&1";
  return run(cmd);
}

// The move name is the spelling the peer reports from that fixture. The format text must begin
// with "version=" and one digit, since the test reads the digit at index 8 to tell format 5 from
// 4.
struct PeerCase {
  const char* fixture;
  RuntimeKind flavour;
  const char* move_name;
  const char* format;
};

TEST(PeerDecodes, OurSignedTransactionsOfBothFlavoursAndFormats) {
  if (!peer_available()) GTEST_SKIP() << "node or the peer's node_modules are missing";
  auto native = build_upstream_signer(RuntimeKind::Native, "//Alice", std::nullopt);
  ASSERT_TRUE(native) << native.error().chain();
  auto frontier = build_upstream_signer(RuntimeKind::Frontier, std::nullopt, std::string_view("0x0000000000000000000000000000000000000000000000000000000000000001"));
  ASSERT_TRUE(frontier) << frontier.error().chain();

  const PeerCase cases[] = {
      {"native_v14", RuntimeKind::Native, "r#move", "version=4\ntype=signed"},
      {"frontier_v15", RuntimeKind::Frontier, "move", "version=4\ntype=signed"},
      {"native_v16", RuntimeKind::Native, "r#move", "version=5\ntype=general\nextension_version=0"},
      {"frontier_v16", RuntimeKind::Frontier, "move", "version=5\ntype=general\nextension_version=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    Metadata m = load(c.fixture);
    const UpstreamSigner& s = c.flavour == RuntimeKind::Native ? *native : *frontier;
    TransactionSigner signer = transaction_signer(s);
    Bytes signed_message, signature;
    // The real signing function is copied out before the wrapper replaces it; calling signer.sign
    // from inside the wrapper would recurse without end.
    auto inner = signer.sign;
    // Each build overwrites the captured message and signature, so after both builds they belong
    // to the move transaction, which is the one checked further down.
    signer.sign = [&](ByteView msg) {
      signed_message.assign(msg.begin(), msg.end());
      auto sig = inner(msg);
      if (sig) signature = *sig;
      return sig;
    };
    TransactionParams p = params();
    // Nonce 77 is above 63 and so needs the two-byte compact form, which the other tests do not
    // reach with 5. Block 1000 gives era phase 1000 % 32 = 8.
    p.nonce = 77;
    p.block_number = 1000;
    RuntimeCall call{"Action", "transfer", {Value::uint(3), Value::uint(9), Value::uint(1500), Value::byte_composite("hi")}};
    auto tx = build_signed_transaction(m, call, signer, p);
    ASSERT_TRUE(tx) << tx.error().chain();
    std::string out = peer_decode(c.fixture, tx->bytes);
    EXPECT_NE(out.find(c.format), std::string::npos) << out;
    EXPECT_NE(out.find("nonce=77\n"), std::string::npos) << out;
    EXPECT_NE(out.find("tip=\"0\"\n"), std::string::npos) << out;
    EXPECT_NE(out.find("era=mortal period=32 phase=8\n"), std::string::npos) << out;
    EXPECT_NE(out.find("call=Action.transfer\n"), std::string::npos) << out;
    EXPECT_NE(out.find(R"(args={"agent_id":"3","target_id":"9","amount":"1500","memo":"0x6869"})"), std::string::npos) << out;

    auto mv = build_signed_transaction(m, move_call(7, "South"), signer, p);
    ASSERT_TRUE(mv) << mv.error().chain();
    std::string mout = peer_decode(c.fixture, mv->bytes);
    EXPECT_NE(mout.find(std::string("call=Action.") + c.move_name + "\n"), std::string::npos) << mout;
    EXPECT_NE(mout.find(R"(args={"agent_id":"7","direction":{"type":"South"}})"), std::string::npos) << mout;

    // The signature in the transaction is the one made over what the format
    // signs, and it verifies.
    bool v5 = c.format[8] == '5';
    if (v5) {
      EXPECT_EQ(signed_message.size(), 32u);
    }
    EXPECT_NE(mout.find(v5 ? "verify=Signed" : "type=signed"), std::string::npos) << mout;
    std::string tx_hex = hex(mv->bytes);
    EXPECT_NE(tx_hex.find(hex(signature)), std::string::npos);
    // For Native the captured signature is verified against the exact message the signer received.
    // For Frontier the check is that the peer names the address belonging to the signing key.
    if (c.flavour == RuntimeKind::Native) {
      ASSERT_EQ(signature.size(), 64u);
      crypto::Sr25519Signature sig{};
      std::copy(signature.begin(), signature.end(), sig.begin());
      EXPECT_TRUE(crypto::sr25519_verify(s.sr25519()->public_key, signed_message, sig));
      EXPECT_NE(mout.find("5GrwvaEF5zXb26Fz9rcQpDWS57CtERHpNehXCPcNoHGKutQY"), std::string::npos) << mout;
    } else {
      EXPECT_NE(mout.find("0x7E5F4552091A69125d5DfCb7b8C2659029395Bdf"), std::string::npos) << mout;
    }
  }
}

}  // namespace
}  // namespace vorn::chain
