#include "chain/own_chain.hpp"

namespace vorn::chain {

Async<ServedChain> ServedChain::ask(ChainClient& client) {
  // Taken before the question: an answer from a later connection may name
  // another chain than the one this connection served.
  const std::uint64_t connection = client.backend().connection();
  auto named = co_await client.genesis_hash();
  if (!named) co_return std::unexpected(named.error().context("genesis hash"));
  co_return ServedChain(std::move(*named), connection);
}

Result<void> ServedChain::still_served(const ChainClient& client) const {
  if (client.backend().connection() == connection_) return {};
  return std::unexpected(Error("the connection to the node changed during the read"));
}

}  // namespace vorn::chain
