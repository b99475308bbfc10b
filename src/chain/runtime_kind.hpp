#pragma once
// The two runtime flavours of the game chain.

#include <cstdint>

namespace vorn::chain {

enum class RuntimeKind : std::uint8_t { Native, Frontier };

}  // namespace vorn::chain
