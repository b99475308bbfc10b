// libFuzzer target: the registry-driven SCALE decoder over the types of a
// fixture runtime. The first two bytes pick the type; every value that
// decodes must encode, and decode again to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/metadata/codec.hpp"
#include "platform/metadata/metadata.hpp"

namespace {
const vorn::metadata::Metadata* meta = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* dir = std::getenv("VORN_SOURCE_DIR");
  std::string path = std::string(dir != nullptr ? dir : VORN_SOURCE_DIR) + "/tests/fixtures/metadata/native_v16.scale";
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto m = vorn::metadata::decode_metadata(bytes);
  if (!m) std::abort();
  meta = new vorn::metadata::Metadata(std::move(*m));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  auto id = static_cast<vorn::metadata::TypeId>((data[0] | (data[1] << 8)) % meta->types.size());
  vorn::scale::Reader r(vorn::scale::ByteView(data + 2, size - 2));
  auto v = vorn::metadata::decode_value(meta->types, id, r);
  if (!v) return 0;
  auto enc = vorn::metadata::encode_value(meta->types, id, *v);
  if (!enc) std::abort();
  auto again = vorn::metadata::decode_value(meta->types, id, *enc);
  if (!again || !(*again == *v)) std::abort();
  return 0;
}
