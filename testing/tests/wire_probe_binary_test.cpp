/*
 * Checks the probe program's verdict on binary records, starting one process per case. Records are
 * built by hand or with the driver's encoders, passed as hex on standard input through
 * run_wire_probe, and judged by the printed line and the exit code. Values a reader must compare
 * against, such as a request id or nonce, travel as JSON after --context, in single quotes because
 * the command goes through a shell. Exit codes split three ways: 0 after "ok", 1 for a refused
 * record or context, 2 for a format the chosen option does not offer.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

#include "api_types/relay_wire.hpp"
#include "base/hex.hpp"
#include "driver/admission_records.hpp"
#include "driver/native_records.hpp"
#include "driver/udp_records.hpp"
#include "support/wire_probe_run.hpp"
#include "v1_data_plane/relays/relay_destination_result.hpp"

namespace {

using quorvan::testing::run_wire_probe;

std::string hex_of(const quorvan::api_types::Bytes& bytes) { return quorvan::base::hex_encode(bytes); }

// A Ping with flow id 7, with its version, type and reserved bytes as given.
std::string ping_hex(const std::string& version = "01", const std::string& type = "06",
                     const std::string& reserved = "0000") {
  // The ASCII magic QVV1, the three given fields, a four-byte zero length and the eight-byte flow
  // id make 20 bytes with no body. The defaults form an accepted frame, so a case that alters one
  // field shows the refusal for that field alone.
  return "51565631" + version + type + reserved + "00000000" + "0000000000000007";
}

// The tag covers the first 18 encoded bytes, so the result is encoded with a blank tag first and
// the computed tag is then copied in from byte 18. The token and key must stay equal to those in
// `result_context`, on which the accepted case depends.
std::string signed_result_hex(std::uint16_t value) {
  const std::array<std::uint8_t, 12> token = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const std::array<std::uint8_t, 32> key = {0xAA};
  std::array<std::uint8_t, 32> none{};
  // The blank tag only fills the space; the bytes that get tagged end before it.
  auto bytes = quorvan::api_types::encode_destination_result(token, value, none);
  const auto tag = quorvan::v1_data_plane::destination_result_tag(
      std::span<const std::uint8_t, 18>(bytes.data(), 18), key);
  std::copy(tag.begin(), tag.end(), bytes.begin() + 18);
  return hex_of({bytes.begin(), bytes.end()});
}

TEST(WireProbeBinary, DecodesEachFormatWithTheServiceDecoder) {
  // The key is 0xAA followed by 31 zero bytes, hence "aa" and 62 zeros. The outer single quotes
  // are part of the string, so the shell passes the JSON as one argument.
  const std::string result_context =
      R"('{"request_token":"0102030405060708090a0b0c","reply_key":"aa)" +
      std::string(62, '0') + R"("}')";
  // These are 48 bytes: a 16-byte header ending in probe id 0x2a, which is 42, then 32 bytes of
  // 0xee. Context 42 therefore matches and 43 does not, and cutting the text to 94 digits drops
  // exactly one byte.
  const std::string reply_hex = "5156503101020000" "000000000000002a" + std::string(64, 'e');
  struct Case {
    std::string arguments;
    std::string input;
    std::string output;
  };
  // The hand-written QVV1 frames differ in one point each: a magic that spells QVX1, a declared
  // length of 0x10000, and a type 01 frame whose declared length 8 agrees with its eight body
  // bytes, so that its InvalidLength is not a header mismatch. Result 501 carries a correctly
  // computed tag, so its refusal comes from the value. The QVH1 input declares two bytes and holds
  // "{}", which gets as far as the JSON reader.
  const Case cases[] = {
      {"--binary QVV1", ping_hex(), "ok"},
      {"--binary QVV1", ping_hex("02"), "bad frame: UnsupportedVersion"},
      {"--binary QVV1", ping_hex("01", "0c"), "bad frame: UnknownKind"},
      {"--binary QVV1", ping_hex("01", "06", "0001"), "bad frame: ReservedBits"},
      {"--binary QVV1", "5156583101060000000000000000000000000007", "invalid frame magic"},
      {"--binary QVV1", "5156563101060000000100000000000000000007", "frame too large"},
      {"--binary QVV1", "51565631010100000000000800000000000000070401bb7f00000100",
       "bad frame: InvalidLength"},
      {"--binary QVOK", "51564f4b", "ok"},
      {"--binary QVOK", "51564e4f", "relay rejected V1 session"},
      {"--binary QVP1", reply_hex, "ok"},
      {"--binary QVP1 --context '{\"probe_id\":42}'", reply_hex, "ok"},
      {"--binary QVP1 --context '{\"probe_id\":43}'", reply_hex, "probe id mismatch"},
      {"--binary QVP1", reply_hex.substr(0, 94), "not a path probe"},
      {"--binary QVR1 --context " + result_context, signed_result_hex(500), "ok"},
      {"--binary QVR1 --context " + result_context, signed_result_hex(501),
       "destination result refused"},
      {"--binary QVH1", "5156483100027b7d", "bad hello: missing field `ticket` at line 1 column 2"},
  };
  for (const auto& c : cases) {
    int status = 0;
    const std::string out = run_wire_probe(c.arguments, c.input, status);
    EXPECT_EQ(out, c.output + "\n") << c.arguments << " " << c.input;
    // WEXITSTATUS has a meaning only after a normal exit, so a probe ended by a signal stops the
    // test here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.output == "ok" ? 0 : 1) << c.arguments;
  }
}

TEST(WireProbeBinary, ListsTheFormats) {
  int status = 0;
  EXPECT_EQ(run_wire_probe("--list-binary", "", status),
            "QVH1\nQVOK\nQVV1\nQVP1\nQVR1\nEPN1\nEAK1\nERA1\nEBR1\nPBR1\nEKB1\nEQR2\nEPB1\nEPC1\nEFR2\n"
            "capability\nGAS1\nGAR1\nGAE1\nEUA1\nEUD1\nEUD2\nEUD3\n");
  int unknown = 0;
  // The redirection is shell text inside the arguments and keeps error output out of the test's
  // log; the pipe carries standard output alone, which must be empty.
  EXPECT_EQ(run_wire_probe("--binary QVZ9 2>/dev/null", "00", unknown), "");
  ASSERT_TRUE(WIFEXITED(unknown));
  EXPECT_EQ(WEXITSTATUS(unknown), 2);
}

// Native records: replies with the service's checks (the request id and the echoed identifier
// come in the context), requests with the driver's.
TEST(WireProbeBinary, DecodesNativeRecordsWithEachSidesReader) {
  namespace driver = quorvan::driver;
  driver::Eak1 ack;
  ack.request_id = 5;
  ack.operation = 1;
  ack.service = {3};
  const std::string ack_hex = hex_of(driver::encode(ack));
  const driver::Id16 nonce{1, 2, 3};
  driver::Epn1 hello{0x7F, {9}, {3}, nonce, 10000, 5000, 256};
  const std::string hello_hex = hex_of(driver::encode(hello));
  driver::Epn1 without_udp = hello;
  // 0x5F is 0x7F with bit 0x20 cleared; nothing else differs from the accepted hello, so the
  // refusal is due to that bit.
  without_udp.capabilities = 0x5F;
  const std::string without_udp_hex = hex_of(driver::encode(without_udp));
  // The same 16 bytes as `nonce`: 1, 2, 3, then thirteen zeros. The two must change together.
  const std::string nonce_hex = "01020300000000000000000000000000";
  // Mismatched ids, a wrong nonce and a missing capability share this one text, so these cases
  // cannot tell which check refused the record.
  const std::string refused = "native redemption unavailable/stale/invalid";
  const std::string good_eph1 = hex_of(driver::encode(driver::Eph1{nonce}));
  const std::string zero_eph1 = hex_of(driver::encode(driver::Eph1{}));
  // One encoded record serves two cases: with `fence` set it is accepted as EFQ2, and the EFS2
  // reader refuses its tag.
  driver::RecoveryRecord fence;
  fence.fence = true;
  fence.request_id = 4;
  fence.nonce = {1};
  fence.driver_instance = {2};
  fence.recovery_session = {3};
  fence.installation = {4};
  fence.binding_identity = {5};
  fence.binding_digest = {6};
  fence.ceiling = 10;
  fence.floor = 1;
  fence.boot_id = 1;
  fence.boot_identity = {7};
  const std::string efq2_hex = hex_of(driver::encode(fence));
  const std::string udp_read_hex = hex_of(driver::encode(driver::UdpRead{4, 11}));
  // Only the second value differs from the accepted read, 0 in place of 11, which is what the
  // scope refusal turns on.
  const std::string udp_read_without_scope_hex = hex_of(driver::encode(driver::UdpRead{4, 0}));
  const std::string udp_answer_hex = hex_of(driver::udp_answer(4, driver::kUdpNoReplySlot));
  driver::CapabilityRecord capability;
  capability.capabilities = 0x7F;
  capability.driver = {9};
  const std::string capability_hex = hex_of(driver::encode(capability));
  driver::UnloadStatus unload;
  unload.request_id = 8;
  unload.driver = {9};
  const std::string unload_hex = hex_of(driver::encode(unload));
  driver::RefusalList list;
  list.request_id = 8;
  list.driver = {9};
  list.total = 1;
  list.first = 1;
  list.count = 1;
  list.entries[0].sequence = 1;
  const std::string list_hex = hex_of(driver::encode(list));
  const std::string end_hex =
      hex_of(driver::encode(driver::RetirementAnswer{8, std::nullopt, {9}, {3}}));
  // Ids are 16 bytes, so the driver {9} is "09" and 30 zero digits, and the service {3} likewise.
  // They must match the ids put into the list and the retirement answer above.
  const std::string driver_hex = "09" + std::string(30, '0');
  const std::string service_hex = "03" + std::string(30, '0');
  const std::string answer_context = "--context '{\"request_id\":8,\"driver\":\"" + driver_hex +
                                     "\",\"service\":\"" + service_hex + "\"}'";
  struct Case {
    std::string arguments;
    std::string input;
    std::string output;
  };
  // Accepted records are reused with a changed context, another reader or their first byte cut off
  // by substr(2), so one encoding covers several refusals. For example, the acknowledgement with
  // request id 5 passes under context 5 and is refused under 6. A context with an unknown or
  // absent member is reported with the prefix "context:" and also exits with 1.
  const Case cases[] = {
      {"--binary EAK1 --context '{\"request_id\":5}'", ack_hex, "ok"},
      {"--binary EAK1 --context '{\"request_id\":6}'", ack_hex, refused},
      {"--binary EAK1 --context '{\"request\":5}'", ack_hex,
       "context: unknown field `request`, expected one of `request_id`, `nonce`, `challenge`, "
       "`session`, `driver`, `service`, `cursor` at line 1 column 10"},
      {"--binary EPN1 --context '{\"nonce\":\"" + nonce_hex + "\"}'", hello_hex, "ok"},
      {"--binary EPN1 --context '{\"nonce\":\"" + nonce_hex + "\"}'", without_udp_hex, refused},
      {"--binary EPN1 --context '{\"nonce\":\"" + std::string(32, 'f') + "\"}'", hello_hex,
       refused},
      {"--binary EPN1", hello_hex, "context: nonce must be 16 bytes of hex"},
      {"--binary-driver EPH1", good_eph1, "ok"},
      {"--binary-driver EPH1", zero_eph1, "EPH1 nonce"},
      {"--binary-driver EFQ2", efq2_hex, "ok"},
      {"--binary-driver EFS2", efq2_hex, "recovery record tag"},
      {"--binary-driver EUR1", udp_read_hex, "ok"},
      {"--binary-driver EUR1", udp_read_without_scope_hex, "EUR1 scope"},
      {"--binary-driver EUI1", udp_read_hex, "UDP record tag"},
      {"--binary EUA1", udp_answer_hex, "ok"},
      {"--binary EUD2", udp_answer_hex, "UDP record tag"},
      {"--binary capability", capability_hex, "ok"},
      {"--binary capability", capability_hex.substr(2), "capability header"},
      {"--binary GAS1", unload_hex, "ok"},
      {"--binary GAS1", unload_hex.substr(2), "GAS1 header"},
      {"--binary GAR1 " + answer_context, list_hex, "ok"},
      {"--binary GAR1 --context '{\"request_id\":8,\"driver\":\"" + service_hex + "\"}'",
       list_hex, refused},
      {"--binary GAR1 --context '{\"request_id\":8,\"driver\":\"" + driver_hex +
           "\",\"cursor\":1}'",
       list_hex, refused},
      {"--binary GAR1 --context '{\"request_id\":8}'", list_hex,
       "context: driver must be 16 bytes of hex"},
      {"--binary GAE1 " + answer_context, end_hex, "ok"},
      {"--binary GAE1 " + answer_context, unload_hex, "retirement answer tag"},
      {"--binary GAE1 --context '{\"request_id\":9,\"driver\":\"" + driver_hex +
           "\",\"service\":\"" + service_hex + "\"}'",
       end_hex, refused},
  };
  for (const auto& c : cases) {
    int status = 0;
    const std::string out = run_wire_probe(c.arguments, c.input, status);
    EXPECT_EQ(out, c.output + "\n") << c.arguments;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.output == "ok" ? 0 : 1) << c.arguments;
  }
  // A request has no service reader, a reply no driver reader.
  for (const std::string arguments : {"--binary EPH1 2>/dev/null", "--binary-driver EAK1 2>/dev/null"}) {
    // Both formats are known to the probe, but under the other option; asking the wrong side gives
    // exit code 2 and no output, just as an unknown format does.
    int status = 0;
    EXPECT_EQ(run_wire_probe(arguments, good_eph1, status), "") << arguments;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2) << arguments;
  }
}

}  // namespace
