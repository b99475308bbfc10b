#pragma once
// The one rule for what may tell a transaction's fate: only its own chain
// (the genesis it was signed for) is a witness. An answer about a block
// named by its hash (a hash of that chain) is that chain's on any
// connection: the hash names one block, and through its parents one chain,
// so a node serving another knows no such block. Any other answer (which
// block has a number, whether a chain serves the genesis) counts as that
// chain's only when it came on the connection that named the genesis:
// another chain's answer, or one from a connection opened since, is no
// witness. The submission's wait and the search share it.

#include <cstdint>
#include <string>
#include <type_traits>

#include "chain/chain_client.hpp"

namespace vorn::chain {

// The chain the node serves, as one connection named it.
class ServedChain {
 public:
  // Asks the node which chain it serves.
  static Async<ServedChain> ask(ChainClient& client);

  const std::string& genesis() const { return genesis_; }
  // Fails once requests go to another connection than the one that named it:
  // from then on nothing read counts for this chain.
  Result<void> still_served(const ChainClient& client) const;

  // `read`'s answer, kept only while this chain is still the one served.
  template <class Read>
  std::invoke_result_t<Read&> read(ChainClient& client, Read& reader) const {
    auto got = co_await reader();
    if (got) {
      if (auto held = still_served(client); !held) co_return std::unexpected(std::move(held.error()));
    }
    co_return got;
  }

 private:
  ServedChain(std::string genesis, std::uint64_t connection)
      : genesis_(std::move(genesis)), connection_(connection) {}
  std::string genesis_;
  std::uint64_t connection_ = 0;
};

// A read only the transaction's own chain can answer: asked while the node
// names `genesis`, and kept only when the connection that named it is still
// the one requests go to.
template <class Read>
std::invoke_result_t<Read&> on_own_chain(ChainClient& client, const std::string& genesis, Read& read) {
  auto asking = ServedChain::ask(client);
  auto served = co_await std::move(asking);
  if (!served) co_return std::unexpected(std::move(served.error()));
  if (served->genesis() != genesis) co_return std::unexpected(Error("the node serves another chain than the transaction's"));
  auto reading = served->read(client, read);
  co_return co_await std::move(reading);
}

}  // namespace vorn::chain
