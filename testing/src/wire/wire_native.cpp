/*
 * Feeds one binary record to a reader of the service or the driver side and reports whether it was
 * accepted or with what error text. decode_native picks the tables by side, finds the row for the
 * tag and calls its function pointer, parsing the JSON context first when the row is a Format.
 * Small adapter templates give readers of differing signatures one shape, and the outcome
 * overloads turn their results into a BinaryOutcome. The tables are constant and nothing is kept
 * between calls, and known_native_formats lists the same rows that the lookup searches.
 */
#include "testing/wire/wire_native.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <tuple>

#include "base/hex.hpp"
#include "base/json/record.hpp"
#include "driver/admission_records.hpp"
#include "driver/endpoint_records.hpp"
#include "driver/native_records.hpp"
#include "driver/udp_records.hpp"
#include "v1_gen2_control/admission_requests.hpp"
#include "v1_gen2_control/native_requests.hpp"

namespace quorvan::testing {

// Values a reply is checked against that do not come from the reply itself. The identifiers are
// optional so that an adapter needing one can refuse when it is absent, while the other adapters
// ignore it.
struct NativeContext {
  std::uint64_t request_id = 0;
  std::optional<std::string> nonce;
  std::optional<std::string> challenge;
  std::optional<std::string> session;
  // The identities an admission answer carries, and the cursor its request named.
  std::optional<std::string> driver;
  std::optional<std::string> service;
  std::uint64_t cursor = 0;
};

}  // namespace quorvan::testing

namespace quorvan::base::json {

// This specialization has to be declared before read_context instantiates read_json for the type.
template <>
struct RecordTraits<testing::NativeContext> {
  using T = testing::NativeContext;
  static constexpr std::string_view name = "NativeContext";
  static constexpr RecordShape shape = RecordShape::named;
  // A misspelt key fails the whole context instead of silently leaving the intended field at its
  // default.
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields = std::tuple{
      defaulted("request_id", &T::request_id), defaulted("nonce", &T::nonce),
      defaulted("challenge", &T::challenge), defaulted("session", &T::session),
      defaulted("driver", &T::driver), defaulted("service", &T::service),
      defaulted("cursor", &T::cursor)};
};

}  // namespace quorvan::base::json

