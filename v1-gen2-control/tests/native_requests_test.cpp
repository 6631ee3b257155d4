/*
 * Checks how requests are built and which replies are believed. Requests take their id from the
 * device's counter as they are built. The checks then compare a reply with what was sent: the
 * request id, the echoed identifier, and for acknowledgements the operation, object, time and
 * binding expected. Most tests start from one sound record and alter it case by case, so a refusal
 * can be traced to that change. The last test joins the parts: it retries the opening, binds the
 * service and shakes hands.
 */
#include "v1_gen2_control/native_requests.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "testing/rigs/fake_device.hpp"
#include "testing/ids.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::v1_gen2_control {
namespace {

using namespace std::chrono_literals;

using testing::id16;

// The device answers EBQ1 with an EBR1 built from the request, then changed by `spoil`.
testing::AnswerStep binding_epoch_answer(std::function<void(driver::Ebr1&)> spoil) {
  // Tied to the binding epoch code, unlike the steps that carry 0 as their code.
  return {driver::native_code(driver::function::kBindingEpoch),
          [spoil](std::span<const std::uint8_t> input) {
            // If the input does not decode, the id and the challenge stay zero, and the echo check
            // in the test then fails.
            auto request = driver::decode_challenge(driver::ChallengeKind::binding_epoch, input);
            driver::Ebr1 reply{};
            if (request) {
              reply.request_id = request->request_id;
              reply.challenge = request->challenge;
            }
            reply.boot_id = 3;
            reply.driver = id16(1);
            reply.service = id16(2);
            reply.now_ms = 99;
            // Runs last so that a case can overwrite any field set above, the echoed ones
            // included.
            spoil(reply);
            return testing::FakeReply{0, driver::encode(reply), {}};
          }};
}

TEST(NativeRequests, RepliesCountOnlyWhenTheyEchoWhatWasSent) {
  struct Case {
    std::string name;
    std::function<void(driver::Ebr1&)> spoil;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"faithful", [](driver::Ebr1&) {}, true},
      {"other request id", [](driver::Ebr1& r) { r.request_id += 1; }, false},
      {"other challenge", [](driver::Ebr1& r) { r.challenge[0] ^= 1; }, false},
  };
  test::TemporaryMachine root;
  std::vector<testing::FakeStep> steps{testing::OpenStep{0}};
  // One answer per case, queued in the order in which the loop below sends its requests.
  for (const auto& c : cases) steps.push_back(binding_epoch_answer(c.spoil));
  auto device = testing::FakeDevice::start(std::string(driver::kDeviceName), std::move(steps));
  ASSERT_TRUE(device.ok());
  auto native = open_gen2_device();
  ASSERT_TRUE(native.ok());
  const auto function = native_function(driver::function::kBindingEpoch);
  ASSERT_TRUE(function.has_value());
  // A newly opened device gives out 1 first, and building a request uses up one id. The count
  // therefore moves on after a refused reply too.
  std::uint64_t expected_id = 1;
  for (const auto& c : cases) {
    // The cases use different challenges, made from 41, 42 and 43, so a reply to an earlier
    // request could not pass for a later one.
    const driver::Id16 challenge = id16(static_cast<std::uint8_t>(40 + expected_id));
    // The id in the record is left at 0; building the request fills in the next one, which the
    // faithful reply must echo.
    auto request = build_native_request(
        **native, driver::ChallengeRecord{driver::ChallengeKind::binding_epoch, 0, challenge});
    ASSERT_TRUE(request.ok());
    auto reply = native_dispatch(*(*native)->dispatcher(),
                                 driver::native_code(driver::function::kBindingEpoch), *request,
                                 function->reply_bytes, 0, 5s);
    // The dispatch succeeds for the altered replies as well, because it does not look at their
    // content. Refusing them is up to the check that follows.
    ASSERT_TRUE(reply.ok()) << c.name;
    auto checked = check_native_reply<driver::Ebr1>(*reply, expected_id, challenge);
    EXPECT_EQ(checked.ok(), c.accepted) << c.name;
    if (checked.ok()) {
      EXPECT_EQ(checked->boot_id, 3u);
    } else {
      EXPECT_EQ(checked.error(), native_redemption_error()) << c.name;
    }
    ++expected_id;
  }
  EXPECT_TRUE((*device)->deviations().empty());
}

