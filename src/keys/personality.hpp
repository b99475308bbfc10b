#pragma once
// The personality file: one text per registered agent, drawn once at
// registration and shown read-only by the settings routes.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/async/async_mutex.hpp"
#include "platform/async/blocking.hpp"
#include "platform/json/reader.hpp"

namespace vorn::keys {

inline constexpr std::string_view kPersonalityFileName = "model-client-personality.json";

struct PersonalityFile {
  std::map<std::string, std::string> agents;  // agent id -> personality text

  bool operator==(const PersonalityFile&) const = default;
};

std::filesystem::path personality_file_path(const std::filesystem::path& settings_path);

// An object holding `agents` (an object of texts; for a key given twice the
// later one wins; other top-level keys ignored) or an array of that one
// field; valid UTF-8, only white space after it.
json::Result<PersonalityFile> read_personality_file(std::string_view bytes);
// Pretty, two-space indentation, no final newline. Fails only for a text
// that is not valid UTF-8.
std::expected<std::string, std::string> write_personality_file_pretty(const PersonalityFile& file);

// A source of unsigned 32-bit draws.
using U32Source = std::function<std::uint32_t()>;

// An unbiased score 0..100 from 32-bit draws (multiply by 101, reject the
// low words above 101 * 2^25 - 1).
std::uint32_t draw_score(const U32Source& next_u32);
std::string_view score_level(std::uint32_t score);  // "low", "mid" or "high"

// The Big Five text from five scores drawn from `next_u32`.
std::string personality_from(const U32Source& next_u32);
// The same from this thread's generator, seeded from the system random source.
std::string random_personality();
// With a display name that is not blank, a line naming it (trimmed) first.
std::string personality_text(std::optional<std::string_view> display_name);

// The text stored for exactly this agent id; none for any problem.
std::optional<std::string> read_personality(const std::filesystem::path& path, std::string_view agent_id);

// Blocking: sets the agent's entry and rewrites the file atomically,
// owner-only. An existing file that cannot be read or parsed is never replaced.
std::expected<void, std::string> update_personality_file(const std::filesystem::path& path, std::string_view agent_id,
                                                         std::string_view text);

// The same under `lock` with the file work on `pool`, so concurrent updates
// never drop each other's entry. The error is a display text.
boost::asio::awaitable<std::expected<void, std::string>> store_personality(async::AsyncMutex& lock,
                                                                           async::BlockingPool& pool,
                                                                           std::filesystem::path path,
                                                                           std::string agent_id, std::string text);

}  // namespace vorn::keys
