#include "backend/failure_log.hpp"

#include <optional>

#include "chain/chain_backend.hpp"
#include "platform/log.hpp"

namespace vorn::backend {

namespace {

// A node that is down fails by turns with a reset, a refusal or a timeout
// below its one "unreachable": that is one kind.
const Error& kind_of(const Error& e) {
  if (const Error* link = chain::link_failure(e)) return *link;
  const Error* at = &e;
  while (at->cause() != nullptr) at = at->cause();
  return *at;
}

}  // namespace

void FailureLog::report(std::string_view what, const Error& e, Clock::time_point now) {
  const std::optional<std::uint64_t> held_back = kinds_.failed(std::string(what) + ": " + kind_of(e).message(), now);
  if (!held_back) return;
  const std::string line = std::string(what) + ": " + e.chain();
  if (*held_back != 0) {
    // The failures of this kind since its last line, not logged one by one.
    log::warn(log::kChain, line, {{"held_back", *held_back}});
  } else {
    log::warn(log::kChain, line);
  }
}

}  // namespace vorn::backend
