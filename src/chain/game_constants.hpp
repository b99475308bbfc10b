#pragma once
// The game's costs and timings, read once at start-up from the pallet
// constants of the newest finalized block, all or nothing.

#include <string>

#include "chain/runtime_kind.hpp"
#include "model/world.hpp"
#include "platform/metadata/metadata.hpp"

namespace vorn::chain {

// The 25 values of the economy, in its order and under its names.
using GameConstants = model::EconomySummary;

// All 26 constant reads must succeed; when any fails (or there is no
// metadata to read from), every value is the built-in default, and `failure`
// (when given) names the constant that failed and why.
GameConstants derive_game_constants(const metadata::Metadata* anchored, RuntimeKind kind,
                                    std::string* failure = nullptr);

}  // namespace vorn::chain