TEST(NativeRequests, AcknowledgementsAndHandshakeRepliesAreChecked) {
  const std::string refused_text = "native redemption unavailable/stale/invalid";
  // In order: request id 5, status 0, operation 2, subject 7, object 8, then sequence, granted
  // time and the two identities. A status other than 0 is a refusal by the driver.
  driver::Eak1 ack{5, 0, 2, 7, 8, 0, 0, id16(1), id16(2)};
  auto taken = check_native_reply<driver::Eak1>(driver::encode(ack), 5);
  ASSERT_TRUE(taken.ok());
  EXPECT_EQ(taken->operation, 2u);
  EXPECT_EQ(taken->subject, 7u);
  EXPECT_EQ(taken->object, 8u);
  EXPECT_EQ(taken->service, id16(2));
  driver::Eak1 refused = ack;
  refused.status = 1;
  driver::Bytes truncated = driver::encode(ack);
  // One byte short of the 96-byte room used for this reply; a record that is cut off is not read
  // in part.
  truncated.resize(95);
  // Three ways to fail: a sound reply to another request, a refusal with the right id, and a reply
  // that is too short.
  for (const auto& [reply, request_id] :
       {std::pair{driver::encode(ack), 6}, std::pair{driver::encode(refused), 5},
        std::pair{truncated, 5}}) {
    auto checked = check_native_reply<driver::Eak1>(reply, static_cast<std::uint64_t>(request_id));
    ASSERT_FALSE(checked.ok()) << request_id;
    EXPECT_EQ(checked.error().text, refused_text);
  }

  driver::Epn1 hello{0x7F, id16(1), id16(2), id16(9), 10000, 5000, 256};
  auto answered = check_epn1_reply(driver::encode(hello), id16(9));
  ASSERT_TRUE(answered.ok());
  EXPECT_EQ(answered->capabilities, 0x7Fu);
  EXPECT_EQ(answered->driver, id16(1));
  EXPECT_EQ(answered->max_lease_ms, 10000u);
  EXPECT_EQ(answered->candidate_ms, 5000u);
  EXPECT_EQ(answered->receipts, 256u);
  // The reply is unchanged and just the expected nonce differs, as it would for an answer to an
  // earlier handshake.
  auto stale = check_epn1_reply(driver::encode(hello), id16(8));
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().text, refused_text);
}

TEST(NativeRequests, AHandshakeReplyIsTakenOnlyFromADriverWithEveryCapabilityAndItsLimits) {
  const driver::Epn1 good{0x7F, id16(1), id16(2), id16(9), 10000, 5000, 256};
  ASSERT_TRUE(check_epn1_reply(driver::encode(good), id16(9)).ok());
  // The cases show that the capabilities must match exactly: 0x5F lacks one bit of 0x7F and 0xFF
  // has one more, and both fail. The limits are exact too, so 9999 is refused although it lies
  // below 10000. The identities must be present and differ from each other.
  const struct {
    const char* what;
    std::function<void(driver::Epn1&)> spoil;
  } cases[] = {
      {"no UDP module", [](auto& r) { r.capabilities = 0x5F; }},
      {"a capability more", [](auto& r) { r.capabilities = 0xFF; }},
      {"no driver", [](auto& r) { r.driver = {}; }},
      {"no service", [](auto& r) { r.service = {}; }},
      {"the driver as the service", [](auto& r) { r.service = r.driver; }},
      {"another lease limit", [](auto& r) { r.max_lease_ms = 9999; }},
      {"another candidate limit", [](auto& r) { r.candidate_ms = 5001; }},
      {"another receipt count", [](auto& r) { r.receipts = 255; }},
  };
  for (const auto& c : cases) {
    // A new copy of the sound reply each time, so changes do not add up from case to case.
    driver::Epn1 reply = good;
    c.spoil(reply);
    auto checked = check_epn1_reply(driver::encode(reply), id16(9));
    ASSERT_FALSE(checked.ok()) << c.what;
    EXPECT_EQ(checked.error(), native_redemption_error()) << c.what;
  }
}

