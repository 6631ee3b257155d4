// The client's reading of an application's Gen2 state. The route service writes one object with
// the tag first and every field; the client accepts the other forms a reader of this enum meets:
// the tag anywhere, the array form, a left-out guard and the guard as a one-key map.

#include <array>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "api_types/pipe/gen2_application_state.hpp"
#include "base/json/tape.hpp"

namespace quorvan::base::json {
namespace {

using api_types::V1Gen2ApplicationState;
using api_types::V1Gen2TcpReadyRestartRequired;
using api_types::V1Gen2UdpGuard;

// The position is the variant number that the code below compares with, 0 for unavailable, so the
// order must not change.
constexpr std::array<std::string_view, 2> kVariants = {"unavailable",
                                                       "tcp_ready_restart_required"};
// The ready state's keys, which of them the client may meet left out, and what it does with a key
// it does not name: as the record's traits say under the client's rules.
using ReadyTraits = RecordTraits<V1Gen2TcpReadyRestartRequired>;
constexpr std::size_t kFieldCount = std::tuple_size_v<decltype(ReadyTraits::fields)>;
// Position in this array is the field number used throughout: by kRequired, by read_field's cases
// and by the order of items in the array form.
constexpr auto kFields = std::apply(
    [](const auto&... f) { return std::array<std::string_view, kFieldCount>{f.key...}; },
    ReadyTraits::fields);
constexpr auto kRequired = std::apply(
    [](const auto&... f) {
      return std::array<bool, kFieldCount>{
          (f.presence_under(ReadRules::client) == Presence::required)...};
    },
    ReadyTraits::fields);
constexpr bool kRefuseUnknown =
    detail::unknown_keys_of<ReadyTraits>(ReadRules::client) == UnknownKeys::refuse;
// The array form may leave off the trailing members that need not be there.
constexpr std::size_t kLeadingRequired = [] {
  // Counting stops at the first field that may be absent. Were only the last of the five optional,
  // the result would be 4, and arrays with four or five fields after the tag would be accepted.
  std::size_t n = 0;
  while (n < kFieldCount && kRequired[n]) ++n;
  return n;
}();
// This catches an added or removed field but not a reordering; read_field's cases must be kept in
// the traits' order by hand.
static_assert(kFieldCount == 5, "read_field names every member of the ready state");
// read_guard_name casts the position to V1Gen2UdpGuard, so the names must stand in the order of
// the enum's values.
constexpr std::array<std::string_view, 2> kGuards = {"unknown_unprotected",
                                                     "guard_present_bounded"};
constexpr std::string_view kArrayExpected =
    "struct variant V1Gen2ApplicationState::TcpReadyRestartRequired with 5 elements";
constexpr std::string_view kUnitExpected = "unit variant V1Gen2ApplicationState::Unavailable";

// The variant a tag names: 0 unavailable, 1 restart required.
ReadStatus read_v1_gen2_application_state_tag(const TapeValue& tag, std::size_t& variant) {
  // On failure variant is not a usable number: after an unknown name it equals kVariants.size().
  // Callers must return before looking at it.
  std::string_view name;
  if (!tag.as_string(name)) return invalid_type(tag.unexpected(), "variant identifier");
  for (variant = 0; variant < kVariants.size(); ++variant) {
    if (kVariants[variant] == name) return {};
  }
  return unknown_variant(name, kVariants.data(), kVariants.size());
}

ReadStatus read_guard_name(std::string_view name, V1Gen2UdpGuard& out) {
  for (std::size_t i = 0; i < kGuards.size(); ++i) {
    if (kGuards[i] == name) {
      out = static_cast<V1Gen2UdpGuard>(i);
      return {};
    }
  }
  return unknown_variant(name, kGuards.data(), kGuards.size());
}

// A name, or a map of one name to null or an empty object.
ReadStatus read_guard(const TapeValue& value, V1Gen2UdpGuard& out) {
  std::string_view name;
  if (value.as_string(name)) return read_guard_name(name, out);
  if (!value.is_object()) return invalid_type(value.unexpected(), "string or map");
  // Exactly one key is required before the first child is taken, so an empty map does not reach
  // member.value(). A map such as {"guard_present_bounded": null} passes.
  if (value.size() != 1) return invalid_value(value.unexpected(), "map with a single key");
  auto member = value.children();
  const TapeValue unit = member.value();
  // The value is judged before the key, so a map with an unknown name and a wrong value reports
  // the value.
  if (!unit.is_null() && !(unit.is_object() && unit.size() == 0)) {
    return invalid_type(unit.unexpected(), "unit variant");
  }
  return read_guard_name(member.key(), out);
}

ReadStatus read_field(std::size_t field, const TapeValue& value,
                      V1Gen2TcpReadyRestartRequired& out) {
  // The default case stands for field 4, the guard. Callers pass only numbers below kFieldCount.
  switch (field) {
    case 0: return Codec<std::uint64_t>::read(value, out.scope);
    case 1: return Codec<std::uint64_t>::read(value, out.policy_generation);
    case 2: return Codec<std::uint64_t>::read(value, out.grant_sequence);
    case 3: return Codec<std::uint32_t>::read(value, out.remaining_ms);
    default: return read_guard(value, out.udp_guard);
  }
}

ReadStatus read_restart_members(const std::vector<std::pair<std::string_view, TapeValue>>& members,
                                V1Gen2TcpReadyRestartRequired& out) {
  // One mark per field serves two purposes: refusing a second occurrence, and finding afterwards
  // which required fields did not appear.
  std::array<bool, kFields.size()> seen{};
  for (const auto& [key, value] : members) {
    std::size_t field = 0;
    while (field < kFields.size() && kFields[field] != key) ++field;
    if (field == kFields.size()) {
      // Whether an unnamed key is an error follows from the record's traits; where it is not, its
      // value is passed over.
      if (kRefuseUnknown) return unknown_field(key, kFields.data(), kFields.size());
      continue;
    }
    if (seen[field]) return duplicate_field(kFields[field]);
    seen[field] = true;
    QUORVAN_JSON_TRY(read_field(field, value, out));
  }
  // A member left out keeps the value-initialised default: the guard's is unknown, unprotected.
  for (std::size_t field = 0; field < kFields.size(); ++field) {
    if (!seen[field] && kRequired[field]) return missing_field(kFields[field]);
  }
  return {};
}

ReadStatus read_restart_items(const std::vector<TapeValue>& items,
                              V1Gen2TcpReadyRestartRequired& out) {
  // The items exclude the tag. Optional fields can be left off only from the end, as position
  // alone tells which field an item is.
  if (items.size() < kLeadingRequired || items.size() > kFieldCount) {
    return invalid_length(items.size(), kArrayExpected);
  }
  for (std::size_t field = 0; field < items.size(); ++field) {
    QUORVAN_JSON_TRY(read_field(field, items[field], out));
  }
  return {};
}

}  // namespace

}  // namespace quorvan::base::json

