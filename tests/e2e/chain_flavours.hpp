#pragma once
// The two runtime flavours as the gateway-level chain tests run them: the
// signer each one starts with, what the test node knows of that signer, and
// the command line of a gateway on the rpc backend.

#include <string>
#include <vector>

namespace vorn::e2e {

struct Flavour {
  const char* name;
  const char* signer_uri;
  const char* evm_address;     // by the frontier rules, whatever the flavour
  const char* signer_account;  // as the node's extrinsics log shows the signer
  const char* move_call;       // the call's name in that runtime's metadata
  const char* wei;             // the node's eth_getBalance answer for the address
};

inline const Flavour kNative{"native",
                             "//Alice",
                             "0xe04cc55ebee1cbce552f250e85c57b70b2e2625b",
                             "0xd43593c715fdd31c61141abd04a99fd6822c8558854ccde39a5684e7a56da27d",
                             "r#move",
                             "0x0"};
inline const Flavour kFrontier{"frontier",
                               "//Morva",
                               "0x8e3d9abecd56a718e1511c91e59e5453a1f6edc5",
                               "0x8e3d9abecd56a718e1511c91e59e5453a1f6edc5",
                               "move",
                               "0x4563918244f40000"};

// The options that put a gateway of flavour `f` on the rpc backend at `ws_url`.
inline std::vector<std::string> chain_args(const Flavour& f, const std::string& ws_url) {
  return {"--chain-backend", "rpc", "--runtime-mode", f.name, "--ws-url", ws_url};
}

}  // namespace vorn::e2e
