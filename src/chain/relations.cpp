/*
 * Works out once per process whether relations can be read, and shares the outcome through a cache
 * guarded by a mutex. A probe first asks the cache, then reads both thresholds from the metadata
 * of the anchored view, and only then plans the schema version into a batch that must run before
 * the probe is finished. Success and failure leave through one function, which logs a failure and
 * stores either outcome. No lock is held between lookup and store, so two callers that both miss
 * may both probe, and the later store wins.
 */
#include "chain/relations.hpp"

#include "chain/connection.hpp"
#include "chain/storage_access.hpp"
#include "platform/log.hpp"

namespace vorn::chain {

std::optional<RelationsCapability> RelationsCache::get(Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  if (!value_) return std::nullopt;
  // Only a failed outcome expires; a supported one is returned for good. With the default of 60
  // seconds, a failure is still returned after 59 seconds and gives none at 60, which makes the
  // caller probe again.
  if (!value_->supported && now - stored_at_ >= retry_after_) return std::nullopt;
  return value_;
}

void RelationsCache::store(const RelationsCapability& c, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  value_ = c;
  stored_at_ = now;
}

Result<std::int32_t> decode_i32_constant(Bytes bytes) {
  scale::Reader r(bytes);
  auto v = r.i32();
  if (!v) return std::unexpected(std::move(v.error()).context("decode constant value"));
  return *v;
}

Error missing_constant_error(std::string_view pallet, std::span<const std::string_view> candidates) {
  std::string list = "[";
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (i > 0) list += ", ";
    list.append("\"").append(candidates[i]).append("\"");
  }
  list += "]";
  return Error("missing constant " + std::string(pallet) + " " + list);
}

Result<std::int32_t> read_constant_candidates_i32(const AnchoredView& view, std::string_view pallet,
                                                  std::span<const std::string_view> candidates) {
  if (candidates.empty()) return std::unexpected(missing_constant_error(pallet, candidates));
  return read_first_constant<std::int32_t>(*view.metadata, pallet, candidates, decode_i32_constant);
}

void emit_relations_event(std::string_view message) { log::warn(log::kRelations, message); }

// Both bounds are inclusive: with thresholds 50 and -50, 50 is Allied, 49 and -49 are Neutral, and
// -50 is Hostile. Check `supported` first, because a failed outcome has both thresholds at 0.
model::Relation classify_relation(std::int32_t standing, const RelationsCapability& c) {
  if (standing >= c.allied_threshold) return model::Relation::Allied;
  if (standing > c.hostile_threshold) return model::Relation::Neutral;
  return model::Relation::Hostile;
}

namespace {

constexpr std::string_view kAllied[] = {"AlliedThreshold", "RelationsAlliedThreshold"};
constexpr std::string_view kHostile[] = {"HostileThreshold", "RelationsHostileThreshold"};

}  // namespace

RelationsProbe::RelationsProbe(RelationsCache& cache, const AnchoredView& view, RuntimeKind kind, ReadBatch& batch)
    : cache_(&cache), kind_(kind) {
  if (auto kept = cache.get()) {
    settled_ = std::move(*kept);
    return;
  }
  // Must be set before any call of `conclude`, which stores only fresh outcomes. A cached failure
  // therefore keeps its first timestamp and its retry time is not pushed back.
  fresh_ = true;
  auto allied = read_constant_candidates_i32(view, "Relations", kAllied);
  if (!allied) {
    settled_ = conclude(std::unexpected(std::move(allied.error()).context("AlliedThreshold")));
    return;
  }
  auto hostile = read_constant_candidates_i32(view, "Relations", kHostile);
  if (!hostile) {
    settled_ = conclude(std::unexpected(std::move(hostile.error()).context("HostileThreshold")));
    return;
  }
  allied_ = *allied;
  hostile_ = *hostile;
  // Reached only with both thresholds read, so `schema_` holds a slot exactly when `settled_` is
  // empty; `finish` relies on this when it dereferences the slot.
  schema_ = batch.add("Relations", "RelationsSchemaVersion", {});
}

RelationsCapability RelationsProbe::finish(const ReadBatch& batch) {
  if (settled_) return *settled_;
  const std::string_view outer =
      kind_ == RuntimeKind::Frontier ? "RelationsSchemaVersion (frontier)" : "RelationsSchemaVersion (native)";
  const auto& got = batch.result(*schema_);
  RelationsCapability c;
  c.supported = true;
  c.allied_threshold = allied_;
  c.hostile_threshold = hostile_;
  if (!got) {
    settled_ = conclude(std::unexpected(got.error().context("fetch RelationsSchemaVersion").context(std::string(outer))));
    return *settled_;
  }
  // An absent version is no failure: the capability stays supported with schema version 0.
  if (*got) {
    auto version = decode_u16_value(**got);
    if (!version) {
      settled_ = conclude(
          std::unexpected(std::move(version.error()).context("decode RelationsSchemaVersion").context(std::string(outer))));
      return *settled_;
    }
    c.schema_version = *version;
  }
  settled_ = conclude(std::move(c));
  return *settled_;
}

RelationsCapability RelationsProbe::conclude(Result<RelationsCapability> outcome) {
  RelationsCapability c;
  if (outcome) {
    c = std::move(*outcome);
  } else {
    emit_relations_event("relations capability probe failed: " + outcome.error().message());
    c.reason = "relations probe: " + outcome.error().message();
  }
  if (fresh_) cache_->store(c);
  return c;
}

boost::asio::awaitable<RelationsCapability> probe_relations_capability(const UpstreamChain& chain) {
  if (auto kept = chain.relations->get()) co_return *kept;
  auto view = co_await chain.client->anchor();
  // A failed anchor is cached like a failed probe, so calls within the retry time get the stored
  // reason without anchoring again.
  if (!view) {
    const bool frontier = chain.client->kind() == RuntimeKind::Frontier;
    Error failure = std::move(view.error())
                        .context(frontier ? "anchor for relations constants" : "anchor for relations constants (native)");
    emit_relations_event("relations capability probe failed: " + failure.message());
    RelationsCapability c;
    c.reason = "relations probe: " + failure.message();
    chain.relations->store(c);
    co_return c;
  }
  ReadBatch batch(*view);
  RelationsProbe probe(*chain.relations, *view, chain.client->kind(), batch);
  // A settled probe has planned nothing, and `finish` then returns before it looks at the batch.
  if (!probe.settled()) co_await batch.run(*chain.client);
  co_return probe.finish(batch);
}

}  // namespace vorn::chain
