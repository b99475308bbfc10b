#pragma once
// Whether the chain's relations pallet can be read: its two standing
// thresholds and its schema version, probed once and kept for the process. A
// failed probe is kept only for a while and then probed again, so that a
// passing fault does not turn relations off for good.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "chain/reads.hpp"
#include "model/snapshot.hpp"

namespace vorn::chain {

struct RelationsCapability {
  bool supported = false;
  std::int32_t allied_threshold = 0;
  std::int32_t hostile_threshold = 0;
  std::uint16_t schema_version = 0;
  std::string reason;  // "relations probe: ..." when unsupported
  bool operator==(const RelationsCapability&) const = default;
};

class RelationsCache {
 public:
  static constexpr std::chrono::seconds kRetryAfter{60};
  using Clock = std::chrono::steady_clock;

  explicit RelationsCache(Clock::duration retry_after = kRetryAfter) : retry_after_(retry_after) {}

  // The kept outcome; a failure only until its retry time has come.
  std::optional<RelationsCapability> get(Clock::time_point now = Clock::now()) const;
  void store(const RelationsCapability& c, Clock::time_point now = Clock::now());

 private:
  Clock::duration retry_after_;
  mutable std::mutex mutex_;
  std::optional<RelationsCapability> value_;
  Clock::time_point stored_at_{};
};

Result<std::int32_t> decode_i32_constant(Bytes bytes);
Error missing_constant_error(std::string_view pallet, std::span<const std::string_view> candidates);
Result<std::int32_t> read_constant_candidates_i32(const AnchoredView& view, std::string_view pallet,
                                                  std::span<const std::string_view> candidates);

// One WARN line of the relations target.
void emit_relations_event(std::string_view message);

model::Relation classify_relation(std::int32_t standing, const RelationsCapability& c);

// The probe as one level of a larger read: the cached outcome, or the
// thresholds from the view's metadata with the schema version planned into
// the batch.
class RelationsProbe {
 public:
  RelationsProbe(RelationsCache& cache, const AnchoredView& view, RuntimeKind kind, ReadBatch& batch);
  // Settled without waiting for the batch (cached, or the thresholds failed).
  bool settled() const { return settled_.has_value(); }
  // After the batch ran: the outcome, stored and, when unsupported, warned.
  RelationsCapability finish(const ReadBatch& batch);

 private:
  RelationsCapability conclude(Result<RelationsCapability> outcome);

  RelationsCache* cache_;
  RuntimeKind kind_;
  std::optional<RelationsCapability> settled_;
  bool fresh_ = false;
  std::int32_t allied_ = 0;
  std::int32_t hostile_ = 0;
  std::optional<ReadBatch::Slot> schema_;
};

// Anchors once and probes when the cache holds no usable outcome.
boost::asio::awaitable<RelationsCapability> probe_relations_capability(const UpstreamChain& chain);

}  // namespace vorn::chain
