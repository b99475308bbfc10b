/*
 * Maps the record to and from JSON through one table, kFields, that pairs each key with a pointer
 * to its member. The reader, the file writer and the value form choose the JSON form by the type
 * of that pointer, so a new field needs a member, a row and a higher count, and a new type also a
 * branch in each of the three. Loading checks the bytes for UTF-8 before parsing them. Saving
 * builds the whole text before the file is written, so a record that cannot be serialized leaves
 * the old file as it was.
 */
#include "settings/saved_settings.hpp"

#include <sys/stat.h>

#include <array>
#include <limits>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/fs/atomic_file.hpp"
#include "platform/json/writer.hpp"
#include "platform/utf8.hpp"

namespace vorn::settings {

namespace {

namespace fs = std::filesystem;
using json::Category;
using json::Reader;

using TextField = std::optional<std::string> SavedSettings::*;
using BoolField = std::optional<bool> SavedSettings::*;
using U64Field = std::optional<std::uint64_t> SavedSettings::*;
using U32Field = std::optional<std::uint32_t> SavedSettings::*;
using U128Field = std::optional<json::u128> SavedSettings::*;
using ListField = std::optional<std::vector<std::string>> SavedSettings::*;
using Member = std::variant<TextField, BoolField, U64Field, U32Field, U128Field, ListField>;

// One row of the table. The pointer types are all distinct, so the variant alone tells how the
// member is read and written.
struct FieldDef {
  std::string_view key;
  Member member;
  // The form named in an "invalid type" or "invalid value" fault of a number.
  std::string_view number_form = {};
  // Its value must never show in an error text.
  bool secret = false;
};

using S = SavedSettings;
// Rows stand in the order of the file's keys. A row too many does not compile, but a missing one
// would leave an entry with an empty key and a null member pointer, so kSavedSettingsFieldCount
// must match the rows.
const std::array<FieldDef, kSavedSettingsFieldCount> kFields{{
    {"bind", &S::bind},
    {"allow_non_local_bind", &S::allow_non_local_bind},
    {"agent_id", &S::agent_id},
    {"tick_interval_ms", &S::tick_interval_ms, "u64"},
    {"base_model_path", &S::base_model_path},
    {"lora_adapter_path", &S::lora_adapter_path},
    {"chat_lora_path", &S::chat_lora_path},
    {"game_lora_path", &S::game_lora_path},
    {"default_mode", &S::default_mode},
    {"chain_backend", &S::chain_backend},
    {"runtime_mode", &S::runtime_mode},
    {"chain_spec_path", &S::chain_spec_path},
    {"chain_spec_url", &S::chain_spec_url},
    {"bootnodes", &S::bootnodes},
    {"ws_url", &S::ws_url},
    {"signer_uri", &S::signer_uri, {}, true},
    {"eth_private_key", &S::eth_private_key, {}, true},
    {"context_radius", &S::context_radius, "u32"},
    {"spawn_x", &S::spawn_x, "u32"},
    {"spawn_y", &S::spawn_y, "u32"},
    {"spawn_radius", &S::spawn_radius, "u32"},
    {"min_gas_wei", &S::min_gas_wei},
    {"qq_app_id", &S::qq_app_id},
    {"qq_app_secret", &S::qq_app_secret, {}, true},
    {"qq_allowed_users", &S::qq_allowed_users},
    {"qq_allowed_groups", &S::qq_allowed_groups},
    {"qq_admin_users", &S::qq_admin_users},
    {"qq_chat_system_prompt", &S::qq_chat_system_prompt},
    {"personality", &S::personality},
    {"memory_window", &S::memory_window, "usize"},
    {"memory_chain_id", &S::memory_chain_id},
    {"memory_owner_key", &S::memory_owner_key, {}, true},
    {"memory_dir", &S::memory_dir},
}};

// The same order as kFields, because the index read_record hands back is used on both. Every key
// is optional, so one that is missing leaves its member none.
const std::array<json::Field, kSavedSettingsFieldCount> kRecordFields = [] {
  std::array<json::Field, kSavedSettingsFieldCount> out{};
  for (std::size_t i = 0; i < kFields.size(); ++i) out[i] = {kFields[i].key, json::Presence::Optional};
  return out;
}();

const json::RecordSpec kSpec{"struct SavedSettings", kRecordFields};

// A secret field holds a text, so only a number found in its place could be
// quoted by an "invalid type" fault; the fault keeps its kind and drops the value.
void redact_value(json::Error& e) {
  if (e.category != Category::Data) return;
  // The cut runs from the space before the first backquote to the second backquote: "integer `7`,
  // expected" becomes "integer, expected". A text without such a pair stays as it is.
  const auto open = e.text.find(" `");
  if (open == std::string::npos) return;
  const auto close = e.text.find('`', open + 2);
  if (close == std::string::npos) return;
  e.text.erase(open, close + 1 - open);
}

template <class T>
json::Result<void> store(std::optional<T>& slot, json::Result<T> got) {
  if (!got) return std::unexpected(std::move(got.error()));
  slot = std::move(*got);
  return {};
}

json::Result<void> read_field(Reader& r, SavedSettings& out, const FieldDef& def) {
  // Null is tried before the typed read, since it is accepted for each type and means an absent
  // field.
  auto is_null = r.take_null();
  if (!is_null) return std::unexpected(std::move(is_null.error()));
  json::Result<void> got;
  if (*is_null) {
    std::visit([&](auto member) { (out.*member).reset(); }, def.member);
    return {};
  }
  std::visit(
      [&](auto member) {
        using M = decltype(member);
        auto& slot = out.*member;
        if constexpr (std::is_same_v<M, TextField>) {
          got = store(slot, r.read_string());
        } else if constexpr (std::is_same_v<M, BoolField>) {
          got = store(slot, r.read_bool());
        } else if constexpr (std::is_same_v<M, U64Field>) {
          got = store(slot, r.read_unsigned(std::numeric_limits<std::uint64_t>::max(), def.number_form));
        } else if constexpr (std::is_same_v<M, U32Field>) {
          // The reader's result is wider than the slot, so it cannot go through store. The limit
          // of 4294967295 handed to the reader is what keeps the cast from losing bits. On success
          // got keeps its initial state, which is success.
          auto v = r.read_unsigned(std::numeric_limits<std::uint32_t>::max(), def.number_form);
          if (v) {
            slot = static_cast<std::uint32_t>(*v);
          } else {
            got = std::unexpected(std::move(v.error()));
          }
        } else if constexpr (std::is_same_v<M, U128Field>) {
          got = store(slot, r.read_u128());
        } else {
          got = store(slot, r.read_string_list());
        }
      },
      def.member);
  // Done here, before the error leaves, so the messages built further up do not carry the value.
  if (!got && def.secret) redact_value(got.error());
  return got;
}

// Does not look past the document; only read_saved_settings then asks for the end of the text. On
// a fault the half-filled record is dropped.
json::Result<SavedSettings> read_document(Reader& r) {
  SavedSettings out;
  auto got = json::read_record(r, kSpec, [&](std::size_t i) { return read_field(r, out, kFields[i]); });
  if (!got) return std::unexpected(std::move(got.error()));
  return out;
}

void append_pretty_list(std::string& out, const std::vector<std::string>& items) {
  // An empty list must not turn into null, which would read back as absent.
  if (items.empty()) {
    out += "[]";
    return;
  }
  out += "[\n";
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Four spaces, because the list sits in an object whose keys are indented by two; the comma is
    // left out after the last item.
    out += "    ";
    json::append_string(out, items[i]);
    if (i + 1 < items.size()) out.push_back(',');
    out.push_back('\n');
  }
  out += "  ]";
}

}  // namespace

