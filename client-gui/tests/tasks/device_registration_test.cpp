/*
 * Checks how a signed-in client registers its device: what it sends, which replies it accepts and
 * which id the client context keeps. The tests call ensure_device_registration on a plain context,
 * or ensure_gen2_registration on a SharedContext, against an HTTPS fixture backend that counts
 * requests. A registration belongs to one sign-in: further calls reuse it without a request, and a
 * new sign-in makes the next call ask again. That is why tests sign in again before they expect
 * another request after a success.
 */
#include "client_gui/tasks/device_registration.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "client_core/settings/credentials.hpp"
#include "base/hex.hpp"
#include "client_core/error_kinds.hpp"
#include "testing/fixtures/fixture_account_backend.hpp"
#include "testing/run_coroutine.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::client_gui {
namespace {

namespace cc = client_core;
using quorvan::testing::FixtureAccountBackend;
using quorvan::testing::FixtureBackend;
using quorvan::testing::FixtureRouteKnobs;
using quorvan::testing::run_coroutine;

constexpr const char* kRegister = FixtureAccountBackend::kDeviceRegister;
// The id the fixture's route hands out until a test calls set_registered_device.
constexpr const char* kFirstId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The spawner given to the context posts to pool, so pool is declared above context and is
// destroyed after it.
class Registration : public ::testing::Test {
 protected:
  Registration() : account(backend) {
    const std::string base = "https://127.0.0.1:" + std::to_string(backend.port()) + "/";
    // Returning true reports the job as taken. The pool has one thread, so jobs run one after
    // another.
    auto spawner = [this](std::function<void()> job) {
      boost::asio::post(pool, std::move(job));
      return true;
    };
    auto made = cc::new_client_context({base, base, backend.ca_pem(), spawner}, true);
    EXPECT_TRUE(made) << made.error().message;
    context = std::move(*made);
  }
  // ASSERT_TRUE returns from this helper only: a failed sign-in marks the test as failed, but the
  // caller runs on.
  void sign_in() {
    auto signed_in = run_coroutine(run_sign_in(context, "a@b.c", "pw"));
    ASSERT_TRUE(signed_in) << signed_in.error().display();
  }
  ApiResult<void> ensure() { return run_coroutine(ensure_device_registration(context)); }
  // Folds success into "ok", so one string comparison covers both outcomes.
  std::string failure() {
    auto outcome = ensure();
    return outcome ? std::string("ok") : outcome.error().display();
  }

  test::TemporaryMachine machine;
  boost::asio::thread_pool pool{1};
  FixtureBackend backend;
  FixtureAccountBackend account;
  cc::ClientContext context;
};

TEST_F(Registration, RegistersWithTheDeviceKeyAndReusesItUnderTheSameSignIn) {
  EXPECT_EQ(failure(), "sign in first");
  EXPECT_EQ(account.requests(kRegister), 0u);
  sign_in();
  ASSERT_EQ(failure(), "ok");
  EXPECT_EQ(context.registered_device_id, kFirstId);
  auto sent = account.last_request(kRegister);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->headers.at("authorization"), "Bearer " + account.access_token(1));
  // The key is read back after the registration, and the expected body is built from it. This ties
  // the public key that was sent to the stored device key without a fixed key in the test.
  auto key = cc::load_device_key();
  ASSERT_TRUE(key);
  auto public_key = platform::x25519_public_key(*key);
  ASSERT_TRUE(public_key);
  auto hash = cc::installation_key_hash();
  ASSERT_TRUE(hash);
  // No device identity programs on the test machine: the fingerprint goes as null.
  EXPECT_EQ(sent->body, R"({"public_key":")" + base::base64_encode(*public_key) +
                            R"(","device_hash":null,"install_key_hash":")" + *hash + R"("})");

  // The fixture would now answer with another id. The unchanged id and the count of 1 show that
  // the second call sent nothing.
  account.set_registered_device("1b4e28ba-2fa1-11d2-883f-0016d3cca427");
  ASSERT_EQ(failure(), "ok");
  EXPECT_EQ(account.requests(kRegister), 1u);
  EXPECT_EQ(context.registered_device_id, kFirstId);
  // A new sign-in registers again.
  sign_in();
  ASSERT_EQ(failure(), "ok");
  EXPECT_EQ(account.requests(kRegister), 2u);
  EXPECT_EQ(context.registered_device_id, "1b4e28ba-2fa1-11d2-883f-0016d3cca427");
  EXPECT_EQ(context.registered_device->device_id, "1b4e28ba-2fa1-11d2-883f-0016d3cca427");
  // The kept registration carries the generation of the current sign-in, not only the id.
  EXPECT_EQ(context.registered_device->generation, context.generation);
}

