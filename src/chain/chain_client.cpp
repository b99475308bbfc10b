#include "chain/chain_client.hpp"

#include "platform/metadata/storage.hpp"

namespace vorn::chain {

Async<BlockRef> FinalizedBlocks::next() {
  for (;;) {
    if (!todo_.empty()) {
      const std::uint64_t n = todo_.front();
      auto hash = co_await backend_->block_hash(n);
      if (!hash) co_return std::unexpected(hash.error().context("block hash of finalized block " + std::to_string(n)));
      if (!*hash) co_return std::unexpected(Error("the node knows no finalized block " + std::to_string(n)));
      todo_.pop_front();
      last_ = n;
      co_return BlockRef{std::move(**hash), n};
    }
    auto announced = co_await heads_.next();
    if (!announced) co_return std::unexpected(announced.error());
    const std::uint64_t n = *announced;
    if (last_ && n <= *last_) continue;  // told again after a resubscription
    std::uint64_t from = last_ ? *last_ + 1 : n;
    if (n - from >= kMaxFill) from = n - kMaxFill + 1;
    for (std::uint64_t k = from; k <= n; ++k) todo_.push_back(k);
  }
}

Async<std::shared_ptr<ChainClient>> ChainClient::create(std::shared_ptr<ChainBackend> backend, RuntimeKind kind) {
  auto client = std::make_shared<ChainClient>(std::move(backend), kind);
  auto head = co_await client->backend_->finalized_head();
  if (!head) co_return std::unexpected(head.error().context("read the finalized head"));
  auto view = co_await client->anchor_at(*head);
  if (!view) co_return std::unexpected(view.error().context("load the runtime metadata"));
  co_return client;
}

Async<std::shared_ptr<const metadata::Metadata>> ChainClient::metadata_for(const std::string& at,
                                                                          std::uint32_t spec_version) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = metadata_by_spec_.find(spec_version); it != metadata_by_spec_.end()) co_return it->second;
  }
  auto bytes = co_await backend_->metadata(at);
  if (!bytes) co_return std::unexpected(bytes.error());
  metadata_fetches_.fetch_add(1);
  auto decoded = metadata::decode_metadata(*bytes);
  if (!decoded) co_return std::unexpected(decoded.error().context("decode runtime metadata"));
  auto shared = std::make_shared<const metadata::Metadata>(std::move(*decoded));
  std::lock_guard lock(mutex_);
  auto [it, fresh] = metadata_by_spec_.emplace(spec_version, std::move(shared));
  co_return it->second;
}

Async<AnchoredView> ChainClient::anchor_at(const BlockRef& block) {
  auto version = co_await backend_->runtime_version(block.hash);
  if (!version) co_return std::unexpected(version.error().context("runtime version"));
  auto meta = co_await metadata_for(block.hash, version->spec_version);
  if (!meta) co_return std::unexpected(meta.error().context("runtime metadata"));
  co_return AnchoredView{block, version->spec_version, std::move(*meta), version->transaction_version};
}

Async<AnchoredView> ChainClient::anchor() {
  {
    std::lock_guard lock(mutex_);
    if (latest_) co_return *latest_;
  }
  auto head = co_await backend_->finalized_head();
  if (!head) co_return std::unexpected(head.error());
  co_return co_await anchor_at(*head);
}

void ChainClient::note_finalized(const AnchoredView& view) {
  std::lock_guard lock(mutex_);
  if (!latest_ || latest_->block.number < view.block.number) latest_ = view;
}

Async<std::optional<Bytes>> ChainClient::fetch(const AnchoredView& view, std::string_view pallet, std::string_view item,
                                               std::span<const scale::Value> keys) {
  auto key = metadata::storage_key(*view.metadata, pallet, item, keys);
  if (!key) co_return std::unexpected(key.error());
  co_return co_await backend_->storage(*key, view.block.hash);
}

Async<std::vector<std::optional<Bytes>>> ChainClient::fetch_many(const AnchoredView& view,
                                                                 std::span<const StorageQuery> queries) {
  std::vector<Bytes> keys;
  keys.reserve(queries.size());
  for (const StorageQuery& q : queries) {
    auto key = metadata::storage_key(*view.metadata, q.pallet, q.item, q.keys);
    if (!key) co_return std::unexpected(key.error());
    keys.push_back(std::move(*key));
  }
  co_return co_await backend_->storage_many(keys, view.block.hash);
}

Async<StorageValue> ChainClient::fetch_or_default(const AnchoredView& view, std::string_view pallet,
                                                  std::string_view item, std::span<const scale::Value> keys) {
  auto got = co_await fetch(view, pallet, item, keys);
  if (!got) co_return std::unexpected(got.error());
  co_return value_or_default(*view.metadata, pallet, item, std::move(*got));
}

Result<scale::ByteView> ChainClient::constant(const AnchoredView& view, std::string_view pallet, std::string_view name) {
  return metadata::constant_bytes(*view.metadata, pallet, name);
}

Async<Bytes> ChainClient::events_value(const AnchoredView& view) {
  auto got = co_await backend_->storage(system_events_key(), view.block.hash);
  if (!got) co_return std::unexpected(got.error());
  co_return got->value_or(Bytes{});
}

Async<FinalizedBlocks> ChainClient::finalized_blocks(std::optional<std::uint64_t> after) {
  auto heads = co_await backend_->subscribe_finalized_heads();
  if (!heads) co_return std::unexpected(heads.error());
  co_return FinalizedBlocks(backend_, std::move(*heads), after);
}

Async<std::string> ChainClient::genesis_hash() {
  {
    std::lock_guard lock(mutex_);
    if (genesis_hash_) co_return *genesis_hash_;
  }
  auto got = co_await backend_->block_hash(0);
  if (!got) co_return std::unexpected(got.error().context("genesis hash"));
  if (!*got) co_return std::unexpected(Error("the node knows no genesis block"));
  std::lock_guard lock(mutex_);
  genesis_hash_ = **got;
  co_return **got;
}

}  // namespace vorn::chain