json::Result<SavedSettings> read_saved_settings(std::string_view text) {
  Reader r(text, json::ReaderOptions{.floats_by_value = true});
  auto out = read_document(r);
  if (!out) return out;
  if (auto end = r.end(); !end) return std::unexpected(std::move(end.error()));
  return out;
}

json::Result<SavedSettings> read_saved_settings_body(std::string_view text) {
  Reader r(text);
  return read_document(r);
}

std::expected<SavedSettings, std::string> load_saved_settings(const fs::path& path) {
  struct stat st {};
  // A first start has no file yet, so this is not a fault. A file that is there but cannot be read
  // is one, and is reported below.
  if (::stat(path.c_str(), &st) != 0) return SavedSettings{};

  auto bytes = files::read_whole_file(path);
  if (!bytes) return std::unexpected("read settings failed: " + bytes.error().message());
  // Gone since the look: as if it had never been there.
  if (!*bytes) return SavedSettings{};
  // The outer layer holds a read error, the inner one the missing file, hence two dereferences.
  // The text is only borrowed, so bytes must live until parsing is over.
  const std::string& text = **bytes;
  if (!utf8::is_valid(text)) {
    return std::unexpected(std::string("read settings failed: stream did not contain valid UTF-8"));
  }
  auto settings = read_saved_settings(text);
  if (!settings) return std::unexpected("parse settings json failed: " + settings.error().message());
  return std::move(*settings);
}