TEST_F(Registration, ChecksTheReplyAndKeepsTheEarlierIdOnAFailure) {
  const std::string good = kFirstId;
  auto reply = [](std::string id, std::string address) {
    return R"({"device_id":")" + id + R"(","address":")" + address + R"("})";
  };
  struct Case {
    FixtureRouteKnobs knobs;
    std::string outcome;
  };
  const std::string shape = "registered-device response shape";
  // The limits are tried from both sides: a reply of 4096 passes and 4097 fails, an address of 64
  // characters passes and 65 fails. An id fails in upper case, without hyphens, with a hyphen one
  // place off at the same length, or all zero. "a\\tb" reaches the JSON as a backslash and a t,
  // which decodes to a tab, so the reply is valid JSON whose address holds a control character.
  const Case cases[] = {
      {FixtureRouteKnobs::padded(4096), "ok"},
      {FixtureRouteKnobs::padded(4097), "registered-device response bound"},
      {FixtureRouteKnobs::replaced(reply("0F8FAD5B-D9CB-469F-A165-70867728950E", "a")), shape},
      {FixtureRouteKnobs::replaced(reply("0f8fad5bd9cb469fa16570867728950e", "a")), shape},
      {FixtureRouteKnobs::replaced(reply("0f8fad5bd-9cb-469f-a165-70867728950e", "a")), shape},
      {FixtureRouteKnobs::replaced(reply("00000000-0000-0000-0000-000000000000", "a")), shape},
      {FixtureRouteKnobs::replaced(reply(good, std::string(64, 'a'))), "ok"},
      {FixtureRouteKnobs::replaced(reply(good, std::string(65, 'a'))), shape},
      {FixtureRouteKnobs::replaced(reply(good, "a\\tb")), shape},
      {FixtureRouteKnobs::replaced(reply(good, "a\\nb")), shape},
  };
  // Without a new sign-in the success of the first case would be reused, and the second reply
  // would never be requested.
  for (const auto& c : cases) {
    sign_in();  // each case registers under a sign-in of its own
    // No reply contains this text, so finding it afterwards means the failure left the id alone.
    // Setting the id by itself does not count as a registration: the successful cases still ask
    // and replace it.
    context.registered_device_id = "earlier";
    account.set_knobs(kRegister, c.knobs);
    EXPECT_EQ(failure(), c.outcome) << c.knobs.body.value_or("padded");
    EXPECT_EQ(context.registered_device_id, c.outcome == "ok" ? good : "earlier");
  }
}

TEST_F(Registration, BusyAndRefusedRepliesAreFailuresThatLeaveTheGatesAlone) {
  sign_in();
  // One sign-in serves all three replies, because a failed registration is not remembered and the
  // next call asks again.
  for (unsigned status : {401u, 429u, 503u}) {
    account.set_knobs(kRegister, FixtureRouteKnobs::refuse(status, "30"));
    auto outcome = ensure();
    ASSERT_FALSE(outcome);
    const auto* kind = std::get_if<cc::HttpStatusError>(outcome.error().kind());
    ASSERT_NE(kind, nullptr) << outcome.error().display();
    EXPECT_EQ(kind->status(), status);
    // An empty result means the gate does not hold requests back. Even a 429 or 503 that carries
    // "30" closes neither gate here.
    EXPECT_FALSE(route_rules::busy_gate_check(*context.routing_gate, cc::kRoutingService));
    EXPECT_FALSE(route_rules::busy_gate_check(*context.account_gate, cc::kAccountService));
    EXPECT_FALSE(context.registered_device_id);
  }
}

TEST_F(Registration, ADamagedDeviceKeyEndsItBeforeAnyRequest) {
  sign_in();
  // Replaces the stored key with text that is no key. With no request counted, the key must be
  // loaded before anything is sent.
  ASSERT_TRUE(cc::write_credential(cc::kDeviceKeyEntry, "damaged"));
  EXPECT_EQ(failure(), std::string(cc::kDeviceKeyInvalid));
  EXPECT_EQ(account.requests(kRegister), 0u);
}

TEST_F(Registration, TheGen2StepRegistersUnderTheLockAndYieldsTheSignInsToken) {
  // The fixture's context is moved from here, so the rest of the test goes through
  // shared->unlocked(); sign_in() and ensure() still act on the emptied member and are of no use
  // in this test.
  auto shared = std::make_shared<SharedContext>(std::move(context));
  auto signed_out = run_coroutine(ensure_gen2_registration(shared));
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error().display(), "sign in first");
  EXPECT_EQ(account.requests(kRegister), 0u);

  auto signed_in = run_coroutine(run_sign_in(shared->unlocked(), "a@b.c", "pw"));
  ASSERT_TRUE(signed_in) << signed_in.error().display();
  const std::string token = shared->unlocked().access_token.value();
  auto outcome = run_coroutine(ensure_gen2_registration(shared));
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(outcome->assertion, token);
  EXPECT_EQ(outcome->bearer, token);
  EXPECT_EQ(shared->unlocked().registered_device_id, kFirstId);
  EXPECT_EQ(account.requests(kRegister), 1u);

  // A failed registration yields no credentials.
  auto again = run_coroutine(run_sign_in(shared->unlocked(), "a@b.c", "pw"));
  // The new sign-in is needed to reach the 503, since the earlier registration would otherwise be
  // reused without a request.
  ASSERT_TRUE(again) << again.error().display();
  account.set_knobs(kRegister, FixtureRouteKnobs::refuse(503));
  auto refused = run_coroutine(ensure_gen2_registration(shared));
  ASSERT_FALSE(refused);
  EXPECT_NE(std::get_if<cc::HttpStatusError>(refused.error().kind()), nullptr)
      << refused.error().display();
}

}  // namespace
}  // namespace quorvan::client_gui
