// libFuzzer target: the runtime metadata decoder, and the storage keys and
// default lookups of whatever it accepts.
#include <cstddef>
#include <cstdint>

#include "platform/metadata/metadata.hpp"
#include "platform/metadata/storage.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = vorn::metadata::decode_metadata(vorn::scale::ByteView(data, size));
  if (!m) return 0;
  for (const auto& p : m->pallets) {
    for (const auto& e : p.storage) {
      (void)vorn::metadata::storage_key(*m, p.name, e.name, {});
      (void)vorn::metadata::storage_default(*m, p.name, e.name);
    }
  }
  return 0;
}
