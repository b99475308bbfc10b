#include "chain/submission.hpp"

#include <algorithm>
#include <cctype>
#include <span>
#include <tuple>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "chain/fate_search.hpp"
#include "chain/signer.hpp"
#include "platform/crypto/hex.hpp"
#include "platform/json/json.hpp"

namespace vorn::chain {

namespace {

using scale::Value;

std::string bare_hex(scale::ByteView bytes) { return crypto::to_hex(bytes); }

using TextTable = std::span<const std::pair<std::string_view, const char*>>;

const char* text_of(TextTable table, std::string_view name) {
  for (const auto& [n, text] : table) {
    if (n == name) return text;
  }
  return nullptr;
}

constexpr std::pair<std::string_view, const char*> kTokenErrors[] = {
    {"FundsUnavailable", "Funds are unavailable."},
    {"OnlyProvider", "Some part of the balance gives the only provider reference to the account and thus cannot be (re)moved."},
    {"BelowMinimum", "Account cannot exist with the funds that would be given."},
    {"CannotCreate", "Account cannot be created."},
    {"UnknownAsset", "The asset in question is unknown."},
    {"Frozen", "Funds exist but are frozen."},
    {"Unsupported", "Operation is not supported by the asset."},
    {"CannotCreateHold", "Account cannot be created for a held balance."},
    {"NotExpendable", "Withdrawal would cause unwanted loss of account."},
    {"Blocked", "Account cannot receive the assets."},
};

constexpr std::pair<std::string_view, const char*> kArithmeticErrors[] = {
    {"Underflow", "Underflow."},
    {"Overflow", "Overflow."},
    {"DivisionByZero", "Division by zero."},
};

constexpr std::pair<std::string_view, const char*> kTransactionalErrors[] = {
    {"LimitReached", "Too many transactional layers have been spawned."},
    {"NoLayer", "A transactional layer was expected, but does not exist."},
};

// The dispatch errors without fields.
constexpr std::pair<std::string_view, const char*> kPlainErrors[] = {
    {"Other", "Some unknown error occurred."},
    {"CannotLookup", "Failed to lookup some data."},
    {"BadOrigin", "Bad origin."},
    {"ConsumerRemaining", "At least one consumer is remaining so the account cannot be destroyed."},
    {"NoProviders", "There are no providers so the account cannot be created."},
    {"TooManyConsumers", "There are too many consumers so the account cannot be created."},
    {"Exhausted", "Resources exhausted, e.g. attempt to read/write data which is too large to manipulate."},
    {"Corruption", "The state is corrupt; this is generally not going to fix itself."},
    {"Unavailable", "Some resource (e.g. a preimage) is unavailable right now. This might fix itself later."},
    {"RootNotAllowed", "Root origin is not allowed."},
};

// The dispatch errors that carry an error of their own, with its texts.
constexpr std::tuple<std::string_view, const char*, TextTable> kNestedErrors[] = {
    {"Token", "Token error: ", kTokenErrors},
    {"Arithmetic", "Arithmetic error: ", kArithmeticErrors},
    {"Transactional", "Transactional error: ", kTransactionalErrors},
};

// The unsigned value of a decoded integer or single byte.
std::optional<std::uint8_t> small_uint(const Value* v) {
  if (v == nullptr || v->kind() != Value::Kind::UInt || v->as_uint() > 255) return std::nullopt;
  return static_cast<std::uint8_t>(v->as_uint());
}

// The error bytes of a module error: four bytes today, one in older runtimes.
std::optional<std::vector<std::uint8_t>> module_error_bytes(const Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->kind() == Value::Kind::Bytes) return v->as_bytes();
  if (auto b = small_uint(v)) return std::vector<std::uint8_t>{*b};
  if (v->kind() == Value::Kind::Composite) {
    std::vector<std::uint8_t> out;
    for (const Value& e : v->as_composite().values) {
      auto b = small_uint(&e);
      if (!b) return std::nullopt;
      out.push_back(*b);
    }
    return out;
  }
  return std::nullopt;
}

Result<std::string> module_error_text(const metadata::Metadata& m, const scale::Variant& module) {
  // Module(ModuleError { index, error }), or in older runtimes the two
  // fields on the variant itself.
  const Value as_fields = Value::composite(module.fields);
  const Value& holder = module.fields.values.size() == 1 && module.fields.values[0].kind() == Value::Kind::Composite
                            ? module.fields.values[0]
                            : as_fields;
  const Value* index = holder.field_or_at("index", 0);
  const Value* error = holder.field_or_at("error", 1);
  auto pallet_index = small_uint(index);
  auto error_bytes = module_error_bytes(error);
  if (!pallet_index || !error_bytes || error_bytes->empty()) {
    return std::unexpected(Error("a module error without pallet index and error bytes"));
  }
  std::vector<unsigned> raw{*pallet_index};
  raw.insert(raw.end(), error_bytes->begin(), error_bytes->end());
  raw.resize(5, 0);
  const metadata::Pallet* pallet = nullptr;
  for (const metadata::Pallet& p : m.pallets) {
    if (p.index == *pallet_index) pallet = &p;
  }
  const metadata::Type* errors =
      pallet != nullptr && pallet->errors ? metadata::resolve_variant(m.types, *pallet->errors) : nullptr;
  const metadata::VariantDef* variant =
      errors != nullptr ? errors->variant_by_index(static_cast<std::uint8_t>(raw[1])) : nullptr;
  if (variant != nullptr) return fmt::format("Pallet error: {}::{}", pallet->name, variant->name);
  return fmt::format("Unknown pallet error '[{}]' (pallet and error details cannot be retrieved)", fmt::join(raw, ", "));
}

}  // namespace

