/*
 * Supplies the main network's data that was fixed at build time, or an empty set when the build
 * embeds none. The assembler places the specification between two labels in read-only data, and
 * the accessor turns them into a view without copying.
 */
#include "settings/mainnet_defaults.hpp"

#ifdef VORN_EMBED_MAINNET_DEFAULTS
#include <cstddef>

// The chain specification file is taken into the object file as it stands.
extern "C" const char vorn_mainnet_chain_spec_begin[];
extern "C" const char vorn_mainnet_chain_spec_end[];
// The labels must match the C-linkage names declared above. The zero byte comes after the end
// label, so it is not counted in the length.
__asm__(
    ".section .rodata\n"
    ".global vorn_mainnet_chain_spec_begin\n"
    ".global vorn_mainnet_chain_spec_end\n"
    "vorn_mainnet_chain_spec_begin:\n"
    ".incbin \"" VORN_MAINNET_CHAIN_SPEC_FILE "\"\n"
    "vorn_mainnet_chain_spec_end:\n"
    ".byte 0\n"
    ".previous\n");
#endif

namespace vorn::settings {

// Built once on the first call; later calls return the same object.
const MainnetDefaults& embedded_mainnet_defaults() {
  static const MainnetDefaults defaults = [] {
    MainnetDefaults d;
#ifdef VORN_EMBED_MAINNET_DEFAULTS
    d.chain_spec = std::string_view(vorn_mainnet_chain_spec_begin,
                                    static_cast<std::size_t>(vorn_mainnet_chain_spec_end - vorn_mainnet_chain_spec_begin));
    if (std::string_view(VORN_MAINNET_BOOTNODE).size() > 0) d.bootnode = VORN_MAINNET_BOOTNODE;
    if (std::string_view(VORN_MAINNET_FAUCET_URL).size() > 0) d.faucet_base_url = VORN_MAINNET_FAUCET_URL;
#endif
    return d;
  }();
  return defaults;
}

}  // namespace vorn::settings
