/*
 * Accepts a loopback address whatever the flag says, and any other only with allow_non_local set;
 * the refusal text names the setting to change.
 */
#include "app/bind_policy.hpp"

namespace vorn::app {

std::expected<BindVerdict, std::string> check_bind_policy(const SocketAddress& addr, bool allow_non_local) {
  if (addr.is_loopback()) return BindVerdict::Loopback;
  if (!allow_non_local) {
    return std::unexpected("non-loopback bind " + addr.to_string() +
                           " requires VORN_ALLOW_NON_LOCAL_BIND=true (or --allow-non-local-bind true)");
  }
  return BindVerdict::NonLocalAllowed;
}

}  // namespace vorn::app
