#pragma once
// The routes that change something: action submission, registration, the
// settings routes and page, and macro and autopilot control. Each family
// registers itself on the router over the shared gateway state.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "gateway/answer.hpp"
#include "gateway/routes.hpp"
#include "platform/http/router.hpp"
#include "settings/saved_settings.hpp"

namespace vorn::gateway {

// ---- action submission ---------------------------------------------------

Answer handle_submit(StateRef s, const http::Request& req, const http::PathParams& params);
void register_submit_routes(http::Router& router, StateRef state);

// ---- registration --------------------------------------------------------

// The gas threshold when the saved settings have none: 10^15 wei.
inline constexpr json::u128 kDefaultMinGasWei = 1'000'000'000'000'000;

// Stores the personality text of a newly registered agent; the error is the
// file error's text. Calls are serialised by the registration flow.
using PersonalityWriter = std::function<boost::asio::awaitable<std::expected<void, std::string>>(
    std::filesystem::path path, std::string agent_id, std::string text)>;

// The personality file module over the state's blocking pool.
PersonalityWriter default_personality_writer(StateRef state);

// Registrations run one at a time: the second of two concurrent requests sees
// the agent that the first registered as the signer's active agent and binds
// it instead of registering another.
void register_register_routes(http::Router& router, StateRef state);
void register_register_routes(http::Router& router, StateRef state, PersonalityWriter write_personality);

// ---- settings ------------------------------------------------------------

// Secrets the body leaves out (absent or null) keep their stored value, and
// so does allow_non_local_bind, so that a save never stores a non-loopback
// bind without the permission the next start needs.
void merge_secret_settings(settings::SavedSettings& incoming, const settings::SavedSettings& current);

// ws_url and chain_spec_url are answered as the log shows them; each "***"
// sent back where that form hid a part gets the stored part again, so a
// client that edits what it loaded keeps the keys it was never shown. A "***"
// for another host, or where nothing was hidden, is refused (400): it would
// store "***" or hand the key to a host it was not typed for.
std::expected<void, ApiError> keep_hidden_url_parts(settings::SavedSettings& incoming,
                                                    const settings::SavedSettings& current);

// tick_interval_ms >= 100, memory_window in 1..=2048, and a bind that is a
// socket address, loopback unless non-local binding is allowed.
std::expected<void, ApiError> check_bind_policy(const settings::SavedSettings& incoming,
                                                const settings::SavedSettings& current);

Answer handle_get_settings(StateRef s, const http::Request& req, const http::PathParams& params);
Answer handle_post_settings(StateRef s, const http::Request& req, const http::PathParams& params);
void register_settings_routes(http::Router& router, StateRef state);

// ---- settings page -------------------------------------------------------

std::string_view settings_page_html();
Answer handle_settings_page(StateRef s, const http::Request& req, const http::PathParams& params);
void register_settings_page_routes(http::Router& router, StateRef state);

// ---- macro and autopilot control -----------------------------------------

Answer handle_macros_run(StateRef s, const http::Request& req, const http::PathParams& params);
Answer handle_macros_cancel(StateRef s, const http::Request& req, const http::PathParams& params);
Answer handle_macros_status(StateRef s, const http::Request& req, const http::PathParams& params);
Answer handle_autopilot_start(StateRef s, const http::Request& req, const http::PathParams& params);
Answer handle_autopilot_stop(StateRef s, const http::Request& req, const http::PathParams& params);
Answer handle_autopilot_status(StateRef s, const http::Request& req, const http::PathParams& params);
void register_control_routes(http::Router& router, StateRef state);

}  // namespace vorn::gateway