TEST(NativeRequests, AnAcknowledgementMustNameEverythingExpectedOfIt) {
  const driver::Eak1 good{5, 0, 3, 7, 8, 2, 250, id16(1), id16(2)};
  NativeExpectation expected;
  expected.request_id = 5;
  expected.operation = 3;
  expected.subject = 7;
  expected.sequence = 2;
  // The mode says which object the reply may carry: 0 none, 1 one that is not zero, 2 exactly the
  // named one, 3 the named one or zero. The cases below and the end of the test bear this out.
  expected.object_mode = 2;
  expected.object = 8;
  // A grant must lie between 1 and this limit, and never above 30000: 250 passes, 0 and 301 fail,
  // and 30001 fails even under a limit of 40000. A limit of 0 means that no time may be granted.
  expected.duration_limit = 300;
  expected.binding = NativeRegistration{id16(1), id16(2), 0};
  ASSERT_TRUE(check_native_acknowledgement(driver::encode(good), expected).ok());
  // A case may alter the reply, the expectation or both. Two of them also drop the expected
  // binding, since otherwise the reply would be refused for not matching it and the check of the
  // identities themselves would go untested.
  const struct {
    const char* what;
    std::function<void(driver::Eak1&)> spoil;
    std::function<void(NativeExpectation&)> expect;
  } cases[] = {
      {"no request id", {}, [](auto& e) { e.request_id = 0; }},
      {"another request", [](auto& r) { r.request_id = 6; }, {}},
      {"a failure", [](auto& r) { r.status = 1; }, {}},
      {"another operation", [](auto& r) { r.operation = 4; }, {}},
      {"another subject", [](auto& r) { r.subject = 0; }, {}},
      {"another sequence", [](auto& r) { r.sequence = 3; }, {}},
      {"another object", [](auto& r) { r.object = 9; }, {}},
      {"an object where none is named", {}, [](auto& e) { e.object_mode = 0; }},
      {"no object where any is named", [](auto& r) { r.object = 0; },
       [](auto& e) { e.object_mode = 1; }},
      {"an expected object of 0", [](auto& r) { r.object = 0; },
       [](auto& e) {
         // Reply and expectation agree on 0 here, yet the check refuses: mode 3 needs a real
         // object to be named, even though the reply may leave it out.
         e.object_mode = 3;
         e.object = 0;
       }},
      {"another object where 0 may be", {}, [](auto& e) {
         e.object_mode = 3;
         e.object = 9;
       }},
      {"no time granted", [](auto& r) { r.granted_ms = 0; }, {}},
      {"more time than asked", [](auto& r) { r.granted_ms = 301; }, {}},
      {"more than 30 s", [](auto& r) { r.granted_ms = 30001; },
       [](auto& e) { e.duration_limit = 40000; }},
      {"time where none is asked", {}, [](auto& e) { e.duration_limit = 0; }},
      {"no driver", [](auto& r) { r.driver = {}; }, [](auto& e) { e.binding.reset(); }},
      {"the driver as the service", [](auto& r) { r.service = r.driver; },
       [](auto& e) { e.binding.reset(); }},
      {"another service", [](auto& r) { r.service = id16(3); }, {}},
  };
  for (const auto& c : cases) {
    driver::Eak1 reply = good;
    NativeExpectation e = expected;
    // A case leaves out the side it does not alter, and calling an empty std::function would
    // throw.
    if (c.spoil) c.spoil(reply);
    if (c.expect) c.expect(e);
    auto checked = check_native_acknowledgement(driver::encode(reply), e);
    ASSERT_FALSE(checked.ok()) << c.what;
    EXPECT_EQ(checked.error(), native_redemption_error()) << c.what;
  }
  // Mode 3 takes no object as well as the named one; no binding named, any two identities.
  driver::Eak1 none = good;
  none.object = 0;
  // An identity other than the one registered, which passes because the binding is dropped below.
  none.driver = id16(4);
  NativeExpectation either = expected;
  either.object_mode = 3;
  either.binding.reset();
  EXPECT_TRUE(check_native_acknowledgement(driver::encode(none), either).ok());
  driver::Bytes longer = driver::encode(good);
  // One byte too many is refused as well, so the length must match exactly and is not just a
  // minimum.
  longer.push_back(0);
  EXPECT_FALSE(check_native_acknowledgement(longer, expected).ok());
}

