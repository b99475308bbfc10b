#pragma once
// The chain client of the connected chain: anchored views of finalized
// blocks with the metadata in force there (cached by spec version), storage
// by pallet and item, constants, block events, and the finalized blocks one
// by one with the gaps of the node's announcements filled.

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "chain/chain_backend.hpp"
#include "chain/events.hpp"
#include "chain/runtime_kind.hpp"
#include "chain/storage_access.hpp"
#include "platform/metadata/metadata.hpp"
#include "platform/scale/value.hpp"

namespace vorn::chain {

struct AnchoredView {
  BlockRef block;
  std::uint32_t spec_version = 0;
  std::shared_ptr<const metadata::Metadata> metadata;
  std::uint32_t transaction_version = 0;
};

struct StorageQuery {
  std::string_view pallet;
  std::string_view item;
  std::vector<scale::Value> keys;
};

// Every finalized block after the last one delivered, in order: when the
// node announces 13 after 10, 11 and 12 come first. A gap wider than
// kMaxFill delivers only its newest kMaxFill blocks.
class FinalizedBlocks {
 public:
  static constexpr std::uint64_t kMaxFill = 4096;

  FinalizedBlocks(std::shared_ptr<ChainBackend> backend, HeadStream heads, std::optional<std::uint64_t> after)
      : backend_(std::move(backend)), heads_(std::move(heads)), last_(after) {}

  Async<BlockRef> next();

 private:
  std::shared_ptr<ChainBackend> backend_;
  HeadStream heads_;
  std::optional<std::uint64_t> last_;
  std::deque<std::uint64_t> todo_;
};

class ChainClient {
 public:
  ChainClient(std::shared_ptr<ChainBackend> backend, RuntimeKind kind) : backend_(std::move(backend)), kind_(kind) {}

  // Creates the client and loads the metadata of the newest finalized block;
  // fails when the node cannot give it.
  static Async<std::shared_ptr<ChainClient>> create(std::shared_ptr<ChainBackend> backend, RuntimeKind kind);

  RuntimeKind kind() const { return kind_; }
  bool frontier() const { return kind_ == RuntimeKind::Frontier; }
  ChainBackend& backend() const { return *backend_; }

  // The newest finalized block: the one the finalized stream last gave when
  // there is one, else the node's finalized head.
  Async<AnchoredView> anchor();
  Async<AnchoredView> anchor_at(const BlockRef& block);
  // Tells the client of a finalized block whose view is at hand.
  void note_finalized(const AnchoredView& view);

  Async<std::optional<Bytes>> fetch(const AnchoredView& view, std::string_view pallet, std::string_view item,
                                    std::span<const scale::Value> keys);
  // All keys at the one block, in one exchange where the node allows it.
  Async<std::vector<std::optional<Bytes>>> fetch_many(const AnchoredView& view, std::span<const StorageQuery> queries);
  // The fetched value or the entry's declared default, with its value type.
  Async<StorageValue> fetch_or_default(const AnchoredView& view, std::string_view pallet, std::string_view item,
                                       std::span<const scale::Value> keys);
  static Result<scale::ByteView> constant(const AnchoredView& view, std::string_view pallet, std::string_view name);

  // The raw System.Events value at the view's block (empty when absent).
  Async<Bytes> events_value(const AnchoredView& view);

  Async<FinalizedBlocks> finalized_blocks(std::optional<std::uint64_t> after);

  // The hash of block 0, asked once.
  Async<std::string> genesis_hash();

  // How many times metadata was fetched from the node (for tests).
  std::size_t metadata_fetches() const { return metadata_fetches_.load(); }

 private:
  Async<std::shared_ptr<const metadata::Metadata>> metadata_for(const std::string& at, std::uint32_t spec_version);

  std::shared_ptr<ChainBackend> backend_;
  RuntimeKind kind_;
  std::mutex mutex_;
  std::map<std::uint32_t, std::shared_ptr<const metadata::Metadata>> metadata_by_spec_;
  std::optional<AnchoredView> latest_;
  std::optional<std::string> genesis_hash_;
  std::atomic<std::size_t> metadata_fetches_{0};
};

}  // namespace vorn::chain
