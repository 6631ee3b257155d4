/*
 * Splices JSON texts from one claims string and one offer string and checks how the ticket
 * response and offer readers take them: which texts read, which exact message a refused one gives,
 * and what lands in the records. Both tests use the same OFFER, so a change to it reaches both.
 */
#include "api_types/backend/set_ticket_response.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvan::api_types {
namespace {

const std::string CLAIMS =
    R"({"version":1,"session_id":"s","account_id":"a","device_id":"d","session_group":"g",)"
    R"("executable_basenames":["game.exe"],"matchers_sha256":"m","game_slug":"demo",)"
    R"("logical_route":"eu","path":["r1","r2"],"issued_at":10,"expires_at":20})";
// The null `interface_id` and the nested value under `later` are in each offer that reads "ok", so
// the passing cases also show that null means absent and that an unknown key is skipped.
const std::string OFFER = R"({"ticket":{"claims":)" + CLAIMS +
                          R"(,"mac":"ff"},"ingress_address":"192.0.2.1:443",)"
                          R"("ingress_tls_name":"relay.test","interface_id":null,"later":[{}]})";

TEST(SetTicketResponseReader, OffersAsReadAndTheirForms) {
  struct Case {
    std::string text;
    std::string outcome;
  };
  // The array form may leave off `standby`, its second element, but not `primary`. A wrong length
  // inside the nested ticket is reported for that ticket's own struct: here 1 of its 2 elements.
  const std::vector<Case> cases = {
      {R"({"primary":)" + OFFER + "}", "ok"},
      {R"({"primary":)" + OFFER + R"(,"standby":null})", "ok"},
      {R"({"standby":)" + OFFER + "}", "missing field `primary`"},
      {"[" + OFFER + "]", "ok"},
      {"[]", "invalid length 0, expected struct V1SetTicketResponse with 2 elements"},
      {R"({"primary":)" + OFFER + R"(,"primary":)" + OFFER + "}", "duplicate field `primary`"},
      {R"({"primary":{"ticket":[)" + CLAIMS + R"(],"ingress_address":"a","ingress_tls_name":"n"}})",
       "invalid length 1, expected struct V1SignedTicket with 2 elements"},
  };
  for (const auto& c : cases) {
    auto r = read_v1_set_ticket_response_json(c.text);
    EXPECT_EQ(r ? "ok" : r.error().message, c.outcome) << c.text;
  }
  auto read = read_v1_set_ticket_response_json("[" + OFFER + "," + OFFER + "]");
  ASSERT_TRUE(read) << read.error().text();
  ASSERT_TRUE(read->standby);
  EXPECT_EQ(read->primary.ticket.claims.path, (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(read->standby->ticket.mac, "ff");
  EXPECT_FALSE(read->primary.interface_id);
}

TEST(TransportOfferReader, WholeBody) {
  EXPECT_TRUE(read_v1_transport_offer_json(" " + OFFER + "\n"));
  // The offer itself is whole; the `{}` behind it makes the text fail, while the white space
  // around the offer above does not.
  auto trailing = read_v1_transport_offer_json(OFFER + "{}");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().message, "trailing characters");
}

}  // namespace
}  // namespace quorvan::api_types
