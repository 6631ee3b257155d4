/*
 * Runs destination probes against a local test relay and checks which grants and answers are
 * accepted. A grant is first turned into a request by prepare_destination_probe, which can refuse
 * it before anything is sent; the full probe then yields an exit and a value only if the answer
 * passes its checks.
 */
#include "v1_data_plane/routing/destination_probe.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/hex.hpp"
#include "testing/fixtures/test_relay.hpp"

namespace quorvan::v1_data_plane {
namespace {

namespace asio = boost::asio;

// Drives the coroutine to its end on a private io_context. Since io.run() returns only after that,
// the references passed in and the captured result stay valid throughout.
std::optional<DestinationProbeResult> probe(const api_types::Gen2DestinationProbeGrant& grant,
                                            const api_types::IpAddress& expected) {
  asio::io_context io;
  std::optional<DestinationProbeResult> out;
  asio::co_spawn(io, probe_destination(grant, expected),
                 [&](std::exception_ptr, std::optional<DestinationProbeResult> r) { out = r; });
  io.run();
  return out;
}

const api_types::IpAddress kExpected = *api_types::parse_ip_address("192.0.2.7");

TEST(DestinationProbe, AVerifiedAnswerYieldsTheExitAndItsValue) {
  testing::TestRelay relay;
  auto result = probe(relay.grant_destination_probe("exit-a", kExpected, 500), kExpected);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, (DestinationProbeResult{"exit-a", 500}));
}

TEST(DestinationProbe, AnAnswerThatFailsAnyCheckYieldsNothing) {
  testing::TestRelay relay;
  // The accepted value ends at 500, which passed above: 0 and 501 are both refused.
  EXPECT_FALSE(probe(relay.grant_destination_probe("x", kExpected, 0), kExpected));
  EXPECT_FALSE(probe(relay.grant_destination_probe("x", kExpected, 501), kExpected));
  EXPECT_FALSE(probe(relay.grant_destination_probe("x", kExpected, 20, 51), kExpected));
  auto other_key = relay.grant_destination_probe("x", kExpected, 20);
  other_key.reply_key_hex = std::string(64, '1');
  EXPECT_FALSE(probe(other_key, kExpected));
}

TEST(DestinationProbe, OnlyAWellFormedRequestNamingTheExpectedAddressIsSent) {
  testing::TestRelay relay;
  const auto grant = relay.grant_destination_probe("x", kExpected, 20);
  EXPECT_TRUE(prepare_destination_probe(grant, kExpected).has_value());
  EXPECT_FALSE(prepare_destination_probe(grant, *api_types::parse_ip_address("192.0.2.8")));
  // At two hex digits a byte the intact request is 176 digits, or 88 bytes, so this case and the
  // next miss by one byte on either side.
  auto short_request = grant;
  short_request.request_hex.resize(174);  // 87 bytes
  EXPECT_FALSE(prepare_destination_probe(short_request, kExpected));
  auto long_request = grant;
  long_request.request_hex += "00";  // 89 bytes
  EXPECT_FALSE(prepare_destination_probe(long_request, kExpected));
  auto bad_magic = grant;
  // Swaps the first byte and leaves the length alone, so the content itself is what gets refused.
  bad_magic.request_hex.replace(0, 2, "52");
  EXPECT_FALSE(prepare_destination_probe(bad_magic, kExpected));
  auto odd_key = grant;
  // An odd number of digits cannot be decoded into whole bytes.
  odd_key.reply_key_hex.pop_back();
  EXPECT_FALSE(prepare_destination_probe(odd_key, kExpected));
}

}  // namespace
}  // namespace quorvan::v1_data_plane
