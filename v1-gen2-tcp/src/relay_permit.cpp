/*
 * Parses a relay permit from its fixed byte layout, checks its signature, validity window and TLS
 * identities, and ties a receipt to it. A permit first goes through check_relay_permit_shape,
 * which extracts the fields without looking at the signature, and must then pass
 * check_relay_permit before its content can be relied on. Refusals come back as failed results;
 * only expect_validated_epb ends the process.
 */
#include "v1_gen2_tcp/relay_permit.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>

#include "base/big_endian.hpp"
#include "platform/security/crypto.hpp"

namespace quorvan::v1_gen2_tcp {

namespace {

constexpr std::string_view kContextText = "quorvan gen2 tcp relay permit 1";
// The text fills 31 of the 32 context bytes, and the last stays zero. That zero is part of the
// signed input, so changing the text or its padding makes existing signatures fail.
static_assert(kContextText.size() == 31);

constexpr auto make_context() {
  std::array<std::uint8_t, 32> context{};
  for (std::size_t i = 0; i < kContextText.size(); ++i) {
    context[i] = static_cast<std::uint8_t>(kContextText[i]);
  }
  return context;
}
constexpr std::array<std::uint8_t, 32> kContext = make_context();

template <std::size_t N>
std::array<std::uint8_t, N> take(std::span<const std::uint8_t> bytes, std::size_t at) {
  std::array<std::uint8_t, N> out{};
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), N, out.begin());
  return out;
}
bool all_zero(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}
bool equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // The four-iterator form also compares lengths, so spans of different size are unequal rather
  // than read past the end.
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// Shared by check_relay_permit and permit_remaining, so both judge a permit by the same tolerance.
// Success carries the time left; a refusal carries the classifier's reason in its text.
base::Result<std::chrono::milliseconds> judge_window(
    std::uint64_t issued, std::uint64_t expires,
    const v1_data_plane::TicketClockEstimate& estimate) {
  auto verdict =
      v1_data_plane::classify_validity_window(issued, expires, estimate, permit_tolerance_ms(estimate));
  if (auto* valid = std::get_if<v1_data_plane::ValidWindow>(&verdict)) return valid->remaining;
  return base::fail("EPB expired/future (" + std::get<v1_data_plane::ValidityRefusal>(verdict).text() +
                    ")");
}

}  // namespace

std::span<const std::uint8_t, 32> permit_context() { return kContext; }

std::uint64_t permit_tolerance_ms(const v1_data_plane::TicketClockEstimate& estimate) {
  // Two seconds of tolerance apply only when the estimate refers to the control plane's clock; any
  // other reference gets none.
  return estimate.reference == v1_data_plane::ClockReference::control_plane ? 2000 : 0;
}

// Success means well formed, not authentic: the signature bytes are copied but not verified here.
base::Result<RelayPermit> check_relay_permit_shape(std::span<const std::uint8_t> bytes) {
  // The exact length is settled first, because the fixed offsets below are read without further
  // bounds checks.
  if (bytes.size() != kRelayPermitBytes) return base::fail("EPB permit length");
  auto endpoint = driver::validate_epb(bytes.first(driver::kEpb1Bytes));
  if (!endpoint) return base::fail("EPB ticket");
  if (endpoint->authority != 2) return base::fail("candidate cannot forward");

  RelayPermit permit;
  // The raw bytes are kept beside the parsed fields because the signature is later verified over
  // them. Changing a parsed field afterwards would go unnoticed by that check.
  std::copy(bytes.begin(), bytes.end(), permit.bytes.begin());
  permit.endpoint = *endpoint;
  permit.service_certificate = take<32>(bytes, 448);
  permit.exit_certificate = take<32>(bytes, 480);
  permit.exit_incarnation = take<16>(bytes, 512);
  if (all_zero(permit.service_certificate) || all_zero(permit.exit_certificate) ||
      all_zero(permit.exit_incarnation)) {
    return base::fail("EPB TLS identity");
  }
  permit.issued_unix_ms = base::load_be<std::uint64_t>(bytes.data() + 528);
  permit.expires_unix_ms = base::load_be<std::uint64_t>(bytes.data() + 536);
  // Testing the order first keeps the unsigned subtraction from wrapping. Issued 1000 and expires
  // 1000 is an empty window and is refused.
  if (permit.expires_unix_ms <= permit.issued_unix_ms ||
      permit.expires_unix_ms - permit.issued_unix_ms > kPermitLongestWindowMs) {
    return base::fail("EPB lease/sequence");
  }
  permit.sequence = base::load_be<std::uint64_t>(bytes.data() + 544);
  if (permit.sequence == 0) return base::fail("EPB lease/sequence");

  const auto address = take<16>(bytes, 552);
  const auto port = base::load_be<std::uint16_t>(bytes.data() + 568);
  const std::uint8_t family = bytes[570];
  // The five bytes after the family must be zero, so stray data there is refused rather than
  // ignored.
  if (!all_zero(bytes.subspan(571, 5)) || (family != 4 && family != 6) || port == 0) {
    return base::fail("EPB ingress shape");
  }
  if (family == 4) {
    // An IPv4 address sits in the first four bytes of the 16-byte field, and the other twelve must
    // be zero.
    if (!all_zero(std::span(address).subspan(4))) return base::fail("EPB ingress padding");
    if (all_zero(std::span(address).first(4)) || (address[0] >= 224 && address[0] <= 239)) {
      return base::fail("EPB ingress address");
    }
    permit.ingress = api_types::SocketAddress::ipv4({address[0], address[1], address[2], address[3]},
                                                    port);
  } else {
    if (address[0] == 0xFF || all_zero(address)) return base::fail("EPB ingress address");
    const bool mapped = all_zero(std::span(address).first(10)) && address[10] == 0xFF &&
                        address[11] == 0xFF;
    // Matches fe80::/10. The mask keeps the top two bits of the second byte: 0xBF gives 0x80 and
    // matches, 0xC0 does not. Such addresses need a scope, which the permit has no field for.
    const bool link_local = address[0] == 0xFE && (address[1] & 0xC0) == 0x80;
    if (mapped || link_local) return base::fail("EPB scoped/mapped ingress");
    permit.ingress = api_types::SocketAddress::ipv6(address, port);
  }
  return permit;
}

