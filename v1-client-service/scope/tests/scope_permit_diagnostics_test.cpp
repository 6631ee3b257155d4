#include "scope_permit_diagnostics.hpp"

#include <gtest/gtest.h>

namespace quorvan::v1_client_service {
namespace {

TEST(ScopePermitDiagnostics, BytesAreIntegerArraysAndKeysComeOutInByteOrder) {
  v1_gen2_tcp::EndpointReceiptDiagnostics receipt;
  receipt.physical_exit[0] = 255;
  receipt.destination_socket_nonce[15] = 9;
  base::json::Writer w;
  base::json::write_tree(w, write_receipt_diagnostics(receipt));
  const std::string zeros15 = "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0";
  const std::string zeros16 = zeros15 + ",0";
  std::string zeros32 = zeros16 + "," + zeros16;
  EXPECT_EQ(w.text(),
            "{\"claimed_source_address\":[" + zeros16 + "],\"destination_socket_nonce\":[" +
                zeros15 + ",9],\"exit_incarnation\":[" + zeros16 +
                "],\"observed_exit_address\":[" + zeros16 + "],\"physical_exit\":[255," +
                "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0" + "],\"service_certificate\":[" + zeros32 +
                "],\"ticket_digest\":[" + zeros32 + "]}");
}

TEST(ScopePermitDiagnostics, AddressesAreTextAndThePermitKeysAreAllThere) {
  v1_gen2_tcp::EndpointPermitDiagnostics permit;
  std::array<std::uint8_t, 16> v6{};
  v6[15] = 1;
  permit.destination = api_types::SocketAddress::ipv6(v6, 27015);
  permit.ingress = api_types::SocketAddress::ipv4({8, 8, 4, 4}, 443);
  permit.sequence = 3;
  const auto tree = write_permit_diagnostics(permit);
  const auto* object = tree.as_object();
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->size(), 18u);
  base::json::Writer w;
  base::json::write_tree(w, tree);
  const auto& text = w.text();
  EXPECT_NE(text.find("\"destination\":\"[::1]:27015\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"ingress\":\"8.8.4.4:443\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"sequence\":3"), std::string::npos) << text;
  // "account_digest" sorts first, "sequence" before "service_certificate".
  EXPECT_EQ(text.rfind("{\"account_digest\":", 0), 0u) << text;
  EXPECT_LT(text.find("\"sequence\""), text.find("\"service_certificate\""));
  const auto details = permit_event_details(permit, {});
  EXPECT_EQ(details.rfind("{\"current_permit\":{", 0), 0u);
  EXPECT_NE(details.find("},\"retained_open_receipt\":{"), std::string::npos);
}

}  // namespace
}  // namespace quorvan::v1_client_service
