#pragma once
// The game's costs and timings, read once at start-up from the pallet
// constants of the newest finalized block, all or nothing.

#include "chain/runtime_kind.hpp"
#include "model/world.hpp"
#include "platform/metadata/metadata.hpp"

namespace vorn::chain {

// The 25 values of the economy, in its order and under its names.
using GameConstants = model::EconomySummary;

// All 26 constant reads must succeed; when any fails (or there is no
// metadata to read from), every value is the built-in default.
GameConstants derive_game_constants(const metadata::Metadata* anchored, RuntimeKind kind);

}  // namespace vorn::chain