base::Status verify_permit_signature(const PermitVerifier& verifier,
                                     std::span<const std::uint8_t> context,
                                     std::span<const std::uint8_t> message,
                                     std::span<const std::uint8_t> signature) {
  if (verifier.stopped()) return base::fail("verifier stopped");
  // The size must be settled before the copy below, which writes as many bytes as the signature
  // span holds.
  if (signature.size() != 64) return base::fail("permit signature");
  // The signed input is the context followed directly by the message. The prefix keeps a signature
  // made for another purpose under the same key from passing as a permit.
  std::string signed_text(context.begin(), context.end());
  signed_text.append(message.begin(), message.end());
  platform::Ed25519Signature sig{};
  std::copy(signature.begin(), signature.end(), sig.begin());
  if (!platform::ed25519_verify(verifier.key(), sig, signed_text)) {
    return base::fail("permit signature");
  }
  return {};
}

// Expects a permit from check_relay_permit_shape, whose fields still match its bytes. The
// signature comes first, so the window and certificate checks judge authenticated values.
base::Status check_relay_permit(const RelayPermit& permit, const PermitVerifier& verifier,
                                const Digest& expected_service_certificate,
                                const Digest& expected_exit_certificate,
                                const v1_data_plane::TicketClockEstimate& estimate) {
  const std::span<const std::uint8_t> bytes(permit.bytes);
  if (auto signature = verify_permit_signature(verifier, permit_context(),
                                               bytes.first(kPermitSignedBytes),
                                               bytes.subspan(kPermitSignedBytes));
      !signature) {
    return signature;
  }
  if (auto window = judge_window(permit.issued_unix_ms, permit.expires_unix_ms, estimate);
      !window) {
    return base::fail(window.error());
  }
  if (permit.service_certificate != expected_service_certificate ||
      permit.exit_certificate != expected_exit_certificate) {
    return base::fail("EPB TLS identity mismatch");
  }
  return {};
}

// Looks at the window only. open_relayed_endpoint calls it before the signature is verified, so
// the time it returns counts only once check_relay_permit has passed with the same estimate.
base::Result<std::chrono::milliseconds> permit_remaining(
    const RelayPermit& permit, const v1_data_plane::TicketClockEstimate& estimate) {
  return judge_window(permit.issued_unix_ms, permit.expires_unix_ms, estimate);
}

// The shape check already ran this validation on the same bytes, so a failure here means a permit
// built some other way, and the process aborts instead of returning an error.
driver::Epb1 expect_validated_epb(const RelayPermit& permit) {
  auto endpoint = driver::validate_epb(permit.endpoint_record());
  if (!endpoint) {
    std::fputs("validated EPB\n", stderr);
    std::abort();
  }
  return *endpoint;
}

base::Status check_receipt_binding(std::span<const std::uint8_t> receipt,
                                   const RelayPermit& permit) {
  const auto endpoint = expect_validated_epb(permit);
  // The length check must precede the subspans below, which are undefined when out of range.
  if (receipt.size() != kReceiptBindingBytes) return base::fail("EPB receipt binding");
  const auto record = permit.endpoint_record();
  const auto digest = driver::epb_record_digest(endpoint);
  // The receipt must repeat the record's digest, 16 bytes from record offset 344, the 16 bytes at
  // 360 twice, the exit incarnation and the service certificate digest. The field at 96 has no
  // counterpart in the permit, so it only has to be nonzero.
  const bool holds = equal(receipt.subspan(0, 32), digest) &&
                     equal(receipt.subspan(32, 16), record.subspan(344, 16)) &&
                     equal(receipt.subspan(48, 16), record.subspan(360, 16)) &&
                     equal(receipt.subspan(64, 16), record.subspan(360, 16)) &&
                     equal(receipt.subspan(80, 16), permit.exit_incarnation) &&
                     !all_zero(receipt.subspan(96, 16)) &&
                     equal(receipt.subspan(112, 32), permit.service_certificate);
  if (!holds) return base::fail("EPB receipt binding");
  return {};
}

Digest sha256_bytes(std::span<const std::uint8_t> bytes) { return platform::sha256(bytes); }

base::Result<std::chrono::steady_clock::time_point> endpoint_deadline(
    std::chrono::steady_clock::time_point now, std::chrono::milliseconds remaining,
    std::chrono::steady_clock::time_point native_deadline) {
  // The earlier limit wins: with 30 s left on the permit and a native deadline 10 s away, the
  // result is now plus 10 s.
  const auto deadline = std::min(now + remaining, native_deadline);
  // A deadline already reached is refused, and one beyond the longest allowed is refused too
  // rather than shortened.
  if (deadline <= now || deadline > now + kEndpointLongestDeadline) {
    return base::fail("EPB native deadline");
  }
  return deadline;
}

}  // namespace quorvan::v1_gen2_tcp