TEST(NativeRequests, TheServiceBindingIsBuiltOnlyFromSoundInputs) {
  test::TemporaryMachine root;
  auto device = testing::FakeDevice::start(std::string(driver::kDeviceName), {testing::OpenStep{0}});
  ASSERT_TRUE(device.ok());
  auto native = open_gen2_device();
  ASSERT_TRUE(native.ok());
  driver::Esb1 good;
  good.family = 4;
  // The path is UTF-16 in little-endian bytes: a backslash, the letter a and a closing NUL, 6
  // bytes in all. It must have an even length, start with a backslash, and hold a NUL at its end
  // and nowhere before.
  good.app = {'\\', 0, 'a', 0, 0, 0};
  // The smallest descriptor accepted; the case of 47 bytes below fails.
  good.sd.assign(48, 1);
  auto built = build_service_binding(**native, good);
  ASSERT_TRUE(built.ok());
  auto decoded = driver::decode_esb1(*built);
  ASSERT_TRUE(decoded.ok());
  // The binding was passed in without an id, so this one was filled in while building.
  EXPECT_NE(decoded->request_id, 0u);
  const struct {
    const char* what;
    std::function<void(driver::Esb1&)> spoil;
  } cases[] = {
      {"family 5", [](auto& r) { r.family = 5; }},
      {"a path of 2 bytes", [](auto& r) { r.app = {0, 0}; }},
      {"an odd path", [](auto& r) { r.app.push_back(0); }},
      {"a path beyond 4096 bytes", [](auto& r) {
         // Length 4098 is even, and the lines below give the path its backslash and closing NUL.
         // That leaves its length as the one thing out of bounds.
         r.app.assign(4098, 'a');
         r.app[0] = '\\';
         r.app[1] = 0;
         r.app[4096] = 0;
         r.app[4097] = 0;
       }},
      {"a relative path", [](auto& r) { r.app[0] = 'c'; }},
      {"no terminating NUL", [](auto& r) { r.app[5] = 'b'; }},
      {"an inner NUL", [](auto& r) { r.app = {'\\', 0, 0, 0, 0, 0}; }},
      {"a descriptor of 47 bytes", [](auto& r) { r.sd.resize(47); }},
      {"a descriptor beyond 4096 bytes", [](auto& r) { r.sd.resize(4097); }},
  };
  for (const auto& c : cases) {
    driver::Esb1 binding = good;
    c.spoil(binding);
    auto refused = build_service_binding(**native, binding);
    ASSERT_FALSE(refused.ok()) << c.what;
    EXPECT_EQ(refused.error(), native_redemption_error()) << c.what;
  }
  // Together with 4 above, these are the families accepted here; 5 lies between them and is
  // refused, so the check is not a simple range.
  for (std::uint32_t family : {0u, 6u}) {
    driver::Esb1 binding = good;
    binding.family = family;
    EXPECT_TRUE(build_service_binding(**native, binding).ok()) << family;
  }
}

