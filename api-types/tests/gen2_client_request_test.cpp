/*
 * Follows a client command from its checks through its written JSON to the reader on the service
 * side. The first two tests expect `write_gen2_client_request` to refuse bad epochs, ids, cursors
 * and oversized records with a fixed message. The third reads written requests back and writes
 * them again to compare the text. The last gives the reader altered requests and expects each to
 * be refused. The epochs a client holds travel beside the command, and the writer picks which one
 * goes into the request.
 */
#include "api_types/pipe/gen2_client_request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/record.hpp"

namespace quorvan::api_types {
namespace {

// Only the last byte is set, so a nonzero argument is what keeps the epoch from being all zero, a
// value the writer refuses.
Bytes16 epoch_of(std::uint8_t last) {
  Bytes16 e{};
  e[15] = last;
  return e;
}

// A request the writer accepts as it stands, with no driver epoch and no cursor. Tests copy it and
// change one thing, so a refusal can be traced to that change.
V1Gen2DiagnosticRequest first_page() {
  V1Gen2DiagnosticRequest d;
  d.selection_revision = 3;
  d.application[0] = 1;
  d.scope = 9;
  d.limit = 16;
  return d;
}

// Names count up from `game-0`, so they differ within a selection, and the remaining members start
// empty for tests to fill.
V1Gen2Selection selection_of(std::size_t games) {
  V1Gen2Selection s{5, {}};
  for (std::size_t i = 0; i < games; ++i) {
    s.games.push_back({"game-" + std::to_string(i), std::nullopt, {}, {}});
  }
  return s;
}

// Folds success and failure into one string so that tables need a single comparison. The default
// id is 7 because a request id of 0 is refused.
std::string outcome(const V1Gen2ClientCommand& command, const Gen2HeldEpochs& held = {},
                    std::uint64_t request_id = 7) {
  auto written = write_gen2_client_request(command, held, request_id);
  return written ? "ok" : written.error().message;
}

TEST(Gen2ClientRequest, ChecksBeforeAnythingIsWritten) {
  V1Gen2DiagnosticRequest zero_limit = first_page();
  zero_limit.limit = 0;
  V1Gen2DiagnosticRequest cursor_without_epoch = first_page();
  // A cursor counts only together with the driver epoch it belongs to; the round trip below sends
  // both and passes.
  cursor_without_epoch.native_after = 4;
  V1Gen2DiagnosticRequest zero_epoch = first_page();
  // An epoch that is present but all zero is refused, while an absent one is accepted.
  zero_epoch.driver_epoch = Bytes16{};
  struct Case {
    V1Gen2ClientCommand command;
    Gen2HeldEpochs held;
    std::uint64_t request_id;
    std::string expect;
  };
  // The held pair is the service epoch, then the authenticated one. A refresh holding only the
  // first is refused and one holding only the second passes, so the service epoch cannot stand in
  // for the other.
  const std::vector<Case> cases = {
      {{V1Gen2StatusRequest{0}}, {}, 7, "accepted selection revision required"},
      {{V1Gen2StatusRequest{1}}, {}, 7, "ok"},
      {{V1Gen2CredentialsRequest{true, "", "b"}}, {epoch_of(1), std::nullopt}, 7,
       "refresh requires the prior authenticated service epoch"},
      {{V1Gen2CredentialsRequest{true, "", "b"}}, {std::nullopt, epoch_of(2)}, 7, "ok"},
      {{zero_limit}, {}, 7, "diagnostic request bounds"},
      {{cursor_without_epoch}, {}, 7, "diagnostic request bounds"},
      {{zero_epoch}, {}, 7, "diagnostic request bounds"},
      {{first_page()}, {}, 7, "ok"},
      {{V1Gen2StatusRequest{1}}, {}, 0, "request correlation/epoch entropy"},
      {{V1Gen2StatusRequest{1}}, {Bytes16{}, std::nullopt}, 7, "request correlation/epoch entropy"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(outcome(cases[i].command, cases[i].held, cases[i].request_id), cases[i].expect) << i;
  }
}

TEST(Gen2ClientRequest, SizeBoundsCountTheWrittenRecord) {
  V1Gen2CredentialsRequest credentials{false, "", ""};
  // Measures the record with an empty bearer, so the rest of the allowance can be filled with `x`,
  // which takes one byte each in JSON. The bound covers the credentials record alone: the id and
  // epoch around it are not in this sum, yet the full size still passes.
  const std::size_t empty = base::json::json_size(credentials);
  credentials.bearer.assign(kMostGen2CredentialsBytes - empty, 'x');
  EXPECT_EQ(outcome({credentials}), "ok");
  credentials.bearer += 'x';
  EXPECT_EQ(outcome({credentials}), "Gen2 credential request bound");

  V1Gen2Selection selection = selection_of(1);
  const std::size_t one_game = base::json::json_size(selection);
  // The first string in an empty list adds its own length plus two quotes and no comma, hence the
  // 2 taken off.
  selection.games[0].verified_paths.push_back(
      std::string(kMostGen2SelectionBytes - one_game - 2, 'p'));  // and its quotes
  // Stops the test if that arithmetic is off, since the next two checks mean something only
  // exactly at the bound and one byte past it.
  ASSERT_EQ(base::json::json_size(selection), kMostGen2SelectionBytes);
  EXPECT_EQ(outcome({selection}), "ok");
  selection.games[0].verified_paths[0] += 'p';
  EXPECT_EQ(outcome({selection}), "Gen2 selection request bound");
}

// What the client writes, the service's strict reader reads back as the same request; the
// epoch is null until one is learned, and a refresh carries the authenticated one.
TEST(Gen2ClientRequest, TheServiceReadsWhatTheClientWrites) {
  V1Gen2Direct direct;
  direct.application[31] = 4;
  direct.selection_generation = 2;
  direct.selection_revision = 3;
  direct.intent_revision = 4;
  V1Gen2Selection selection = selection_of(2);
  selection.games[1].route_city = "fra";
  selection.games[1].relay_path = {"r1", "r2"};
  // The backslashes must be escaped in JSON, so this path also takes escaping through the round
  // trip.
  selection.games[1].verified_paths = {"C:\\Games\\g.exe"};
  V1Gen2DiagnosticRequest continued = first_page();
  continued.driver_epoch = epoch_of(8);
  continued.native_after = 10;
  const std::vector<std::pair<V1Gen2ClientCommand, Gen2HeldEpochs>> sent = {
      {{V1Gen2CredentialsRequest{false, "a", "bearer"}}, {}},
      {{V1Gen2CredentialsRequest{true, "a", "bearer"}}, {epoch_of(1), epoch_of(2)}},
      {{selection}, {epoch_of(1), std::nullopt}},
      {{direct}, {epoch_of(1), std::nullopt}},
      {{V1Gen2StatusRequest{6}}, {}},
      {{continued}, {epoch_of(1), std::nullopt}},
  };
  for (const auto& [command, held] : sent) {
    auto written = write_gen2_client_request(command, held, 99);
    ASSERT_TRUE(written) << written.error().message;
    auto read = read_v1_gen2_client_request_json(*written);
    ASSERT_TRUE(read) << *written << " " << read.error().text();
    EXPECT_EQ(read->request_id, 99u);
    // Null for the other commands, which then fall to the service epoch. In the second row,
    // holding epochs 1 and 2, the refresh must carry 2, while the first row is no refresh and
    // carries null.
    auto refresh = std::get_if<V1Gen2CredentialsRequest>(&command.value);
    EXPECT_EQ(read->service_epoch,
              refresh != nullptr && refresh->refresh ? held.authenticated_epoch
                                                     : held.service_epoch);
    // Writing the read value again and comparing text covers the whole request, so a member lost
    // in reading would show up here.
    EXPECT_EQ(base::json::write_json(*read), *written);
  }
  auto first = write_gen2_client_request({V1Gen2StatusRequest{6}}, {}, 1);
  ASSERT_TRUE(first);
  // Fixes the exact member order, and that an unknown epoch is written as null instead of being
  // left out.
  EXPECT_EQ(*first,
            R"({"request_id":1,"service_epoch":null,"request":{"command":"status","data":{"selection_revision":6}}})");
}

// One member added, repeated or taken away anywhere in a written request and the service
// refuses the whole request.
TEST(Gen2ClientRequest, TheServiceRefusesSingleMemberMutations) {
  auto written = write_gen2_client_request({V1Gen2StatusRequest{6}}, {epoch_of(1), std::nullopt}, 5);
  ASSERT_TRUE(written);
  const std::string epoch = "[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1]";
  // Ties the hand-written texts below to the real output; if the written shape changes, the test
  // stops here and they need changing too.
  ASSERT_EQ(*written, R"({"request_id":5,"service_epoch":)" + epoch +
                          R"(,"request":{"command":"status","data":{"selection_revision":6}}})");
  struct Case {
    std::string text;
    std::string expect;
  };
  // Both levels are strict: `x` is refused beside the request id, and `y` and `z` inside the
  // command data. The message names the one allowed member directly, or says `one of` when there
  // are several.
  const std::vector<Case> cases = {
      {R"({"request_id":5,"x":1,"service_epoch":null,"request":{"command":"status","data":{"selection_revision":6}}})",
       "unknown field `x`, expected one of `request_id`, `service_epoch`, `request`"},
      {R"({"request_id":5,"request_id":5,"request":{"command":"status","data":{"selection_revision":6}}})",
       "duplicate field `request_id`"},
      {R"({"service_epoch":null,"request":{"command":"status","data":{"selection_revision":6}}})",
       "missing field `request_id`"},
      {R"({"request_id":5,"request":{"command":"status","data":{"selection_revision":6,"y":0}}})",
       "unknown field `y`, expected `selection_revision`"},
      {R"({"request_id":5,"request":{"command":"status","data":{}}})",
       "missing field `selection_revision`"},
      {R"({"request_id":5,"request":{"command":"credentials","data":{"refresh":false,"assertion":"","bearer":"b","z":1}}})",
       "unknown field `z`, expected one of `refresh`, `assertion`, `bearer`"},
  };
  for (const auto& c : cases) {
    auto read = read_v1_gen2_client_request_json(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().message, c.expect) << c.text;
  }
}

}  // namespace
}  // namespace quorvan::api_types
