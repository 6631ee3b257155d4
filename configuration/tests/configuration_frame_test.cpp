/*
 * Checks the byte layout of signed configuration frames, the limits of the history reader and the
 * rules for accepting a configuration. Frames are assembled by hand from the magic and record(),
 * then compared with the encoder's output or given to the decoder. Each test signs its envelopes
 * and verifies them with the same Signer, so refusals come from framing, order or time rather than
 * from a foreign signature.
 */
#include "v1_data_plane/configuration_frame.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "base/little_endian.hpp"
#include "testing/fixtures/approved_configuration_fixture.hpp"

namespace quorvan::v1_data_plane {
namespace {

using testing::kNow;
using testing::PayloadShape;
using testing::Signer;

template <class T>
std::string outcome(const base::Result<T>& result) {
  return result.ok() ? std::string("ok") : result.error().message;
}

// Lays out one record as a 4-byte little-endian length, the envelope, and the 32-byte SHA-256 of
// the envelope. The digest does not cover the length. Built apart from the encoder, so the
// round-trip test compares two separate constructions.
std::string record(const std::string& envelope) {
  std::string frame;
  const auto length = static_cast<std::uint32_t>(envelope.size());
  base::append_le<std::uint32_t>(frame, length);
  frame += envelope;
  const auto digest = platform::sha256(envelope);
  frame.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  return frame;
}

// Varies the sequence alone, so records in a history differ only in what the replay rule looks at.
std::string envelope_with(const Signer& signer, std::uint64_t sequence) {
  PayloadShape shape;
  shape.sequence = sequence;
  return signer.envelope(shape);
}

TEST(ConfigurationFrame, OneRecordRoundTrip) {
  Signer signer;
  const std::string envelope = envelope_with(signer, 5);
  auto frame = encode_configuration_frame(envelope, signer.authority(), kNow);
  ASSERT_TRUE(frame.ok()) << frame.error().message;
  // The 44 extra bytes are 8 for the magic, 4 for the length and 32 for the digest.
  EXPECT_EQ(frame->size(), envelope.size() + 44);
  EXPECT_EQ(*frame, std::string(kConfigurationFrameMagic) + record(envelope));
  auto history = decode_configuration_history(*frame, signer.authority());
  ASSERT_TRUE(history.ok()) << history.error().message;
  EXPECT_EQ(history->records, 1u);
  EXPECT_EQ(history->latest.configuration.sequence, 5u);
  EXPECT_EQ(history->latest.payload_sha256,
            verify_approved_configuration(envelope, signer.authority())->payload_sha256);
}

TEST(ConfigurationFrame, HistoryReaderRefusals) {
  Signer signer;
  const std::string magic(kConfigurationFrameMagic);
  const std::string five = record(envelope_with(signer, 5));
  const std::string seven = record(envelope_with(signer, 7));
  // Flips one bit in the last digest byte and leaves length and envelope intact, so the record is
  // complete and only the digest comparison can fail.
  std::string bad_digest = five;
  bad_digest.back() ^= 1;
  // A zero length followed by 40 bytes, more than the 32 a digest needs, so the refusal is due to
  // the length itself and not to missing data.
  std::string zero_length = magic + std::string(4, '\0') + std::string(40, 'x');
  // Cutting the second record after 2 bytes splits its length field; cutting it after 40 leaves
  // the length whole and the rest short, which gives a different message. Sequences must rise
  // strictly, so both 5 then 5 and 7 then 5 count as replay.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {magic + five + seven, "ok"},
      {magic, "configuration history missing genesis"},
      {magic.substr(0, 7), "configuration history header/bound"},
      {"QV2CFG02" + five, "configuration history header/bound"},
      {magic + five + seven.substr(0, 2), "configuration history torn length"},
      {magic + five + seven.substr(0, 40), "configuration history torn record"},
      {magic + five.substr(0, five.size() - 1), "configuration history torn record"},
      {zero_length, "configuration history torn record"},
      {magic + bad_digest, "configuration history digest"},
      {magic + five + five, "configuration history replay"},
      {magic + seven + five, "configuration history replay"},
  };
  for (const auto& [frame, expected] : cases) {
    EXPECT_EQ(outcome(decode_configuration_history(frame, signer.authority())), expected)
        << expected;
  }
}

TEST(ConfigurationFrame, HistoryCapacityIs1024Records) {
  Signer signer;
  std::string frame(kConfigurationFrameMagic);
  std::string last;
  // Builds one record more than the limit. `last` keeps the newest record so that its exact size
  // is known afterwards.
  for (std::uint64_t sequence = 1; sequence <= 1'025; ++sequence) {
    last = record(envelope_with(signer, sequence));
    frame += last;
  }
  EXPECT_EQ(outcome(decode_configuration_history(frame, signer.authority())),
            "configuration history capacity");
  // Drops just the 1,025th record, so the same bytes go from refused to accepted and the newest
  // remaining sequence is 1,024.
  frame.resize(frame.size() - last.size());
  auto full = decode_configuration_history(frame, signer.authority());
  ASSERT_TRUE(full.ok()) << full.error().message;
  EXPECT_EQ(full->records, 1'024u);
  EXPECT_EQ(full->latest.configuration.sequence, 1'024u);
}

TEST(ConfigurationFrame, ValidityWindowAndOrdering) {
  Signer signer;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t issued, expires, now;
    const char* expected;
  };
  // An issue time may lie up to 300 ahead of now, and a configuration is already expired when now
  // equals its expiry. The last row sits near the top of the 64-bit range: kMax - 10 + 300 would
  // wrap round to 289 and make the issue time look far in the future, yet it must be accepted.
  const std::vector<Case> cases = {
      {kNow + 300, kNow + 1'000, kNow, "ok"},
      {kNow + 301, kNow + 1'000, kNow, "configuration expired/future"},
      {kNow - 100, kNow, kNow, "configuration expired/future"},
      {kMax - 1'000, kMax, kMax - 10, "ok"},
  };
  for (const auto& c : cases) {
    PayloadShape shape;
    shape.issued_at = c.issued;
    shape.expires_at = c.expires;
    const std::string envelope = signer.envelope(shape);
    // With nullptr there is no current configuration to compare against, so the time window
    // decides. The encoder must reach the same verdict.
    EXPECT_EQ(outcome(accept_approved_configuration(envelope, signer.authority(), c.now, nullptr)),
              c.expected);
    EXPECT_EQ(outcome(encode_configuration_frame(envelope, signer.authority(), c.now)), c.expected);
  }

  const std::string five = envelope_with(signer, 5);
  // Sequence 5 becomes the current configuration. The same envelope again and sequence 4 are both
  // refused with one message; only the higher sequence 6 passes.
  auto current = accept_approved_configuration(five, signer.authority(), kNow, nullptr);
  ASSERT_TRUE(current.ok());
  EXPECT_EQ(outcome(accept_approved_configuration(five, signer.authority(), kNow, &*current)),
            "configuration rollback/replay/equivocation");
  EXPECT_EQ(outcome(accept_approved_configuration(envelope_with(signer, 4), signer.authority(),
                                                  kNow, &*current)),
            "configuration rollback/replay/equivocation");
  EXPECT_EQ(outcome(accept_approved_configuration(envelope_with(signer, 6), signer.authority(),
                                                  kNow, &*current)),
            "ok");
}

}  // namespace
}  // namespace quorvan::v1_data_plane
