/*
 * Turns the raw storage value of System.Events into a list of pallet events. decode_block_events
 * takes the record type from the metadata, reads the count and walks the records in order, and
 * each decoded record is unpacked to its pallet, variant, fields and transaction index. The
 * records sit back to back, so one reader runs through them and the first failure ends the walk,
 * with the events before it kept.
 */
#include "chain/events.hpp"

#include "platform/metadata/codec.hpp"
#include "platform/metadata/storage.hpp"

namespace vorn::chain {

namespace {

scale::Result<metadata::TypeId> event_record_type(const metadata::Metadata& m) {
  auto entry = metadata::find_storage_entry(m, "System", "Events");
  if (!entry) return std::unexpected(entry.error());
  const metadata::Type* t = m.types.get((*entry)->value);
  if (t == nullptr || t->def.kind != metadata::TypeDef::Kind::Sequence) {
    return fail("System.Events is not a sequence");
  }
  return t->def.element;
}

// The pallet's event inside an event record: the record's "event" field (or
// its second field) is the runtime's event enum, whose variant names the
// pallet and whose one field is the pallet's own event enum.
std::optional<BlockEvent> unpack(scale::Value record) {
  const scale::Value* outer = record.field_or_at("event", 1);
  if (outer == nullptr || outer->kind() != scale::Value::Kind::Variant) return std::nullopt;
  const scale::Variant& pallet = outer->as_variant();
  if (pallet.fields.values.size() != 1 || pallet.fields.values[0].kind() != scale::Value::Kind::Variant) {
    return std::nullopt;
  }
  const scale::Variant& inner = pallet.fields.values[0].as_variant();
  BlockEvent event{pallet.name, inner.name, inner.fields.values, inner.fields.names, std::nullopt};
  // ApplyExtrinsic carries the transaction's index as its first field. Another phase, or an index
  // over 32 bits, leaves extrinsic_index empty, and the event is still returned.
  const scale::Value* phase = record.field_or_at("phase", 0);
  if (phase != nullptr && phase->kind() == scale::Value::Kind::Variant && phase->as_variant().name == "ApplyExtrinsic") {
    const scale::Value* index = phase->at(0);
    if (index != nullptr && index->kind() == scale::Value::Kind::UInt && index->as_uint() <= UINT32_MAX) {
      event.extrinsic_index = static_cast<std::uint32_t>(index->as_uint());
    }
  }
  return event;
}

}  // namespace

// A matching name wins over the position. With names {who, amount}, asking for ("value", 1)
// matches no name and gives amount; a position past the end gives null. The pointer is into
// `fields`, so it must not outlive them.
const scale::Value* BlockEvent::field_or_at(std::string_view name, std::size_t i) const {
  for (std::size_t k = 0; k < field_names.size() && k < fields.size(); ++k) {
    if (field_names[k] == name) return &fields[k];
  }
  return i < fields.size() ? &fields[i] : nullptr;
}

const scale::Bytes& system_events_key() {
  static const scale::Bytes key = metadata::storage_prefix("System", "Events");
  return key;
}

BlockEvents decode_block_events(const metadata::Metadata& m, metadata::ByteView value) {
  BlockEvents out;
  if (value.empty()) return out;
  auto record_type = event_record_type(m);
  if (!record_type) {
    out.failure = record_type.error();
    return out;
  }
  scale::Reader r(value);
  auto count = r.compact_u64();
  if (!count) {
    out.failure = count.error().context("decode event count");
    return out;
  }
  out.announced = static_cast<std::size_t>(*count);
  // Each record takes at least one byte, so the bytes left bound the count.
  out.events.reserve(std::min<std::uint64_t>(*count, r.remaining()));
  // With 5 records announced and the third undecodable, events holds two, failure names event 2
  // (counted from zero) and announced stays 5.
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto record = metadata::decode_value(m.types, *record_type, r);
    if (!record) {
      out.failure = record.error().context("decode event " + std::to_string(i));
      return out;
    }
    auto event = unpack(std::move(*record));
    if (!event) {
      out.failure = Error("decode event " + std::to_string(i) + ": not a pallet event");
      return out;
    }
    out.events.push_back(std::move(*event));
  }
  return out;
}

}  // namespace vorn::chain
