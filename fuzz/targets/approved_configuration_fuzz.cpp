// The approved configuration through verification: a whole envelope as it arrives, a payload
// signed here so the fuzzer reaches the payload's reading behind the signature, a stored history
// frame, the trust anchor's text, and each record of the signed payload on its own.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "testing/fixtures/approved_configuration_fixture.hpp"
#include "v1_data_plane/approved_configuration.hpp"
#include "v1_data_plane/configuration_frame.hpp"

namespace fz = quorvan::fuzz;
namespace dp = quorvan::v1_data_plane;

namespace {

// Built on the first call and kept for the whole process, so signing and verification use the same
// authority for each input.
const quorvan::testing::Signer& signer() {
  static const quorvan::testing::Signer instance;
  return instance;
}

// A verified envelope stored as a history frame reads back as the same configuration.
void check_frame_round_trip(std::string_view envelope, const dp::VerifiedConfiguration& verified) {
  // Framing is given the time kNow while verification is given none, so an envelope can verify and
  // still be refused a frame. That refusal is accepted only if the configuration is not current at
  // kNow.
  const auto& authority = signer().authority();
  const auto frame = dp::encode_configuration_frame(envelope, authority, quorvan::testing::kNow);
  if (!frame) {
    fz::require(!dp::configuration_is_current(verified.configuration, quorvan::testing::kNow),
                "a current verified configuration cannot be framed", frame.error().message);
    return;
  }
  const auto history = dp::decode_configuration_history(*frame, authority);
  // This check has to precede the two below, which dereference history. The error message is read
  // only on failure, because a successful result holds none.
  fz::require(history.ok(), "a written frame does not read back",
              history ? std::string_view{} : std::string_view(history.error().message));
  fz::require(history->records == 1, "a one-record frame reads as another count");
  fz::require(history->latest.payload_sha256 == verified.payload_sha256 &&
                  history->latest.configuration.sequence == verified.configuration.sequence,
              "a written frame reads back as a different configuration");
}

// An envelope that does not verify is an ordinary outcome and ends the check. The payload is
// passed separately because the nesting check runs on its text, not on the envelope around it.
void check_envelope(std::string_view envelope, std::string_view payload) {
  const auto verified = dp::verify_approved_configuration(envelope, signer().authority());
  if (!verified) return;
  fz::require_within_nesting(payload, "Configuration");
  check_frame_round_trip(envelope, *verified);
}

constexpr std::array<std::string_view, 8> kRecords = {
    "Authority",       "Envelope", "Configuration", "Selector",
    "EncodedSelector", "Config",   "Target",        "Profile"};

// kModes counts the entries before it, so it must stay last. A mode added ahead of it moves the
// index at which the record names start.
enum Mode : std::size_t { kRawEnvelope, kSignedPayload, kFrame, kAuthorityText, kModes };

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const quorvan::fuzz::AllocationBound bound(size);
  const auto [index, text] = fz::pick(fz::as_text(data, size), kModes + kRecords.size());
  switch (index) {
    case kRawEnvelope: {
      const auto envelope = dp::parse_configuration_envelope(text);
      check_envelope(text, envelope ? std::string_view(envelope->payload) : std::string_view{});
      break;
    }
    case kSignedPayload:
      // The signed envelope is a temporary that lives until check_envelope returns, long enough
      // for the view taken of it.
      check_envelope(signer().envelope(std::string(text)), text);
      break;
    case kFrame:
      (void)dp::decode_configuration_history(text, signer().authority());
      break;
    case kAuthorityText:
      if (const auto authority = dp::read_authority_json(text)) {
        fz::require_within_nesting(text, "Authority");
        (void)dp::validate_configuration_authority(*authority);
      }
      break;
    default:
      // Indexes from kModes upwards choose a record: 4 gives kRecords[0], "Authority", and 11
      // gives kRecords[7], "Profile".
      fz::check_json_record(kRecords[index - kModes], text);
  }
  return 0;
}
