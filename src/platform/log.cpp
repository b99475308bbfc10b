/*
 * Turns events with typed fields into single text lines and sends them through spdlog loggers, one
 * per target, on a shared sink. An event fetches its target's logger, stops there if the level is
 * off, and otherwise renders message and fields into one string. Loggers, sink and the initialised
 * flag sit in one process-wide state behind a mutex. Without an explicit setup, the first request
 * for a logger sets up from the environment.
 */
#include "platform/log.hpp"

#include <cstdlib>
#include <mutex>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <spdlog/cfg/helpers.h>
#include <spdlog/details/registry.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "platform/json/json.hpp"
#include "platform/json/reader.hpp"
#include "platform/utf8.hpp"

namespace vorn::log {

namespace {

// Time in UTC with microseconds, the level right-aligned in five columns
// (coloured when colour is on), the target, then the event text.
constexpr const char* kPattern = "%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v";
constexpr std::size_t kMaxFilterLength = 512;

// Names are padded to five columns here, so INFO and WARN carry a leading space; critical prints
// as ERROR.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const std::string_view name = level_text(msg.level);
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }

 private:
  static std::string_view level_text(spdlog::level::level_enum level) {
    switch (level) {
      case spdlog::level::trace: return "TRACE";
      case spdlog::level::debug: return "DEBUG";
      case spdlog::level::info: return " INFO";
      case spdlog::level::warn: return " WARN";
      case spdlog::level::err:
      case spdlog::level::critical: return "ERROR";
      default: return "";
    }
  }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  // The flag must be added before the pattern is set, since setting it compiles the pattern and
  // '*' is resolved then.
  formatter->add_flag<LevelFlag>('*').set_pattern(kPattern);
  return formatter;
}

struct State {
  std::mutex mutex;
  bool initialised = false;
  spdlog::sink_ptr sink;
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
};

State& state() {
  static State s;
  return s;
}

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view spaces = " \n\r\t";
  const auto first = s.find_first_not_of(spaces);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(spaces);
  return s.substr(first, last - first + 1);
}

bool known_level(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view known : {"trace", "debug", "info", "warn", "warning", "error", "err", "critical", "off"}) {
    if (lower == known) return true;
  }
  return false;
}

void apply_filter(const std::optional<std::string>& filter) {
  // spdlog skips entries it cannot read and keeps the rest, so a filter is
  // checked whole first: anything short of fully valid means "info".
  auto info = spdlog::level::info;
  // Clears per-logger levels left by an earlier setup and makes info the global level, so a filter
  // such as "db=debug" leaves other targets at info.
  spdlog::details::registry::instance().set_levels({}, &info);
  if (filter && is_valid_filter(*filter)) spdlog::cfg::helpers::load_levels(*filter);
}

// The caller holds the mutex. Cached loggers are dropped because they point at the old sink; a
// logger someone still holds keeps writing there, while the next request by name builds one on the
// new sink.
void init_locked(State& s, const Options& options) {
  for (const auto& [name, lg] : s.loggers) spdlog::drop(name);
  s.loggers.clear();
  if (options.sink) {
    s.sink = options.sink;
  } else {
    // NO_COLOR turns colour off only when it is not empty; without it colour is forced, even when
    // stdout is not a terminal.
    const bool colour = !(options.no_color && !options.no_color->empty());
    s.sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(colour ? spdlog::color_mode::always
                                                                           : spdlog::color_mode::never);
  }
  s.sink->set_formatter(make_formatter());
  apply_filter(options.filter);
  s.initialised = true;
}

// Line breaks inside a message would split one event over two lines.
void append_message(std::string& out, std::string_view message) {
  for (char c : message) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
}

// Texts a reader could not split off the line unquoted.
bool needs_quotes(std::string_view text) {
  if (text.empty()) return true;
  // Unsigned matters: as signed chars, UTF-8 bytes from 0x80 up would be negative and count as <=
  // ' ', quoting all non-ASCII text.
  for (unsigned char c : text) {
    if (c <= ' ' || c == 0x7F || c == '"') return true;
  }
  return false;
}

}  // namespace

std::string FieldValue::render() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          return needs_quotes(v) ? json::debug_quote(v) : v;
        } else if constexpr (std::is_same_v<V, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<V, unsigned __int128>) {
          return json::format_u128(v);
        } else if constexpr (std::is_same_v<V, double>) {
          std::string out = fmt::format("{}", v);
          // Keeps a whole double distinct from an integer: 2.0 formats as "2" and becomes "2.0",
          // while "1e+20", "inf" and "nan" already hold one of these characters and stay as they
          // are.
          if (out.find_first_of(".eEin") == std::string::npos) out += ".0";
          return out;
        } else {
          return fmt::format("{}", v);
        }
      },
      value_);
}

Options options_from_env() {
  Options options;
  options.filter = env_value("SPDLOG_LEVEL");
  options.no_color = env_value("NO_COLOR");
  return options;
}

// One entry without a known level rejects the whole filter. Empty entries are skipped and not
// counted, so "info,," passes and "," fails. An entry splits at its first '=', so "a=b=info" fails
// on the level "b=info".
bool is_valid_filter(std::string_view filter) {
  if (filter.size() > kMaxFilterLength || !utf8::is_valid(filter)) return false;
  std::size_t entries = 0;
  std::size_t start = 0;
  while (start <= filter.size()) {
    const std::size_t comma = filter.find(',', start);
    const std::string_view token =
        trim(filter.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!token.empty()) {
      const std::size_t eq = token.find('=');
      const std::string_view level = eq == std::string_view::npos ? token : trim(token.substr(eq + 1));
      if (!known_level(level)) return false;
      ++entries;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return entries > 0;
}

void init(const Options& options) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  init_locked(s, options);
}

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  // Calls the locked form because this thread already holds the mutex, which is not recursive.
  if (!s.initialised) init_locked(s, options_from_env());
  const std::string name(target);
  if (auto it = s.loggers.find(name); it != s.loggers.end()) return it->second;
  auto lg = std::make_shared<spdlog::logger>(name, s.sink);
  // Registering a name spdlog already knows would throw, so a logger made elsewhere under it is
  // removed first.
  spdlog::drop(name);
  // Registration gives the logger its level from the SPDLOG_LEVEL filter.
  spdlog::initialize_logger(lg);
  // Initialising put spdlog's own formatter on the logger, and so on the shared sink; this
  // restores ours for every target.
  lg->set_formatter(make_formatter());
  s.loggers.emplace(name, lg);
  return lg;
}

std::string format_event(std::string_view message, std::span<const Field> fields) {
  std::string out;
  append_message(out, message);
  for (const Field& f : fields) {
    out += ' ';
    out += f.key;
    out += '=';
    out += f.value.render();
  }
  return out;
}

void event(spdlog::level::level_enum level, std::string_view target, std::string_view message,
           std::span<const Field> fields) {
  const auto lg = logger(target);
  // Checked before formatting, so a disabled event costs the logger lookup but no rendering.
  if (!lg->should_log(level)) return;
  const std::string text = format_event(message, fields);
  // Passed as a string view, the text is logged as it stands; braces in it are not read as format
  // placeholders.
  lg->log(level, spdlog::string_view_t(text.data(), text.size()));
}

}  // namespace vorn::log