// Each echoing reply is taken only with its request id and its echoed identifier both intact.
template <class Record>
void expect_both_echoes_checked(Record record) {
  // Sets the id before encoding, so the bytes and the expected 4 agree whatever the caller passed
  // in.
  record.request_id = 4;
  // The member pointer in NativeReply names the field that the record type echoes, so one template
  // covers records that echo a challenge and one that echoes a session.
  const driver::Id16 sent = record.*NativeReply<Record>::echoed;
  driver::Id16 other = sent;
  // A single bit in the middle of the identifier, which a comparison of just the first bytes would
  // miss.
  other[3] ^= 1;
  const auto bytes = driver::encode(record);
  EXPECT_TRUE(check_native_reply<Record>(bytes, 4, sent).ok());
  // One pair has a wrong id with the right identifier, the other the reverse, so neither check can
  // stand in for the other.
  for (const auto& [request_id, echoed] :
       {std::pair{std::uint64_t{5}, sent}, std::pair{std::uint64_t{4}, other}}) {
    auto checked = check_native_reply<Record>(bytes, request_id, echoed);
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error(), native_redemption_error());
  }
}

TEST(NativeRequests, EveryEchoingReplyIsCheckedForItsIdentifier) {
  expect_both_echoes_checked(driver::Pbr1{.challenge = id16(20), .now_ms = 5, .capacity = 64});
  expect_both_echoes_checked(driver::Ekb1{.boot_identity = id16(1),
                                          .driver = id16(2),
                                          .service = id16(3),
                                          .challenge = id16(30),
                                          .now_ms = 5});
  // This record echoes its session instead of a challenge.
  driver::Eqr2 diagnostics{};
  diagnostics.session = id16(40);
  expect_both_echoes_checked(diagnostics);
  // A receipt answer is checked without an identifier, so the request id alone ties it to its
  // request.
  driver::Era1 receipt{.request_id = 8, .receipt = 11};
  auto taken = check_native_reply<driver::Era1>(driver::encode(receipt), 8);
  ASSERT_TRUE(taken.ok());
  EXPECT_EQ(taken->receipt, 11u);
  EXPECT_FALSE(check_native_reply<driver::Era1>(driver::encode(receipt), 9).ok());
}

TEST(NativeRequests, ReplyBuffersFollowTheFunctionTable) {
  struct Case {
    std::uint32_t function;
    std::optional<std::uint32_t> reply_bytes;
  };
  // An empty size means that the function has no entry in the table and the lookup must find
  // nothing, as for the UDP read.
  const Case cases[] = {
      {driver::function::kHandshake, 96},     {driver::function::kRedeem, 512},
      {driver::function::kLeaseRenewal, 512}, {driver::function::kBindingProof, 128},
      {driver::function::kBootQuery, 128},    {driver::function::kDiagnostics, 4736},
      {driver::function::kCapability, 72},    {driver::function::kRecoveryFence, 208},
      {driver::function::kUdpRead, {}},       {0xA02, {}},
  };
  for (const auto& c : cases) {
    auto entry = native_function(c.function);
    ASSERT_EQ(entry.has_value(), c.reply_bytes.has_value()) << std::hex << c.function;
    if (entry) {
      EXPECT_EQ(entry->reply_bytes, *c.reply_bytes) << std::hex << c.function;
      // The size class the driver applies accepts the buffer the service hands it (the
      // capability query carries no input).
      const std::uint32_t input = c.function == driver::function::kCapability ? 0 : 32;
      // Compares two sources that must agree: the service's table of reply sizes and the driver's
      // size rules. If one changed alone, the driver could refuse buffers that the service hands
      // it.
      EXPECT_TRUE(driver::size_class_allows(c.function, input, entry->reply_bytes, std::nullopt))
          << std::hex << c.function;
    }
  }
  // The size of an admission reply depends on its action, so it comes from admission_reply_bytes,
  // and the action goes to the size rule as well.
  for (std::uint32_t action : {7u, 9u, 10u, 1u}) {
    EXPECT_TRUE(driver::size_class_allows(driver::function::kAdmission, 192,
                                          admission_reply_bytes(action), action))
        << action;
  }
}

}  // namespace
}  // namespace quorvan::v1_gen2_control