std::string receipt_hash(std::string_view node_hash) {
  if (node_hash.starts_with("0x") || node_hash.starts_with("0X")) node_hash.remove_prefix(2);
  std::string out(node_hash);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Result<std::string> dispatch_error_text(const metadata::Metadata& m, const Value& error) {
  if (error.kind() != Value::Kind::Variant) return std::unexpected(Error("the dispatch error is not an enumeration"));
  const scale::Variant& kind = error.as_variant();
  if (const char* text = text_of(kPlainErrors, kind.name)) return std::string(text);
  if (kind.name == "Module") return module_error_text(m, kind);
  const Value* inner = kind.fields.values.size() == 1 ? &kind.fields.values[0] : nullptr;
  const std::string_view inner_name =
      inner != nullptr && inner->kind() == Value::Kind::Variant ? std::string_view(inner->as_variant().name) : "";
  for (const auto& [name, prefix, texts] : kNestedErrors) {
    if (name != kind.name) continue;
    if (const char* text = text_of(texts, inner_name)) return prefix + std::string(text);
  }
  return std::unexpected(Error(fmt::format("unknown dispatch error {}", error.debug())));
}

namespace {

using Outcome = std::expected<SubmitReceipt, SubmitFailure>;

SubmitFailure failure(std::string text, std::optional<std::string> tx_hash = std::nullopt,
                      SubmitStage stage = SubmitStage::NotSent) {
  return SubmitFailure{Error(std::move(text)), std::move(tx_hash), stage};
}

// What one status notification of the legacy watch means.
struct Status {
  enum class Kind : std::uint8_t { Waiting, Finalized, Error, Invalid, Dropped };
  Kind kind = Kind::Waiting;
  std::string text;  // the block hash of Finalized, the message of a failure
  // The transaction will never use its nonce: dropped or found invalid. One
  // usurped or in a block that missed finality did or will use it.
  bool nonce_unused = false;
  // The node gave up waiting for the block holding it to be finalized.
  bool finality_timeout = false;
  // The node passed it on to its peers or put it in a block: once it has,
  // the node's own word that it dropped it no longer settles its fate.
  bool passed_on = false;
};

// Unit statuses come as a text ("ready") or, from some nodes, as an object
// with a null member ({"ready": null}); the others as a one-member object.
Status read_status(const json::Value& v) {
  using K = Status::Kind;
  std::string_view name;
  const json::Value* value = nullptr;
  if (v.is_string()) {
    name = v.as_string();
  } else if (v.is_object() && v.as_object().size() == 1) {
    name = v.as_object().begin()->first;
    value = &v.as_object().begin()->second;
  }
  if (name == "future" || name == "ready") return {K::Waiting, {}};
  if (name == "broadcast" || name == "inBlock" || name == "retracted") {
    Status s{K::Waiting, {}};
    s.passed_on = true;
    return s;
  }
  if (name == "finalized" && value != nullptr && value->is_string()) return {K::Finalized, value->as_string()};
  if (name == "dropped") return {K::Dropped, "the node dropped the transaction from its pool", true};
  if (name == "finalityTimeout") {
    return {K::Dropped, "the block holding the transaction was not finalized in time", false, true};
  }
  if (name == "invalid") return {K::Invalid, "the node found the transaction invalid", true};
  if (name == "usurped") return {K::Invalid, "the transaction was usurped by another with the same nonce"};
  return {K::Error, "unknown transaction status " + json::to_compact(v)};
}

// Taken by reference, so that the text may still be made from the receipt.
SubmitReceipt failed_receipt(SubmitReceipt&& r, std::string error) {
  r.status = "finalized_with_error";
  r.error = std::move(error);
  r.success = false;
  return std::move(r);
}

using Clock = std::chrono::steady_clock;

// Pauses between the reads of a transaction's fate that failed for a moment;
// short, since a stop waits out the one under way.
constexpr std::chrono::milliseconds kFirstRetryPause{250};
constexpr std::chrono::milliseconds kMaxRetryPause{1'000};

boost::asio::awaitable<void> pause_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

// A read that fails for a moment (a reconnection, a node busy for a while)
// is asked again after short pauses until `deadline`; the last failure
// stands, and none is retried once the client is closed.
template <class Read>
std::invoke_result_t<Read&> retried(ChainClient& client, Read read, Clock::time_point deadline) {
  std::chrono::milliseconds pause = kFirstRetryPause;
  for (;;) {
    auto got = co_await read();
    if (got || client.closed() || Clock::now() + pause >= deadline) co_return got;
    co_await pause_for(pause);
    pause = std::min(pause * 2, kMaxRetryPause);
  }
}

}  // namespace

Async<SubmitReceipt> classify(ChainClient& client, SubmitReceipt r, const std::string& block_hash,
                              std::optional<std::uint64_t> number, const Hash32& tx_hash, TxHasher hasher,
                              const std::string& genesis, Clock::time_point deadline,
                              std::optional<std::uint32_t> index, std::optional<std::size_t>* undecodable) {
  // Every read is at the block's hash, which names one block of its chain:
  // its answer counts whichever connection gives it, and a node that serves
  // another chain knows no such block.
  auto read_body = [&]() -> Async<BlockBody> {
    auto got = co_await client.backend().block(block_hash);
    if (!got) co_return std::unexpected(got.error());
    // A block its chain finalized yet the node does not know says nothing of
    // what the block holds.
    if (!*got) co_return std::unexpected(Error("the node knows no block " + block_hash));
    co_return std::move(**got);
  };
  if (!index) {
    auto body = co_await retried(client, read_body, deadline);
    if (!body) co_return std::unexpected(Error("its block's body could not be read", std::move(body.error())));
    number = body->number;
    for (std::size_t i = 0; i < body->extrinsics.size(); ++i) {
      if (hash_with(hasher, body->extrinsics[i]) == tx_hash) {
        index = static_cast<std::uint32_t>(i);
        break;
      }
    }
  }
  if (!index) {
    co_return failed_receipt(std::move(r), fmt::format("Cannot find the the submitted transaction (hash: {}) in the "
                                                       "block (hash: {}) it is supposed to be in.",
                                                       r.extrinsic_hash, r.block_hash));
  }
  // Named first: g++ 12 mishandles temporaries with destructors inside a co_await.
  const BlockRef block{block_hash, number.value_or(0)};
  auto read_view = [&]() { return client.anchor_at(block); };
  auto view = co_await retried(client, read_view, deadline);
  if (!view) co_return std::unexpected(Error("the runtime at its block could not be read", std::move(view.error())));
  // What we read next shows what this transaction did, once the node names
  // its chain: the anchor never moves to a block of a chain not followed.
  if (number) {
    const std::uint64_t on = client.backend().connection();
    auto named = co_await client.genesis_hash();
    if (named && *named == genesis) client.note_finalized(*view, on);
  }
  auto read_events = [&]() { return client.events_value(*view); };
  auto raw = co_await retried(client, read_events, deadline);
  if (!raw) co_return std::unexpected(Error("its block's events could not be read", std::move(raw.error())));
  BlockEvents events = decode_block_events(*view->metadata, *raw);
  // Events it cannot read may hold its failure: no verdict either way.
  if (events.failure) {
    if (undecodable != nullptr) *undecodable = events.events.size();
    co_return std::unexpected(Error(fmt::format("its block's event at index {} could not be decoded", events.events.size()),
                                    std::move(*events.failure)));
  }
  for (BlockEvent& e : events.events) {
    if (e.extrinsic_index == index) r.events.push_back(std::move(e));
  }
  for (const BlockEvent& e : r.events) {
    if (e.pallet != "System" || e.variant != "ExtrinsicFailed") continue;
    const scale::Value* error = e.field_or_at("dispatch_error", 0);
    auto text = error != nullptr ? dispatch_error_text(*view->metadata, *error)
                                 : Result<std::string>(std::unexpected(Error("the event carries no dispatch error")));
    if (!text) {
      co_return failed_receipt(std::move(r), "The transaction led to a DispatchError, but we failed to decode it: " +
                                                 text.error().chain());
    }
    co_return failed_receipt(std::move(r), "The transaction failed with the following dispatch error: " + *text);
  }
  r.status = "finalized";
  r.success = true;
  co_return r;
}

std::string unjudged_text(const std::string& tx_hash, const std::string& block, const Error& why) {
  return fmt::format("the fate of transaction {} is unknown: its chain finalized it in block {}, but {}", tx_hash,
                     block, why.chain());
}

namespace {

// The answer for a transaction whose fate is still unknown: what ended its
// wait, its hash, and what the chain could tell of it; followed while it may
// still be found.
SubmitFailure fate_unknown(std::string_view what, const std::string& tx_hash, SubmitStage stage, const Tracked& t,
                           const ChainClient& client) {
  const std::uint64_t last = t.tx.last_block;
  std::string why;
  if (t.fate == Fate::Unknown) {
    why = verdict_text(t);
    stage = SubmitStage::Unknown;
  } else if (client.current_block() >= last) {
    // Never "may still be included" in a block the chain has finalized.
    why = fmt::format("its era ended at block {}, and its blocks could not all be searched yet", last);
  } else {
    why = fmt::format("it may still be included up to block {}", last);
  }
  SubmitFailure f = failure(fmt::format("{}; the fate of transaction {} is unknown: {}", what, tx_hash, why), tx_hash,
                            stage);
  // Nothing follows it while the gateway stops.
  if (t.fate == Fate::Open && !client.closed()) f.unsettled = t.tx;
  return f;
}

// The signed transaction with the next nonce, handed over to the node under
// the nonce lock.
struct HandedOver {
  SignedTransaction tx;
  rpc::Subscription watch;
  std::uint64_t nonce = 0;
  std::uint64_t connection = 0;
  BlockRef birth;  // of its era
  std::string genesis;  // of the chain it was signed for
  // The request was written but its answer never came: the node may hold it
  // though there is no watch.
  std::optional<Error> unanswered;
};

// The node's word that the nonce signed is used already.
bool outdated_refusal(std::string_view node_text) {
  return node_text.find("Transaction is outdated") != std::string_view::npos ||
         node_text.find("Stale") != std::string_view::npos;
}

// The text of a refusal, saying so when the era the transaction was signed
// with had expired at the node's best block as last learnt: the node's own
// words for that ("bad signature") point elsewhere.
std::string refusal_text(std::string text, const BlockRef& birth, std::optional<std::uint64_t> best) {
  if (!era_refusal(text) || !best || !era_dead_at(birth.number, *best)) return text;
  return fmt::format("{}; the era it was signed with, born at block {}, had expired at the node's best block {}", text,
                     birth.number, *best);
}

boost::asio::awaitable<std::expected<HandedOver, SubmitFailure>> hand_over(ChainClient& client,
                                                                           const UpstreamSigner& signer,
                                                                           NonceSequence& nonces,
                                                                           const AnchoredView& view,
                                                                           const RuntimeCall& call,
                                                                           NonceReadAhead* read_ahead) {
  const TransactionSigner tx_signer = transaction_signer(signer);
  // The best chain is read beside the nonce in any case.
  std::shared_ptr<NonceReadAhead> own;
  if (read_ahead == nullptr) {
    const auto executor = co_await boost::asio::this_coro::executor;
    own = NonceReadAhead::start(executor, client.shared_from_this(), signer, nonces);
    read_ahead = own.get();
  }
  auto genesis = co_await client.genesis_hash();
  if (!genesis) co_return std::unexpected(failure("submit transaction: " + genesis.error().chain()));
  auto reading_best = read_ahead->best_chain();
  const std::optional<BestChain> best = co_await std::move(reading_best);
  auto genesis_bytes = from_hex(*genesis);
  if (!genesis_bytes || genesis_bytes->size() != 32) {
    co_return std::unexpected(failure("submit transaction: the node answered a block hash that is not 32 bytes"));
  }

  auto guard = co_await nonces.mutex().lock();
  const std::uint64_t connection = client.backend().connection();
  auto taking = read_ahead->take(nonces, connection);
  std::optional<Result<std::uint64_t>> ahead = co_await std::move(taking);
  // A refusal puts nothing in the pool, so the same nonce may be signed once
  // more: after "outdated" for a nonce read ahead (another transaction of the
  // signer may have landed since), and after an era refusal once a best chain
  // that came too late for the first signature tells a better birth.
  bool may_read_again = ahead && ahead->has_value();
  bool may_move_era = !best.has_value();
  // Only a stale answer is asked again: one that failed or ran out of time
  // had its fallback already, and asking again would double the wait.
  Result<std::uint64_t> from_node = 0;
  if (ahead) {
    from_node = std::move(*ahead);
  } else {
    auto reading = node_nonce(client, tx_signer.account);
    from_node = co_await std::move(reading);
  }
  BlockRef birth = era_birth(view, best);
  for (;;) {
    if (!from_node) {
      co_return std::unexpected(failure("submit transaction: Error getting account nonce at block " +
                                        receipt_hash(view.block.hash) + ": " + from_node.error().chain()));
    }
    auto block_bytes = from_hex(birth.hash);
    if (!block_bytes || block_bytes->size() != 32) {
      co_return std::unexpected(failure("submit transaction: the node answered a block hash that is not 32 bytes"));
    }
    TransactionParams params;
    params.nonce = nonces.next(*from_node, connection);
    params.spec_version = view.spec_version;
    params.transaction_version = view.transaction_version;
    std::copy(genesis_bytes->begin(), genesis_bytes->end(), params.genesis_hash.begin());
    params.block_number = birth.number;
    std::copy(block_bytes->begin(), block_bytes->end(), params.block_hash.begin());

    auto tx = build_signed_transaction(*view.metadata, call, tx_signer, params);
    if (!tx) co_return std::unexpected(failure("submit transaction: " + tx.error().chain()));
    auto watch = co_await client.backend().submit_and_watch(tx->bytes);
    if (watch || watch.error().may_hold) {
      const std::uint64_t handed_on = client.backend().connection();
      HandedOver out{std::move(*tx), {}, params.nonce, connection, birth, *genesis, std::nullopt};
      if (watch) {
        nonces.handed_over(params.nonce, handed_on);
        out.watch = std::move(*watch);
        out.connection = handed_on;
      } else {
        // Its nonce may be used or not: the node's word decides the next.
        nonces.in_doubt();
        out.unanswered = std::move(watch.error().error);
      }
      co_return out;
    }
    // A refusal says nothing of the nonce: a nonce ahead of the node's is
    // held, not refused, so the sequence stays as it was.
    std::string text = "submit transaction: " + watch.error().error.chain();
    if (may_read_again && outdated_refusal(text)) {
      may_read_again = false;
      auto reading = node_nonce(client, tx_signer.account);
      from_node = co_await std::move(reading);
      continue;
    }
    std::optional<BestChain> learnt = best;
    // A best chain that came within its bound but too late for the era gives
    // it a birth the node may take; one that came later still explains the
    // refusal.
    if (!learnt && era_refusal(text)) {
      if (std::exchange(may_move_era, false)) {
        auto in_time = read_ahead->best_chain_by(read_ahead->asked_at() + NonceReadAhead::kBestWait);
        learnt = co_await std::move(in_time);
        const BlockRef later = era_birth(view, learnt);
        if (later != birth) {
          birth = later;
          continue;
        }
      }
      if (!learnt) {
        auto late = read_ahead->best_chain_by(read_ahead->asked_at() + 2 * NonceReadAhead::kBestWait);
        learnt = co_await std::move(late);
      }
    }
    const std::optional<std::uint64_t> known = learnt ? std::optional<std::uint64_t>(learnt->best) : std::nullopt;
    text = refusal_text(std::move(text), birth, known);
    co_return std::unexpected(failure(std::move(text), std::nullopt, SubmitStage::Refused));
  }
}

}  // namespace

boost::asio::awaitable<Outcome> submit_with_signer(ChainClient& client, const UpstreamSigner& signer,
                                                   NonceSequence& nonces, const RuntimeCall& call,
                                                   std::shared_ptr<NonceReadAhead> read_ahead,
                                                   FateFollowUp* follow_ups) {
  if (client.frontier() && signer.kind() != UpstreamSigner::Kind::Eth) {
    co_return std::unexpected(
        failure(fmt::format("frontier runtime requires ethereum signer, got {}", signer.display_name())));
  }
  if (!client.frontier() && signer.kind() != UpstreamSigner::Kind::Sr25519) {
    co_return std::unexpected(failure(fmt::format("native runtime requires sr25519 signer, got {}", signer.display_name())));
  }
  auto view = co_await client.anchor();
  if (!view) co_return std::unexpected(SubmitFailure{Error("anchor to current block", std::move(view.error())), {}});

  auto handed = co_await hand_over(client, signer, nonces, *view, call, read_ahead.get());
  if (!handed) co_return std::unexpected(std::move(handed.error()));
  // Resubmitted (a frontier signature of the same nonce and era is the same
  // transaction): this submission's verdict is the one that counts.
  if (follow_ups != nullptr) follow_ups->settle(handed->tx.hash);
  const TxHasher hasher = runtime_hasher(*view->metadata);
  SubmitReceipt receipt;
  receipt.extrinsic_hash = bare_hex(handed->tx.hash);
  const std::string tx_hash = receipt.extrinsic_hash;

  const auto deadline = Clock::now() + kFinalizationWait;
  // No block up to its era's birth block can hold it.
  Unsettled unsettled{handed->tx.hash,
                      hasher,
                      handed->birth.number,
                      handed->birth.hash,
                      handed->birth.number + kMortalPeriod,
                      handed->genesis,
                      transaction_signer(signer).account,
                      handed->nonce,
                      std::nullopt};
  std::string finalized_in;
  std::optional<std::uint64_t> finalized_number;
  // What left its fate open, and how far it got. An answer lost after the
  // request was written leaves no watch: the node may hold it all the same.
  std::optional<std::string> open_ended;
  if (handed->unanswered) open_ended = "submit transaction: " + handed->unanswered->chain();
  SubmitStage open_stage = SubmitStage::Lost;
  bool passed_on = false;
  while (!open_ended) {
    auto update = co_await handed->watch.next_until(deadline);
    if (!update) {
      open_ended = "Cannot get the next transaction progress update: " + update.error().chain();
      break;
    }
    if (!*update) {
      // Once the chain has finalized its era's last block, one look judges it.
      open_ended = "wait for finalized block";
      open_stage = SubmitStage::TimedOut;
      if (client.current_block() >= unsettled.last_block) break;
      {
        auto guard = co_await nonces.mutex().lock();
        nonces.in_doubt();
      }
      co_return std::unexpected(
          fate_unknown(*open_ended, tx_hash, open_stage, Tracked{unsettled, Fate::Open, {}, {}}, client));
    }
    Status status = read_status(**update);
    passed_on = passed_on || status.passed_on;
    if (status.kind == Status::Kind::Waiting) continue;
    if (status.kind == Status::Kind::Finalized) {
      finalized_in = std::move(status.text);
      break;
    }
    const char* what = status.kind == Status::Kind::Error     ? "Error handling transaction: "
                       : status.kind == Status::Kind::Invalid ? "The transaction is not valid: "
                                                              : "The transaction was dropped: ";
    const std::string text = "Error during transaction progress: " + std::string(what) + status.text;
    // Its block missed finality, the node dropped it after passing it on, or
    // a status we cannot read says nothing of it: it may be (or yet be) in a
    // finalized block.
    if (status.kind == Status::Kind::Error ||
        (status.kind == Status::Kind::Dropped && (status.finality_timeout || passed_on))) {
      open_ended = text;
      open_stage = status.finality_timeout ? SubmitStage::TimedOut : SubmitStage::Lost;
      break;
    }
    if (status.nonce_unused) {
      auto guard = co_await nonces.mutex().lock();
      nonces.lost(handed->nonce);
    }
    co_return std::unexpected(failure(text, tx_hash, SubmitStage::Refused));
  }
  std::uint64_t landed_on = handed->connection;
  std::optional<std::uint32_t> found_at;
  if (open_ended) {
    {
      auto guard = co_await nonces.mutex().lock();
      nonces.in_doubt();
    }
    // The chain tells where it went.
    auto finding = find_landed(client, unsettled, deadline);
    Tracked found = co_await std::move(finding);
    if (found.fate == Fate::NotIncluded) {
      {
        auto guard = co_await nonces.mutex().lock();
        nonces.lost(handed->nonce);
      }
      co_return std::unexpected(failure(
          fmt::format("{}; transaction {} was {}", *open_ended, tx_hash, verdict_text(found)), tx_hash,
          SubmitStage::Expired));
    }
    if (found.fate != Fate::Found) co_return std::unexpected(fate_unknown(*open_ended, tx_hash, open_stage, found, client));
    finalized_in = std::move(found.block.hash);
    finalized_number = found.block.number;
    found_at = found.index;
    landed_on = client.backend().connection();
  }
  receipt.block_hash = receipt_hash(finalized_in);
  {
    auto guard = co_await nonces.mutex().lock();
    nonces.landed(handed->nonce, landed_on);
  }
  std::optional<std::size_t> undecodable;
  auto judging = classify(client, std::move(receipt), finalized_in, finalized_number, handed->tx.hash, hasher,
                          handed->genesis, deadline, found_at, &undecodable);
  auto judged = co_await std::move(judging);
  if (judged) co_return std::move(*judged);
  // Its chain holds it; only a read of that chain can tell how it went.
  SubmitFailure f =
      failure(unjudged_text(tx_hash, receipt_hash(finalized_in), judged.error()), tx_hash, SubmitStage::Unjudged);
  f.block_hash = receipt_hash(finalized_in);
  f.undecodable_event = undecodable;
  if (!client.closed()) {
    f.unsettled = unsettled;
    f.unsettled->found = BlockRef{finalized_in, finalized_number.value_or(0)};
  }
  co_return std::unexpected(std::move(f));
}

}  // namespace vorn::chain