namespace quorvan::testing {
namespace {

namespace gc = v1_gen2_control;
using driver::ByteView;

// Both helpers set the first flag, which keeps a refused record apart from the empty outcome
// decode_native returns for a tag it cannot find.
BinaryOutcome refused(std::string text) { return {true, false, std::move(text)}; }
BinaryOutcome accepted() { return {true, true, {}}; }

// The overload is chosen by the reader's error type: the default error carries its text in
// message, gc::IoError in text. A reader with a third error type needs another overload before it
// can go in a table.
template <class T>
BinaryOutcome outcome(const base::Result<T>& decoded) {
  return decoded ? accepted() : refused(decoded.error().message);
}
template <class T>
BinaryOutcome outcome(const base::Result<T, gc::IoError>& checked) {
  return checked ? accepted() : refused(checked.error().text);
}

base::Result<NativeContext> read_context(std::string_view context) {
  // An empty string is not a JSON document, so it is read as an empty object: request_id and
  // cursor stay 0 and the identifiers stay unset.
  if (context.empty()) context = "{}";
  auto read = base::json::read_json<NativeContext>(context);
  // The prefix tells a bad context from a bad record, since both reach the caller as a refusal.
  if (!read) return base::fail("context: " + read.error().text());
  return std::move(read).value();
}

// A 16-byte identifier of the context, as hex.
base::Result<driver::Id16> id16(const std::optional<std::string>& hex, std::string_view name) {
  const std::string what = "context: " + std::string(name) + " must be 16 bytes of hex";
  if (!hex) return base::fail(what);
  auto bytes = base::hex_decode(*hex);
  // The size is checked before the copy because out holds exactly 16 bytes: 32 hex digits pass,
  // while 30 digits decode to 15 bytes and are refused. Absent, malformed and wrongly sized values
  // share one text.
  if (!bytes || bytes->size() != 16) return base::fail(what);
  driver::Id16 out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

using Decode = BinaryOutcome (*)(ByteView, const NativeContext&);

template <class Record>
BinaryOutcome service_reply(ByteView bytes, const NativeContext& c) {
  return outcome(gc::check_native_reply<Record>(bytes, c.request_id));
}
// Echoed selects the context field whose 16 bytes go to the check along with the request id. The
// error text calls a field other than challenge "session", so an instantiation over a third field
// needs its own name here.
template <class Record, std::optional<std::string> NativeContext::*Echoed>
BinaryOutcome service_echoing_reply(ByteView bytes, const NativeContext& c) {
  auto echoed = id16(c.*Echoed, Echoed == &NativeContext::challenge ? "challenge" : "session");
  if (!echoed) return refused(echoed.error().message);
  return outcome(gc::check_native_reply<Record>(bytes, c.request_id, *echoed));
}
// Unlike the other replies, this one is checked with the context's nonce and not with its request
// id.
BinaryOutcome service_epn1(ByteView bytes, const NativeContext& c) {
  auto nonce = id16(c.nonce, "nonce");
  if (!nonce) return refused(nonce.error().message);
  return outcome(gc::check_epn1_reply(bytes, *nonce));
}

// The refusal list from the context's cursor, for the context's request and driver.
BinaryOutcome service_refusal_list(ByteView bytes, const NativeContext& c) {
  auto driver = id16(c.driver, "driver");
  if (!driver) return refused(driver.error().message);
  return outcome(gc::read_refusal_list(bytes, c.request_id, c.cursor, *driver));
}
// The end of the retirement walk, for the context's request and both identities.
BinaryOutcome service_retirement_end(ByteView bytes, const NativeContext& c) {
  // The size test comes first so that begin() + 4 stays inside the bytes. With the tag tested
  // before the identities, a record with another tag is refused for its tag even when the context
  // names no driver or service.
  if (bytes.size() < 4 || !std::equal(bytes.begin(), bytes.begin() + 4, "GAE1")) {
    return refused("retirement answer tag");
  }
  auto driver = id16(c.driver, "driver");
  if (!driver) return refused(driver.error().message);
  auto service = id16(c.service, "service");
  if (!service) return refused(service.error().message);
  return outcome(
      gc::read_retirement_answer(bytes, c.request_id, c.cursor, {}, {*driver, *service}));
}

// Reader is a template argument, so each instantiation is a plain function that fits Decode. The
// context is ignored, though decode_native has already parsed it.
template <auto Reader>
BinaryOutcome driver_request(ByteView bytes, const NativeContext&) {
  return outcome(Reader(bytes));
}
// For readers that serve several record kinds: the table row fixes the kind, and the reader
// receives it ahead of the bytes.
template <auto Reader, auto Kind>
BinaryOutcome driver_kind_request(ByteView bytes, const NativeContext&) {
  return outcome(Reader(Kind, bytes));
}

// The recovery records share one reader; the tag names which one is meant.
template <char Last, char Kind>
BinaryOutcome driver_recovery(ByteView bytes, const NativeContext&) {
  // With Last '2' and Kind 'Q' only bytes starting EFQ2 go on to the reader; an EFQ1 record under
  // that row is refused here, although the shared reader is the same.
  if (bytes.size() < 4 || bytes[0] != 'E' || bytes[1] != 'F' || bytes[2] != Kind ||
      bytes[3] != Last) {
    return refused("recovery record tag");
  }
  return outcome(driver::decode_recovery(bytes));
}

// The UDP module's records share their readers across the variants of a magic; the tag names
// which variant is meant.
bool leads_with(ByteView bytes, std::string_view tag) {
  // Input shorter than the tag gives false before a byte is compared.
  return bytes.size() >= tag.size() && std::equal(tag.begin(), tag.end(), bytes.begin());
}
template <auto Reader>
BinaryOutcome udp_record(std::string_view tag, ByteView bytes) {
  if (!leads_with(bytes, tag)) return refused("UDP record tag");
  return outcome(Reader(bytes));
}
// This wrapper and the next fix the flag of parse_udp_record, because udp_record calls its reader
// with the bytes alone. The service table uses the false form, the driver table the true one.
base::Result<driver::UdpRecord> read_udp_datagram(ByteView bytes) {
  return driver::parse_udp_record(bytes, false);
}
base::Result<driver::UdpRecord> read_udp_injection(ByteView bytes) {
  return driver::parse_udp_record(bytes, true);
}

struct Format {
  std::string_view tag;
  Decode decode;
};
// A UDP record is read by its magic's reader once it leads with the tag's variant.
struct UdpFormat {
  std::string_view tag;
  // Takes the row's own tag where Decode takes a context, so one instantiation can serve EUD1,
  // EUD2 and EUD3.
  BinaryOutcome (*decode)(std::string_view, ByteView);
};

using driver::ChallengeKind;
using driver::LeaseRecordKind;
using driver::ScopeRecordKind;

// The tag is the lookup key and is not compared with the bytes by most adapters, so a name such as
// "capability" works too. The array size is deduced, and a new row needs no count changed.
const std::array kServiceFormats = {
    Format{"EPN1", service_epn1},
    Format{"EAK1", service_reply<driver::Eak1>},
    Format{"ERA1", service_reply<driver::Era1>},
    Format{"EBR1", service_echoing_reply<driver::Ebr1, &NativeContext::challenge>},
    Format{"PBR1", service_echoing_reply<driver::Pbr1, &NativeContext::challenge>},
    Format{"EKB1", service_echoing_reply<driver::Ekb1, &NativeContext::challenge>},
    Format{"EQR2", service_echoing_reply<driver::Eqr2, &NativeContext::session>},
    Format{"EPB1", driver_request<&driver::validate_epb>},
    Format{"EPC1", driver_request<&driver::validate_candidate>},
    Format{"EFR2", driver_request<&driver::decode_efr2>},
    Format{"capability", driver_request<&driver::decode_capability>},
    Format{"GAS1", driver_request<&driver::decode_unload_status>},
    Format{"GAR1", service_refusal_list},
    Format{"GAE1", service_retirement_end},
};
const std::array kServiceUdpFormats = {
    UdpFormat{"EUA1", udp_record<&driver::parse_udp_answer>},
    UdpFormat{"EUD1", udp_record<&read_udp_datagram>},
    UdpFormat{"EUD2", udp_record<&read_udp_datagram>},
    UdpFormat{"EUD3", udp_record<&read_udp_datagram>},
};

// EPB1 and EPC1 stand in both sides' tables with the same readers; a tag is looked up only on the
// side the caller named.
const std::array kDriverFormats = {
    Format{"EPH1", driver_request<&driver::decode_eph1>},
    Format{"ESB1", driver_request<&driver::decode_esb1>},
    Format{"ELS1", driver_request<&driver::decode_els1>},
    Format{"EPW1", driver_request<&driver::decode_epw1>},
    Format{"EPP1", driver_request<&driver::decode_epp1>},
    Format{"EGR1", driver_request<&driver::decode_egr1>},
    Format{"ERV1", driver_kind_request<&driver::decode_scope_record, ScopeRecordKind::revoke>},
    Format{"EGS1", driver_kind_request<&driver::decode_scope_record, ScopeRecordKind::status>},
    Format{"ERN1", driver_kind_request<&driver::decode_lease_record, LeaseRecordKind::renewal>},
    Format{"EQL1", driver_kind_request<&driver::decode_lease_record, LeaseRecordKind::query>},
    Format{"EGF1", driver_kind_request<&driver::decode_lease_record, LeaseRecordKind::refresh>},
    Format{"ERQ1", driver_request<&driver::decode_erq1>},
    Format{"EBQ1", driver_kind_request<&driver::decode_challenge, ChallengeKind::binding_epoch>},
    Format{"PBQ1", driver_kind_request<&driver::decode_challenge, ChallengeKind::binding_proof>},
    Format{"KBQ1", driver_kind_request<&driver::decode_challenge, ChallengeKind::boot>},
    Format{"EPT1", driver_request<&driver::decode_ept1>},
    Format{"EQT2", driver_request<&driver::decode_eqt2>},
    Format{"EFS1", driver_recovery<'1', 'S'>},
    Format{"EFS2", driver_recovery<'2', 'S'>},
    Format{"EFQ1", driver_recovery<'1', 'Q'>},
    Format{"EFQ2", driver_recovery<'2', 'Q'>},
    Format{"GAI1", driver_request<&driver::decode_admission_header>},
    Format{"EPB1", driver_request<&driver::validate_epb>},
    Format{"EPC1", driver_request<&driver::validate_candidate>},
};
const std::array kDriverUdpFormats = {
    UdpFormat{"EUR1", udp_record<&driver::parse_udp_read>},
    UdpFormat{"EUI1", udp_record<&read_udp_injection>},
    UdpFormat{"EUI2", udp_record<&read_udp_injection>},
    UdpFormat{"EUI3", udp_record<&read_udp_injection>},
    UdpFormat{"EUS1", udp_record<&driver::parse_udp_select>},
    UdpFormat{"EUS2", udp_record<&driver::parse_udp_select>},
    UdpFormat{"EUS3", udp_record<&driver::parse_udp_select>},
};

// Gives the first row with the tag, or null. The pointer stays valid because the tables have
// static storage.
template <class F, std::size_t N>
const F* find(const std::array<F, N>& formats, std::string_view tag) {
  auto found = std::find_if(formats.begin(), formats.end(),
                            [&](const F& f) { return f.tag == tag; });
  return found == formats.end() ? nullptr : &*found;
}

}  // namespace

BinaryOutcome decode_native(NativeReader reader, std::string_view tag,
                            const std::vector<std::uint8_t>& bytes, std::string_view context) {
  // The Format table is searched before the UDP one, so a tag present in both would resolve to its
  // Format row.
  const Format* format = reader == NativeReader::service ? find(kServiceFormats, tag)
                                                         : find(kDriverFormats, tag);
  if (format == nullptr) {
    const UdpFormat* udp = reader == NativeReader::service ? find(kServiceUdpFormats, tag)
                                                           : find(kDriverUdpFormats, tag);
    if (udp == nullptr) return {};
    // UDP rows return before the context is read, so even a malformed context has no effect on
    // them.
    return udp->decode(udp->tag, bytes);
  }
  auto c = read_context(context);
  if (!c) return refused(c.error().message);
  return format->decode(bytes, *c);
}

// The views point at string literals in the tables and outlive the returned vector.
std::vector<std::string_view> known_native_formats(NativeReader reader) {
  std::vector<std::string_view> out;
  if (reader == NativeReader::service) {
    for (const auto& f : kServiceFormats) out.push_back(f.tag);
    for (const auto& f : kServiceUdpFormats) out.push_back(f.tag);
  } else {
    for (const auto& f : kDriverFormats) out.push_back(f.tag);
    for (const auto& f : kDriverUdpFormats) out.push_back(f.tag);
  }
  return out;
}

}  // namespace quorvan::testing