namespace quorvan::v1_gen2_control {
namespace {

// The start of the route host against a driver that is not ready at first: the opening is
// refused as busy, then the first exchange as not ready, and a retry binds and shakes hands.
TEST(NativeRequests, AStartThatRetriesBindsAndShakesHands) {
  using namespace std::chrono_literals;
  const std::uint32_t binding_code = driver::native_code(driver::function::kServiceBinding);
  const std::uint32_t handshake_code = driver::native_code(driver::function::kHandshake);
  test::TemporaryMachine root;
  // The first three steps are the refused opening, a good opening and a not-ready answer to the
  // binding request. The opening and the handshake steps added below serve the third attempt.
  std::vector<testing::FakeStep> steps = testing::start_retry_steps(binding_code);
  steps.push_back(testing::OpenStep{0});
  for (auto& step : testing::handshake_steps(id16(1), id16(17))) steps.push_back(step);
  auto device = testing::FakeDevice::start(std::string(driver::kDeviceName), std::move(steps));
  ASSERT_TRUE(device.ok());

  // The path is a backslash, the letter A and a NUL in UTF-16, and the descriptor has 68 bytes,
  // within the bounds of 48 to 4096. The id stays 0 until the request is built.
  driver::Esb1 binding{0, 0, {0x5C, 0, 0x41, 0, 0, 0}, std::vector<std::uint8_t>(68, 1)};
  std::vector<std::uint32_t> start_errors;
  std::shared_ptr<NativeDevice> native;
  std::optional<driver::Eak1> acknowledged;
  // The script needs three attempts: busy, not ready, then success. The fourth is spare, and the
  // loop ends as soon as the binding is acknowledged.
  for (int attempt = 0; attempt < 4 && !acknowledged; ++attempt) {
    auto opened = open_gen2_device();
    if (!opened) {
      start_errors.push_back(opened.error().windows_error.value_or(0));
      continue;
    }
    native = std::move(opened).value();
    auto request = build_native_request(*native, binding);
    ASSERT_TRUE(request.ok());
    auto reply = native_dispatch(*native->dispatcher(), binding_code, *request, 96, 0, 5s);
    if (!reply) {
      start_errors.push_back(reply.error().io.windows_error.value_or(0));
      // Lets go of the exclusive device before the next attempt, which would otherwise be refused
      // as busy by this very handle.
      native.reset();
      continue;
    }
    // The counter still holds the id that the request above took, because nothing has asked for
    // another since.
    auto ack = check_native_reply<driver::Eak1>(*reply, native->request_ids().load());
    ASSERT_TRUE(ack.ok());
    acknowledged = *ack;
  }
  // The errors in order: 32 is a sharing violation from the opening, 21 is not ready from the
  // first exchange.
  EXPECT_EQ(start_errors, (std::vector<std::uint32_t>{32, 21}));
  ASSERT_TRUE(acknowledged.has_value());
  EXPECT_EQ(acknowledged->driver, id16(1));
  EXPECT_EQ(acknowledged->service, id16(17));

  const driver::Id16 nonce = id16(90);
  // The handshake carries a nonce and no request id, so it is encoded directly instead of going
  // through build_native_request. The reply is matched by the nonce it echoes.
  auto hello = native_dispatch(*native->dispatcher(), handshake_code,
                               driver::encode(driver::Eph1{nonce}), 96, 0, 5s);
  ASSERT_TRUE(hello.ok());
  auto epn = check_epn1_reply(*hello, nonce);
  ASSERT_TRUE(epn.ok());
  EXPECT_EQ(epn->capabilities, 0x7Fu);
  EXPECT_TRUE((*device)->deviations().empty());
}

}  // namespace
}  // namespace quorvan::v1_gen2_control
