#include "filter_object_codec.hpp"

namespace quorvan::platform::filtering::codec {

void write_object(Writer& w, const Provider& p) {
  w.guid(p.key);
  w.text(p.name);
  w.u32(p.flags);
  w.bytes(p.provider_data);
  w.text(p.service_name);
}
void read_object(Reader& r, Provider& p) {
  p.key = r.guid();
  p.name = r.text();
  p.flags = r.u32();
  p.provider_data = r.bytes();
  p.service_name = r.text();
}
void write_object(Writer& w, const Sublayer& s) {
  w.guid(s.key);
  w.text(s.name);
  w.maybe(s.provider);
  w.u32(s.flags);
  w.bytes(s.provider_data);
  w.u16(s.weight);
}
void read_object(Reader& r, Sublayer& s) {
  s.key = r.guid();
  s.name = r.text();
  s.provider = r.maybe();
  s.flags = r.u32();
  s.provider_data = r.bytes();
  s.weight = r.u16();
}
void write_object(Writer& w, const Callout& c) {
  w.guid(c.key);
  w.text(c.name);
  w.maybe(c.provider);
  w.u16(static_cast<std::uint16_t>(c.applicable_layer));
  w.u32(c.flags);
  w.bytes(c.provider_data);
  w.u32(c.callout_id);
}
void read_object(Reader& r, Callout& c) {
  c.key = r.guid();
  c.name = r.text();
  c.provider = r.maybe();
  c.applicable_layer = static_cast<Layer>(r.u16());
  c.flags = r.u32();
  c.provider_data = r.bytes();
  c.callout_id = r.u32();
}
void write_object(Writer& w, const Filter& f) {
  w.guid(f.key);
  w.text(f.name);
  w.maybe(f.provider);
  w.guid(f.sublayer);
  w.u16(static_cast<std::uint16_t>(f.layer));
  w.u32(f.flags);
  w.bytes(f.provider_data);
  w.u64(f.weight);
  w.u32(static_cast<std::uint32_t>(f.conditions.size()));
  for (const auto& c : f.conditions) {
    w.u8(static_cast<std::uint8_t>(c.field));
    w.u8(static_cast<std::uint8_t>(c.match));
    w.u8(static_cast<std::uint8_t>(c.value.type));
    w.u64(c.value.number);
    w.bytes(c.value.bytes);
  }
  w.u8(static_cast<std::uint8_t>(f.action));
  w.guid(f.callout);
  w.u64(f.raw_context);
  w.u64(f.filter_id);
}
void read_object(Reader& r, Filter& f) {
  f.key = r.guid();
  f.name = r.text();
  f.provider = r.maybe();
  f.sublayer = r.guid();
  f.layer = static_cast<Layer>(r.u16());
  f.flags = r.u32();
  f.provider_data = r.bytes();
  f.weight = r.u64();
  for (std::uint32_t n = r.count(19); n > 0 && r.ok(); --n) {
    Condition c;
    c.field = static_cast<ConditionField>(r.u8());
    c.match = static_cast<Match>(r.u8());
    c.value.type = static_cast<ValueType>(r.u8());
    c.value.number = r.u64();
    c.value.bytes = r.bytes();
    f.conditions.push_back(std::move(c));
  }
  f.action = static_cast<ActionType>(r.u8());
  f.callout = r.guid();
  f.raw_context = r.u64();
  f.filter_id = r.u64();
}

void write_object(Writer& w, const ProviderContext& c) {
  w.guid(c.key);
  w.text(c.name);
  w.maybe(c.provider);
  w.u32(c.flags);
  w.bytes(c.provider_data);
  w.u32(c.type);
  w.bytes(c.data);
  w.u64(c.context_id);
}
void read_object(Reader& r, ProviderContext& c) {
  c.key = r.guid();
  c.name = r.text();
  c.provider = r.maybe();
  c.flags = r.u32();
  c.provider_data = r.bytes();
  c.type = r.u32();
  c.data = r.bytes();
  c.context_id = r.u64();
}

}  // namespace quorvan::platform::filtering::codec