namespace quorvan::api_types {

using namespace base::json;

ReadStatus read_v1_gen2_application_state(const TapeValue& value, V1Gen2ApplicationState& out) {
  std::size_t variant = 0;
  if (value.is_object()) {
    std::optional<TapeValue> tag;
    // Other members are collected until the whole object has been walked, because the tag may come
    // last and what they mean depends on it.
    std::vector<std::pair<std::string_view, TapeValue>> rest;
    for (auto m = value.children(); !m.done(); m.advance()) {
      if (m.key() == "state") {
        if (tag) return duplicate_field("state");
        tag = m.value();
        // The tag is decoded as soon as it is met, so an unknown state is reported ahead of a
        // second "state" key further on.
        QUORVAN_JSON_TRY(read_v1_gen2_application_state_tag(*tag, variant));
      } else {
        rest.emplace_back(m.key(), m.value());
      }
    }
    if (!tag) return missing_field("state");
    // For unavailable the collected members are dropped unread, so extra keys in the object form
    // cause no error. The array form below is stricter and refuses extra items.
    if (variant == 0) {
      out.value.emplace<0>();
      return {};
    }
    V1Gen2TcpReadyRestartRequired fields;
    // Fields are read into a local and moved over at the end, so a failure here leaves out.value
    // as it was.
    QUORVAN_JSON_TRY(read_restart_members(rest, fields));
    out.value = std::move(fields);
    return {};
  }
  if (!value.is_array()) {
    return invalid_type(value.unexpected(), "internally tagged enum V1Gen2ApplicationState");
  }
  auto items = value.children();
  if (items.done()) return missing_field("state");
  QUORVAN_JSON_TRY(read_v1_gen2_application_state_tag(items.value(), variant));
  items.advance();
  std::vector<TapeValue> rest;
  for (; !items.done(); items.advance()) rest.push_back(items.value());
  if (variant == 0) {
    // The tag is added back to the count: ["unavailable", 1] is reported as length 2.
    if (!rest.empty()) return invalid_length(rest.size() + 1, kUnitExpected);
    out.value.emplace<0>();
    return {};
  }
  V1Gen2TcpReadyRestartRequired fields;
  QUORVAN_JSON_TRY(read_restart_items(rest, fields));
  out.value = std::move(fields);
  return {};
}

base::Result<V1Gen2ApplicationState, ReadError> read_v1_gen2_application_state(
    std::string_view text) {
  TextReader reader(text, nullptr);
  reader.set_rules(ReadRules::client);
  V1Gen2ApplicationState out;
  ReadStatus st;
  // Looking at the first character gives empty input and plain values their own errors before a
  // tape is built; only "{" and "[" go on to be buffered.
  auto peeked = reader.parse_whitespace();
  if (!peeked) {
    st = reader.peek_error(ErrorCode::eof_while_parsing_value);
  } else if (*peeked != '{' && *peeked != '[') {
    st = reader.peek_invalid_type("internally tagged enum V1Gen2ApplicationState");
  } else {
    Tape whole;
    st = read_tape(reader, whole);
    // The tape lives only within this block. That is enough, because the result holds numbers and
    // an enum, not views into the tape.
    if (st) st = reader.fixed(read_v1_gen2_application_state(whole.root(), out));
  }
  // Run only after a successful read, so an earlier error is not replaced by one from finish().
  if (st) st = reader.finish();
  if (!st) return base::fail(std::move(st.error()));
  return out;
}

}  // namespace quorvan::api_types