std::expected<std::string, std::string> write_settings_pretty(const SavedSettings& settings) {
  std::string out = "{";
  bool first = true;
  for (const FieldDef& def : kFields) {
    out += first ? "\n  " : ",\n  ";
    first = false;
    json::append_string(out, def.key);
    out += ": ";
    // The lambda cannot return from the function, so it leaves a mark here; the text built so far
    // is thrown away with the error.
    bool bad = false;
    std::visit(
        [&](auto member) {
          using M = decltype(member);
          const auto& slot = settings.*member;
          if (!slot) {
            out += "null";
            return;
          }
          if constexpr (std::is_same_v<M, TextField>) {
            if (!utf8::is_valid(*slot)) bad = true;
            json::append_string(out, *slot);
          } else if constexpr (std::is_same_v<M, BoolField>) {
            out += *slot ? "true" : "false";
          } else if constexpr (std::is_same_v<M, U64Field> || std::is_same_v<M, U32Field>) {
            json::append_u64(out, *slot);
          } else if constexpr (std::is_same_v<M, U128Field>) {
            out += json::format_u128(*slot);
          } else {
            for (const auto& item : *slot) {
              if (!utf8::is_valid(item)) bad = true;
            }
            append_pretty_list(out, *slot);
          }
        },
        def.member);
    // Names the key and not the value, which may be a secret.
    if (bad) return std::unexpected(std::string("`").append(def.key).append("` is not valid UTF-8"));
  }
  out += "\n}";
  return out;
}

std::expected<void, std::string> save_settings_file(const fs::path& path, const SavedSettings& settings) {
  if (auto dirs = files::create_parent_dirs(path); !dirs) {
    return std::unexpected("create settings dir failed: " + dirs.error().message());
  }

  auto text = write_settings_pretty(settings);
  if (!text) return std::unexpected("serialize settings failed: " + text.error());

  auto written = files::write_file_atomic(path, *text, S_IRUSR | S_IWUSR);
  if (!written) {
    using Step = files::WriteFailure::Step;
    // Each step needs its own case: one without would leave the switch and reach the successful
    // return below.
    switch (written.error().step) {
      case Step::Write: return std::unexpected("write settings failed: " + written.error().message());
      case Step::Sync: return std::unexpected("sync settings failed: " + written.error().message());
      // Whatever keeps the rename from replacing the path (a folder in its
      // place, no right to the folder) is what would have kept it from opening.
      case Step::Open:
      case Step::Rename: return std::unexpected("open settings failed: " + written.error().message());
    }
  }
  return {};
}

// The secret mark plays no part here; it governs error texts only, so all fields come out with
// their values.
json::Value settings_to_value(const SavedSettings& settings) {
  json::Value out = json::object();
  for (const FieldDef& def : kFields) {
    json::Value v;
    std::visit(
        [&](auto member) {
          using M = decltype(member);
          const auto& slot = settings.*member;
          if (!slot) return;
          if constexpr (std::is_same_v<M, TextField> || std::is_same_v<M, BoolField>) {
            v = json::Value(*slot);
          } else if constexpr (std::is_same_v<M, U64Field>) {
            // uint64_t may be unsigned long, a type of its own even at the same width, so the cast
            // names the type wanted.
            v = json::Value(static_cast<unsigned long long>(*slot));
          } else if constexpr (std::is_same_v<M, U32Field>) {
            v = json::Value(static_cast<unsigned>(*slot));
          } else if constexpr (std::is_same_v<M, U128Field>) {
            v = json::Value::from_u128(*slot);
          } else {
            v = json::strings_to_json_array(*slot);
          }
        },
        def.member);
    out.set(std::string(def.key), std::move(v));
  }
  return out;
}

}  // namespace vorn::settings
