#include "admission_coordinator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "base/little_endian.hpp"
#include "driver/native_codes.hpp"
#include "platform/security/crypto.hpp"
#include "platform/model/filter_engine.hpp"
#include "platform/model/kernel_model.hpp"
#include "v1_gen2_control/admission_requests.hpp"

namespace quorvan::driver {
namespace {

using namespace result;

// The one-account descriptor S-1-5-21-11-22-33-<rid>.
Bytes descriptor(std::uint32_t rid) {
  Bytes d(64, 0);
  d[0] = 1;
  base::store_le<std::uint16_t>(&d[2], 0x8004);
  d[16] = 20;
  d[20] = 2;
  d[22] = 44;
  d[24] = 1;
  d[30] = 36;
  d[32] = 1;
  d[36] = 1;
  d[37] = 5;
  d[43] = 5;
  const std::uint32_t subs[] = {21, 11, 22, 33, rid};
  for (int s = 0; s < 5; ++s) base::store_le<std::uint32_t>(&d[44 + 4 * s], subs[s]);
  return d;
}

const Bytes kApp{'g', 0, 'a', 0, 'm', 0, 'e', 0};
const Id16 kAccount{5, 5, 5};

struct Request {
  std::uint32_t action = 1;
  std::uint64_t floor = 11;
  std::uint64_t selection = 0;
  std::uint64_t authorization = 0;
  std::uint32_t ms = 0;
  std::uint32_t rid = 1001;
  std::uint64_t request_id = 77;
  Bytes app = kApp;
  std::uint8_t installation = 1;
};

Bytes gai1(const Request& q) {
  const bool select = q.action == 1;
  const Bytes sd = descriptor(q.rid);
  const Bytes& app = q.app;
  Bytes r(192, 0);
  std::copy_n("GAI1", 4, r.begin());
  base::store_le<std::uint16_t>(&r[4], 1);
  base::store_le<std::uint16_t>(&r[6],
                                static_cast<std::uint16_t>(select ? 192 + app.size() + 64 : 192));
  base::store_le<std::uint64_t>(&r[8], q.request_id);
  base::store_le<std::uint32_t>(&r[16], q.action);
  base::store_le<std::uint32_t>(&r[20], q.ms);
  base::store_le<std::uint64_t>(&r[24], q.authorization);
  base::store_le<std::uint64_t>(&r[32], q.selection);
  base::store_le<std::uint64_t>(&r[40], q.floor);
  std::fill(r.begin() + 56, r.begin() + 72, q.installation);
  std::fill(r.begin() + 72, r.begin() + 104, 2);
  std::copy(kAccount.begin(), kAccount.end(), r.begin() + 104);
  const auto a = platform::sha256(app);
  const auto d = platform::sha256(sd);
  std::copy(a.begin(), a.end(), r.begin() + 120);
  std::copy(d.begin(), d.end(), r.begin() + 152);
  if (select) {
    base::store_le<std::uint32_t>(&r[184], static_cast<std::uint32_t>(app.size()));
    base::store_le<std::uint32_t>(&r[188], 64);
    r.insert(r.end(), app.begin(), app.end());
    r.insert(r.end(), sd.begin(), sd.end());
  }
  return r;
}

class Admission : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(admission_.initialize(), G2_OK);
    admission_.attach(&coordinator_);
  }
  std::uint32_t run(const Request& q, AdmissionCoordinator::Control& out,
                    std::uint64_t ceiling = 0) {
    return admission_.control(gai1(q), ceiling, kNow, out);
  }
  std::uint32_t route(std::uint64_t scope, std::uint64_t selection, std::uint32_t family,
                      std::uint64_t until = kNow + 20000, std::uint32_t rid = 1001) {
    return admission_.route_published(scope, platform::sha256(kApp),
                                      platform::sha256(descriptor(rid)), kAccount, selection,
                                      until, family, kNow);
  }
  // A 5000 ms Direct lease for generation 12 at the kernel's own time, as the classify sees it.
  std::uint32_t lease_now(AdmissionCoordinator::Control& out) {
    const std::uint64_t now = kernel_.interrupt_time_ms();
    return admission_.control(
        gai1({.action = 3, .selection = 12, .authorization = out.authorization, .ms = 5000}),
        now + 5000, now, out);
  }
  AdmissionRefusal last_refusal() const {
    const auto ring = admission_.ring();
    return ring.empty() ? AdmissionRefusal{} : ring.back();
  }
  static constexpr std::uint64_t kNow = 100000;
  platform::kernel::Kernel kernel_;
  AdmissionCoordinator admission_{kernel_};
  int coordinator_ = 0;
  int other_coordinator_ = 0;
};

TEST_F(Admission, ASelectionIsRoutedOnlyByAPublicationOfItsOwnGenerationAndUser) {
  AdmissionCoordinator::Control out;
  ASSERT_EQ(run({}, out), G2_OK);
  EXPECT_EQ(out.selection, 12u);
  EXPECT_EQ(route(3, 11, 4), G2_NOT_VERIFIED) << "another generation";
  EXPECT_EQ(route(3, 12, 4, kNow + 20000, 1002), G2_NOT_VERIFIED) << "another user";
  EXPECT_EQ(route(3, 12, 5), G2_NOT_VERIFIED) << "no such family";
  EXPECT_EQ(route(3, 12, 4, kNow + 30001), G2_NOT_VERIFIED) << "beyond the longest grant";
  EXPECT_EQ(admission_.ready(3, kNow), G2_NOT_VERIFIED);
  ASSERT_EQ(route(3, 12, 4), G2_OK);
  EXPECT_EQ(admission_.ready(3, kNow + 19999), G2_OK);
  EXPECT_EQ(admission_.ready(3, kNow + 20000), G2_NOT_VERIFIED) << "no grace after the route's end";
  // The same scope cannot also hold the other family; another scope can, keeping the first.
  EXPECT_EQ(route(3, 12, 6), G2_NOT_VERIFIED);
  ASSERT_EQ(route(4, 12, 6), G2_OK);
  EXPECT_EQ(admission_.ready(3, kNow), G2_OK);
  // Action 2 never grants a route, whatever it names.
  EXPECT_EQ(run({.action = 2, .selection = 12}, out), G2_NOT_VERIFIED);
}

TEST_F(Admission, ARevokedRouteHoldsItsBarrierUntilItsScopeHasDrained) {
  AdmissionCoordinator::Control out;
  ASSERT_EQ(run({}, out), G2_OK);
  ASSERT_EQ(route(3, 12, 4), G2_OK);
  admission_.revoke_scope(3);
  EXPECT_EQ(admission_.ready(3, kNow), G2_NOT_VERIFIED);
  EXPECT_EQ(run({.floor = 12}, out), G2A_BARRIER_PENDING);
  ASSERT_EQ(run({.action = 5, .selection = 12}, out), G2_OK);
  EXPECT_EQ(run({.action = 3, .selection = 12, .authorization = out.authorization, .ms = 1000},
                out, kNow + 1000),
            G2A_BARRIER_PENDING);
  // Another coordinator cannot route the row while the first one's barrier lives.
  admission_.detach(&coordinator_);
  admission_.attach(&other_coordinator_);
  admission_.scope_drained(99);
  ASSERT_EQ(run({.floor = 12}, out), G2A_BARRIER_PENDING);
  admission_.scope_drained(3);
  ASSERT_EQ(run({.floor = 12}, out), G2_OK);
  EXPECT_EQ(out.selection, 13u);
  EXPECT_EQ(route(5, 13, 4), G2_OK);
}

TEST_F(Admission, ADirectLeaseNeedsItsCeilingWithinItsLengthAndTheCurrentAuthorization) {
  AdmissionCoordinator::Control out;
  ASSERT_EQ(run({}, out), G2_OK);
  const std::uint64_t authorization = out.authorization;
  const Request lease{.action = 3, .selection = 12, .authorization = authorization, .ms = 30000};
  EXPECT_EQ(run(lease, out, kNow + 30001), G2_NOT_VERIFIED);
  EXPECT_EQ(run(lease, out, kNow), G2_NOT_VERIFIED) << "arrived after its ceiling";
  Request stale = lease;
  stale.authorization = authorization + 5;
  EXPECT_EQ(run(stale, out, kNow + 30000), G2_NOT_VERIFIED);
  ASSERT_EQ(run(lease, out, kNow + 30000), G2_OK);
  EXPECT_EQ(out.remaining, 30000u);
  EXPECT_EQ(out.authorization, authorization + 1);
  // Revoke needs the current authorization, then the row is no longer verified.
  EXPECT_EQ(run({.action = 4, .selection = 12, .authorization = authorization}, out),
            G2_NOT_VERIFIED);
  ASSERT_EQ(run({.action = 4, .selection = 12, .authorization = authorization + 1}, out), G2_OK);
  EXPECT_EQ(run({.action = 3, .selection = 12, .authorization = out.authorization, .ms = 1000},
                out, kNow + 1000),
            G2_NOT_VERIFIED);
  EXPECT_EQ(route(3, 12, 4), G2_NOT_VERIFIED);
}

TEST_F(Admission, AnOlderFloorNeverReplacesANewerSelection) {
  AdmissionCoordinator::Control out;
  ASSERT_EQ(run({.floor = 20}, out), G2_OK);
  EXPECT_EQ(run({.floor = 11}, out), G2_NOT_VERIFIED);
  EXPECT_EQ(last_refusal().step, 0x0C05u);
  const std::size_t refusals = admission_.ring().size();
  ASSERT_EQ(run({.floor = 21}, out), G2_OK);
  EXPECT_EQ(out.selection, 22u);
  EXPECT_EQ(admission_.ring().size(), refusals) << "a success writes nothing";
}

TEST_F(Admission, AnUnselectedRowIsATombstoneThatASelectRevives) {
  AdmissionCoordinator::Control out;
  ASSERT_EQ(run({}, out), G2_OK);
  const std::uint64_t authorization = out.authorization;
  EXPECT_EQ(run({.action = 6, .selection = 12, .authorization = authorization + 1}, out),
            G2_NOT_VERIFIED);
  EXPECT_EQ(last_refusal().step, 0x0C15u);  // a stale authorization
  EXPECT_EQ(run({.action = 6, .selection = 13}, out), G2_NOT_VERIFIED);
  EXPECT_EQ(last_refusal().step, 0x0A02u);  // no such selection
  ASSERT_EQ(run({.action = 6, .selection = 12, .authorization = authorization}, out), G2_OK);
  EXPECT_EQ(out.selection, 12u);
  // The tombstone answers its status and an unselect again; nothing else, and it routes nothing.
  ASSERT_EQ(run({.action = 5, .selection = 12}, out), G2_OK);
  EXPECT_EQ(out.selection, 12u);
  EXPECT_EQ(run({.action = 6, .selection = 12, .authorization = 99}, out), G2_OK);
  EXPECT_EQ(run({.action = 3, .selection = 12, .authorization = out.authorization, .ms = 1000}, out,
                kNow + 1000),
            G2_NOT_VERIFIED);
  EXPECT_EQ(last_refusal().step, 0x0A05u);
  EXPECT_EQ(route(3, 12, 4), G2_NOT_VERIFIED);
  // Selecting the same application for the same user takes the row again, a new generation.
  ASSERT_EQ(run({.floor = 12}, out), G2_OK);
  EXPECT_EQ(out.selection, 13u);
  ASSERT_EQ(route(3, 13, 4), G2_OK);
  // A route's barrier holds the unselect until its scope drained.
  admission_.revoke_scope(3);
  ASSERT_EQ(run({.action = 5, .floor = 12, .selection = 13}, out), G2_OK);
  const Request unselect{
      .action = 6, .floor = 12, .selection = 13, .authorization = out.authorization};
  EXPECT_EQ(run(unselect, out), G2A_BARRIER_PENDING);
  EXPECT_EQ(last_refusal().step, 0x0C12u);
  admission_.scope_drained(3);
  EXPECT_EQ(run(unselect, out), G2_OK);
}

TEST_F(Admission, RetirementEnumeratesOneUsersActiveRowsInGenerationOrder) {
  RetirementAnswer answer;
  Bytes reply;
  const auto enumerate = [&](std::uint64_t cursor, std::uint32_t rid = 1001) {
    Request q{.action = 7, .selection = cursor, .rid = rid, .request_id = 500 + cursor};
    const std::uint32_t result = admission_.enumerate(gai1(q), answer);
    reply = encode(answer);
    return result;
  };
  const auto tag = [&] { return std::string(reply.begin(), reply.begin() + 4); };
  ASSERT_EQ(enumerate(0), G2_OK);
  EXPECT_EQ(tag(), "GAE1") << "nothing installed";
  AdmissionCoordinator::Control out;
  const Bytes other{'o', 0, 't', 0};
  const Bytes third{'t', 0, 'h', 0};
  // A generation lies above the caller's floor and above every one given before.
  ASSERT_EQ(run({.floor = 20}, out), G2_OK);  // generation 21, the first row
  EXPECT_EQ(out.selection, 21u);
  ASSERT_EQ(run({.floor = 30, .app = other}, out), G2_OK);  // 31
  ASSERT_EQ(run({.floor = 40, .rid = 1002}, out), G2_OK);   // 41, another user's
  ASSERT_EQ(run({.floor = 25, .app = third}, out), G2_OK);  // 42, then unselected
  EXPECT_EQ(out.selection, 42u);
  ASSERT_EQ(run({.action = 6,
                 .floor = 25,
                 .selection = 42,
                 .authorization = out.authorization,
                 .app = third},
                out),
            G2_OK);
  // Selected again, the first row holds the newest generation.
  ASSERT_EQ(run({.floor = 21}, out), G2_OK);
  EXPECT_EQ(out.selection, 43u);
  std::vector<std::uint64_t> seen;
  for (std::uint64_t cursor = 0;;) {
    ASSERT_EQ(enumerate(cursor), G2_OK);
    EXPECT_EQ(base::load_le<std::uint64_t>(reply.data() + 8), 500 + cursor);
    if (tag() == "GAE1") break;
    ASSERT_EQ(tag(), "GAI1");
    EXPECT_EQ(base::load_le<std::uint16_t>(reply.data() + 6), 224u);
    EXPECT_EQ(base::load_le<std::uint32_t>(reply.data() + 16), 7u);
    EXPECT_EQ(base::load_le<std::uint64_t>(reply.data() + 184), 0u);
    cursor = base::load_le<std::uint64_t>(reply.data() + 32);
    seen.push_back(cursor);
    ASSERT_LE(seen.size(), 4u);
  }
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{31, 43}));
  // A cursor request carries no authorization.
  Request bad{.action = 7, .authorization = 1};
  EXPECT_EQ(admission_.enumerate(gai1(bad), answer), G2_NOT_VERIFIED);
  EXPECT_EQ(last_refusal().step, 0x0A09u);
}

Bytes policy_request(const std::function<void(Bytes&)>& change) {
  Bytes r(192, 0);
  const std::uint8_t header[8] = {'G', 'A', 'I', '1', 1, 0, 0xC0, 0};
  std::copy(std::begin(header), std::end(header), r.begin());
  base::store_le<std::uint64_t>(&r[8], 88);
  base::store_le<std::uint32_t>(&r[16], 8);
  std::fill(r.begin() + 56, r.begin() + 72, 1);
  base::store_le<std::uint64_t>(&r[72], 4096);
  std::fill(r.begin() + 80, r.begin() + 112, 9);
  change(r);
  return r;
}

TEST_F(Admission, TheInstallationPolicyCheckRefusesEachBadFieldAndCreatesAMissingNamespace) {
  struct Case {
    std::uint32_t sub_code;
    std::function<void(Bytes&)> change;
  };
  const Case cases[] = {
      {2, [](Bytes& r) { r[4] = 2; }},
      {3, [](Bytes& r) { base::store_le<std::uint64_t>(&r[8], 0); }},
      {5, [](Bytes& r) { r[40] = 1; }},
      {6, [](Bytes& r) { std::fill(r.begin() + 56, r.begin() + 72, 0); }},
      {7, [](Bytes& r) { base::store_le<std::uint64_t>(&r[72], 0x10000001); }},
      {8, [](Bytes& r) { std::fill(r.begin() + 80, r.begin() + 112, 0); }},
      {9, [](Bytes& r) { r[191] = 1; }},
  };
  AdmissionCoordinator::Control out;
  for (const auto& c : cases) {
    EXPECT_EQ(admission_.control(policy_request(c.change), 0, kNow, out), G2_NOT_VERIFIED);
    const AdmissionRefusal got = last_refusal();
    EXPECT_EQ(got.step, 0x0501u) << c.sub_code;
    EXPECT_EQ(got.observed, c.sub_code);
    EXPECT_EQ(got.kind, 4u);
    EXPECT_EQ(got.action, 8u);
    EXPECT_EQ(got.state, 15u);
  }
  // Nothing was selected yet: a well-formed request creates the namespace, as any open outside
  // a cleanup does, and is still refused for an owner without a route query; another
  // installation than the owner's is refused before the namespace is read.
  const auto none = [](Bytes&) {};
  ASSERT_FALSE(kernel_.wfp.provider(admission::kProvider));
  EXPECT_EQ(admission_.control(policy_request(none), 0, kNow, out), G2_NOT_VERIFIED);
  EXPECT_EQ(last_refusal().step, 0x0504u);
  EXPECT_EQ(last_refusal().observed, 4u);
  EXPECT_TRUE(kernel_.wfp.provider(admission::kProvider));
  ASSERT_EQ(run({}, out), G2_OK);
  const auto other = [](Bytes& r) { r[60] = 3; };
  EXPECT_EQ(admission_.control(policy_request(other), 0, kNow, out), G2_NOT_VERIFIED);
  EXPECT_EQ(last_refusal().step, 0x0103u);
}

TEST_F(Admission, TheUnloadStatusCountsTheOwnersRowsAndStaysReadableWithoutAnOwner) {
  std::array<std::uint8_t, 64> status{};
  const Id16 driver{0xD1, 0xD2};
  AdmissionCoordinator::Control out;
  ASSERT_EQ(run({}, out), G2_OK);
  ASSERT_EQ(run({.floor = 30, .app = Bytes{'x', 0}}, out), G2_OK);
  ASSERT_EQ(admission_.unload_status(gai1({.action = 9, .selection = 12}), driver, status), G2_OK);
  EXPECT_EQ(std::string(status.begin(), status.begin() + 4), "GAS1");
  EXPECT_EQ(base::load_le<std::uint16_t>(status.data() + 6), 64u);
  EXPECT_EQ(base::load_le<std::uint64_t>(status.data() + 8), 77u);
  EXPECT_EQ(base::load_le<std::uint32_t>(status.data() + 32), 2u);  // active rows
  EXPECT_EQ(base::load_le<std::uint32_t>(status.data() + 36), 1u);  // operational
  EXPECT_EQ(base::load_le<std::uint32_t>(status.data() + 44), 0x000FE001u);
  EXPECT_TRUE(std::equal(driver.begin(), driver.end(), status.begin() + 48));
  // Its shape, and the owner's installation, are checked.
  EXPECT_EQ(admission_.unload_status(gai1({.action = 9, .authorization = 1}), driver, status),
            G2_NOT_VERIFIED);
  EXPECT_EQ(last_refusal().step, 0x0A01u);
  EXPECT_EQ(last_refusal().observed, 3u);
  EXPECT_TRUE(std::all_of(status.begin(), status.end(), [](auto b) { return b == 0; }));
  EXPECT_EQ(admission_.unload_status(gai1({.action = 9, .installation = 4}), driver, status),
            G2_NOT_VERIFIED);
  EXPECT_EQ(last_refusal().step, 0x0103u);
  admission_.shutdown();
  ASSERT_EQ(admission_.unload_status(gai1({.action = 9}), driver, status), G2_OK);
  EXPECT_EQ(base::load_le<std::uint32_t>(status.data() + 32), 0u);
  EXPECT_EQ(base::load_le<std::uint32_t>(status.data() + 36), 0u);
}

TEST_F(Admission, TheRefusalReadReturnsTheNewestThirtyTwoFromItsCursor) {
  AdmissionCoordinator::Control out;
  for (std::uint64_t id = 1; id <= 40; ++id) {
    ASSERT_EQ(run({.action = 5, .selection = 99, .request_id = id}, out), G2_NOT_VERIFIED);
  }
  // The same refusal again only refreshes the newest entry.
  ASSERT_EQ(run({.action = 5, .selection = 99, .request_id = 40}, out), G2_NOT_VERIFIED);
  const Id16 driver{0xD1};
  std::array<std::uint8_t, 2112> read{};
  const auto refusals = [&](std::uint64_t cursor) {
    return admission_.read_refusals(gai1({.action = 10, .authorization = cursor}), driver, read);
  };
  ASSERT_EQ(refusals(0), G2_OK);
  EXPECT_EQ(std::string(read.begin(), read.begin() + 4), "GAR1");
  EXPECT_EQ(base::load_le<std::uint64_t>(read.data() + 32), 40u);  // total
  EXPECT_EQ(base::load_le<std::uint64_t>(read.data() + 40), 9u);   // first returned
  EXPECT_EQ(base::load_le<std::uint32_t>(read.data() + 48), 32u);
  EXPECT_EQ(base::load_le<std::uint64_t>(read.data() + 64), 9u);
  EXPECT_EQ(base::load_le<std::uint64_t>(read.data() + 64 + 8), 9u);  // its request id
  EXPECT_EQ(base::load_le<std::uint32_t>(read.data() + 64 + 24), 0x0A02u);
  EXPECT_EQ(base::load_le<std::uint64_t>(read.data() + 64 + 31 * 64), 40u);
  ASSERT_EQ(refusals(38), G2_OK);
  EXPECT_EQ(base::load_le<std::uint64_t>(read.data() + 40), 39u);
  EXPECT_EQ(base::load_le<std::uint32_t>(read.data() + 48), 2u);
  ASSERT_EQ(refusals(40), G2_OK);
  EXPECT_EQ(base::load_le<std::uint64_t>(read.data() + 40), 0u);
  EXPECT_EQ(base::load_le<std::uint32_t>(read.data() + 48), 0u);
  // The ring outlives the owner.
  admission_.shutdown();
  ASSERT_EQ(refusals(0), G2_OK);
  EXPECT_EQ(base::load_le<std::uint64_t>(read.data() + 32), 40u);
}

// A connect of the selected game (or of another program) from its user's process.
platform::filtering::ClassifyValues game_connect(const Bytes& app = kApp) {
  platform::filtering::ClassifyValues v;
  v.layer = platform::filtering::Layer::auth_connect_v4;
  v.protocol = 6;
  v.remote = {93, 184, 216, 34};
  v.remote_port = 443;
  v.local_port = 50000;
  v.app_id = app;
  const Bytes sd = descriptor(1001);
  v.sids.emplace_back(sd.begin() + 36, sd.begin() + 64);
  v.process_id = 1234;
  v.endpoint_id = 7;
  return v;
}

TEST_F(Admission, ASelectionIsSixPersistentFiltersThatPermitOnceTheDriverIsGone) {
  namespace fe = platform::filtering;
  AdmissionCoordinator::Control out;
  ASSERT_EQ(run({}, out), G2_OK);
  const auto provider = kernel_.wfp.provider(admission::kProvider);
  ASSERT_TRUE(provider.has_value());
  EXPECT_EQ(provider->provider_data, Bytes(16, 1));
  EXPECT_EQ(kernel_.wfp.sublayer(admission::kSublayer)->weight, 0x6000);
  for (std::uint32_t role = 0; role < admission::kRoles; ++role) {
    const auto f = kernel_.wfp.filter_by_key(admission::ga_key(role, 12, true));
    ASSERT_TRUE(f.has_value()) << role;
    EXPECT_EQ(f->layer, admission::ga_layer(role));
    EXPECT_EQ(f->flags, role < 2
                            ? fe::kFilterFlagPersistent | fe::kFilterFlagPermitIfCalloutUnregistered
                            : fe::kFilterFlagPersistent);
    EXPECT_EQ(f->weight, 15u);
    EXPECT_EQ(f->raw_context, 12u);
    EXPECT_EQ(base::load_le<std::uint64_t>(f->provider_data.data() + 32), 12u);
  }
  // Under a Direct lease the game's connect is admitted; once the driver is gone its connect
  // filters permit rather than block.
  ASSERT_EQ(lease_now(out), G2_OK);
  EXPECT_TRUE(kernel_.wfp.classify(game_connect()).permitted);  // a Direct lease admits
  admission_.shutdown();
  EXPECT_FALSE(kernel_.wfp.callout_registered(admission::ga_key(0, 0, false)));
  EXPECT_TRUE(kernel_.wfp.classify(game_connect()).permitted);
  EXPECT_TRUE(kernel_.wfp.filter_by_key(admission::ga_key(0, 12, true)).has_value());
}

TEST_F(Admission, TheVetoCalloutBlocksAnEnforcedSelectionsConnectOnlyWithoutRouteProof) {
  std::uint32_t answer = G2_OK;
  std::uint64_t asked_scope = 0;
  admission_.detach(&coordinator_);
  admission_.attach(&coordinator_, [&](std::uint64_t scope, const auto&) {
    asked_scope = scope;
    return answer;
  });
  AdmissionCoordinator::Control out;
  ASSERT_EQ(run({}, out), G2_OK);
  // Only selected: left as an unselected program's.
  answer = G2_NOT_VERIFIED;
  EXPECT_TRUE(kernel_.wfp.classify(game_connect()).permitted);
  const std::uint64_t now = kernel_.interrupt_time_ms();
  ASSERT_EQ(
      admission_.route_published(41, platform::sha256(kApp), platform::sha256(descriptor(1001)),
                                 kAccount, 12, now + 20000, 4, now),
      G2_OK);
  struct Case {
    const char* name;
    std::uint32_t answer;
    Bytes app;
    std::array<std::uint8_t, 4> remote;
    bool permitted;
  };
  const Case cases[] = {
      {"route proof", G2_OK, kApp, {93, 184, 216, 34}, true},
      {"no proof", G2_NOT_VERIFIED, kApp, {93, 184, 216, 34}, false},
      {"declined by the coordinator", G2A_ROUTE_DECLINED, kApp, {93, 184, 216, 34}, true},
      {"a local destination", G2_NOT_VERIFIED, kApp, {127, 0, 0, 1}, true},
      {"another program", G2_NOT_VERIFIED, Bytes{'x', 0}, {93, 184, 216, 34}, true},
  };
  for (const auto& c : cases) {
    answer = c.answer;
    auto v = game_connect(c.app);
    std::copy(c.remote.begin(), c.remote.end(), v.remote.begin());
    EXPECT_EQ(kernel_.wfp.classify(v).permitted, c.permitted) << c.name;
  }
  EXPECT_EQ(asked_scope, 41u);
  // A connect whose process is unknown is vetoed while enforced.
  auto anonymous = game_connect();
  anonymous.process_id = 0;
  EXPECT_FALSE(kernel_.wfp.classify(anonymous).permitted);
  // The grace after the route's end fails closed: 500 ms after it a connect without proof is
  // still vetoed, 1000 ms after it the row is no longer enforced.
  answer = G2_NOT_VERIFIED;
  const auto to = [&](std::uint64_t at) {
    const std::uint64_t t = kernel_.interrupt_time_ms();
    if (at > t) kernel_.advance_ms(at - t);
  };
  to(now + 20000 + 500);
  EXPECT_FALSE(kernel_.wfp.classify(game_connect()).permitted);
  to(now + 20000 + 1000);
  EXPECT_TRUE(kernel_.wfp.classify(game_connect()).permitted);
  ASSERT_EQ(admission_.route_published(41, platform::sha256(kApp), platform::sha256(descriptor(1001)),
                                       kAccount, 12, kernel_.interrupt_time_ms() + 20000, 4,
                                       kernel_.interrupt_time_ms()),
            G2_OK);
  EXPECT_FALSE(kernel_.wfp.classify(game_connect()).permitted);
  // A selection filter deleted behind the driver's back ends the row's authority at once.
  const auto session = kernel_.wfp.open_session(false);
  ASSERT_EQ(kernel_.wfp.delete_filter_by_key(session, admission::ga_key(2, 12, true)), 0u);
  EXPECT_TRUE(kernel_.wfp.classify(game_connect()).permitted);
}

// The veto callout is still asked after a heavier sublayer of another program decided: a connect
// it blocked stays blocked without a route query; one it permitted and took the write right of
// is still vetoed without route proof.
TEST_F(Admission, TheVetoCalloutLeavesABlockedConnectAndVetoesOverAnotherFiltersHardPermit) {
  std::uint32_t answer = G2_NOT_VERIFIED;
  std::uint32_t queries = 0;
  admission_.detach(&coordinator_);
  admission_.attach(&coordinator_, [&](std::uint64_t, const auto&) {
    ++queries;
    return answer;
  });
  AdmissionCoordinator::Control out;
  ASSERT_EQ(run({}, out), G2_OK);
  const std::uint64_t now = kernel_.interrupt_time_ms();
  ASSERT_EQ(
      admission_.route_published(41, platform::sha256(kApp), platform::sha256(descriptor(1001)),
                                 kAccount, 12, now + 20000, 4, now),
      G2_OK);
  namespace filtering = platform::filtering;
  const auto session = kernel_.wfp.open_session(true);
  filtering::Sublayer heavier;
  heavier.key = filtering::Guid{0xf0e1};
  heavier.weight = 0x7800;
  ASSERT_EQ(kernel_.wfp.add_sublayer(session, heavier), filtering::error::kSuccess);
  struct Case {
    const char* name;
    filtering::ActionType action;
    std::uint32_t flags;
    std::uint32_t answer;
    bool permitted;
    std::uint32_t queries;
  };
  const Case cases[] = {
      {"blocked before it", filtering::ActionType::block, 0, G2_OK, false, 0},
      {"a hard permit before it, no proof", filtering::ActionType::permit,
       filtering::kFilterFlagClearActionRight, G2_NOT_VERIFIED, false, 1},
      {"a hard permit before it, route proof", filtering::ActionType::permit,
       filtering::kFilterFlagClearActionRight, G2_OK, true, 1},
  };
  std::uint32_t key = 0xf0e2;
  for (const auto& c : cases) {
    filtering::Filter f;
    f.key = filtering::Guid{++key};
    f.sublayer = heavier.key;
    f.layer = filtering::Layer::auth_connect_v4;
    f.action = c.action;
    f.flags = c.flags;
    std::uint64_t id = 0;
    ASSERT_EQ(kernel_.wfp.add_filter(session, f, &id), filtering::error::kSuccess) << c.name;
    answer = c.answer;
    queries = 0;
    EXPECT_EQ(kernel_.wfp.classify(game_connect()).permitted, c.permitted) << c.name;
    EXPECT_EQ(queries, c.queries) << c.name;
    ASSERT_EQ(kernel_.wfp.delete_filter_by_id(session, id), filtering::error::kSuccess);
  }
}

// The read-only replies answer only a request of their own shape; any other is refused with the
// shape step, and the reply stays all zero.
TEST_F(Admission, TheUnloadStatusAndRefusalReadRefuseARequestOfAnotherShape) {
  AdmissionCoordinator::Control out;
  ASSERT_EQ(run({}, out), G2_OK);
  const Id16 driver{9, 9, 9};
  struct Case {
    const char* name;
    std::uint32_t action;  // 9 or 10: the reply asked for
    std::function<void(Bytes&)> change;
  };
  const auto set32 = [](std::size_t at, std::uint32_t value) {
    return [at, value](Bytes& r) { base::store_le<std::uint32_t>(&r[at], value); };
  };
  const Case cases[] = {
      {"status: another action", 9, set32(16, 10)},
      {"status: a lease length", 9, set32(20, 1000)},
      {"status: an application blob length", 9, set32(184, 8)},
      {"status: a descriptor length", 9, set32(188, 64)},
      {"status: a longer request", 9, [](Bytes& r) {
         r.resize(200);
         base::store_le<std::uint16_t>(&r[6], 200);
       }},
      {"refusals: another action", 10, set32(16, 9)},
      {"refusals: a lease length", 10, set32(20, 1)},
      {"refusals: an application blob length", 10, set32(184, 2)},
      {"refusals: a descriptor length", 10, set32(188, 64)},
      {"refusals: a zero request id", 10, [](Bytes& r) {
         base::store_le<std::uint64_t>(&r[8], 0);
       }},
  };
  for (const auto& c : cases) {
    Bytes request = gai1({.action = c.action, .selection = 12});
    c.change(request);
    if (c.action == 9) {
      std::array<std::uint8_t, 64> status{};
      status.fill(0xEE);
      EXPECT_EQ(admission_.unload_status(request, driver, status), G2_NOT_VERIFIED) << c.name;
      EXPECT_TRUE(std::all_of(status.begin(), status.end(), [](auto b) { return b == 0; }))
          << c.name;
    } else {
      std::array<std::uint8_t, 2112> read{};
      read.fill(0xEE);
      EXPECT_EQ(admission_.read_refusals(request, driver, read), G2_NOT_VERIFIED) << c.name;
      EXPECT_TRUE(std::all_of(read.begin(), read.end(), [](auto b) { return b == 0; })) << c.name;
    }
    EXPECT_EQ(last_refusal().step, 0x0A01u) << c.name;
    EXPECT_EQ(last_refusal().observed, 3u) << c.name;
  }
  // Action 2 through the control path is refused as a request the control never grants.
  EXPECT_EQ(run({.action = 2, .selection = 12}, out), G2_NOT_VERIFIED);
  EXPECT_EQ(last_refusal().step, 0x0A06u);
  EXPECT_EQ(last_refusal().observed, 2u);
}

TEST_F(Admission, TheInstallationPolicyAttestsExactlyTheObjectsTheOwnerHolds) {
  namespace fe = platform::filtering;
  admission_.detach(&coordinator_);
  admission_.attach(&coordinator_, [](std::uint64_t, const auto&) { return G2_OK; });
  AdmissionCoordinator::Control out;
  const auto none = [](Bytes&) {};
  // Before any select the namespace it creates is all the owner holds.
  ASSERT_EQ(admission_.control(policy_request(none), 0, kNow, out), G2_OK);
  ASSERT_EQ(run({}, out), G2_OK);
  ASSERT_EQ(admission_.control(policy_request(none), 0, kNow, out), G2_OK);
  const auto session = kernel_.wfp.open_session(false);
  struct Case {
    const char* name;
    std::function<void()> change;
    std::function<void()> undo;
    std::uint32_t step;
    std::uint32_t observed;
  };
  const std::uint64_t connect =
      kernel_.wfp.filter_by_key(admission::ga_key(0, 12, true))->filter_id;
  fe::Filter foreign = admission::ga_selection_filter(
      1, {13, kernel_.wfp.filter_by_key(admission::ga_key(1, 12, true))->provider_data});
  const fe::ProviderContext stored = *kernel_.wfp.provider_context(admission::ga_context_key(12));
  // The row's context put back as `change` leaves it, under the driver's descriptor.
  const auto replace_context = [&](const std::function<void(fe::ProviderContext&)>& change) {
    ASSERT_EQ(kernel_.wfp.delete_provider_context(session, stored.key), 0u);
    fe::ProviderContext c = stored;
    change(c);
    ASSERT_EQ(kernel_.wfp.add_provider_context(session, c), 0u);
    ASSERT_EQ(kernel_.wfp.set_security(session, c.key, admission::ga_security()), 0u);
  };
  fe::ProviderContext options = stored;
  options.key = {0x0C7, 7, 7, {}};
  options.type = 7;
  const Case cases[] = {
      {"a classify-options context under the provider",
       [&] { ASSERT_EQ(kernel_.wfp.add_provider_context(session, options), 0u); },
       [&] { ASSERT_EQ(kernel_.wfp.delete_provider_context(session, options.key), 0u); }, 0x0603,
       7},
      {"the row's context differs from the row",
       [&] { replace_context([](fe::ProviderContext& c) { c.data[8] ^= 1; }); },
       [&] { replace_context([](fe::ProviderContext&) {}); }, 0x0707,
       static_cast<std::uint32_t>(stored.data.size())},
      {"a context of a row the owner does not hold",
       [&] { replace_context([](fe::ProviderContext& c) { c.data[48] ^= 1; }); },
       [&] { replace_context([](fe::ProviderContext&) {}); }, 0x0705, 0},
      {"the row's context gone",
       [&] { ASSERT_EQ(kernel_.wfp.delete_provider_context(session, stored.key), 0u); },
       [&] {
         ASSERT_EQ(kernel_.wfp.add_provider_context(session, stored), 0u);
         ASSERT_EQ(kernel_.wfp.set_security(session, stored.key, admission::ga_security()), 0u);
       },
       0x0709, 0},
      {"a filter's weight changed",
       [&] { kernel_.wfp.tamper_filter(connect, [](fe::Filter& f) { f.weight = 16; }); },
       [&] { kernel_.wfp.tamper_filter(connect, [](fe::Filter& f) { f.weight = 15; }); }, 0x0412,
       7},
      {"a foreign filter under the provider",
       [&] { ASSERT_EQ(kernel_.wfp.add_filter(session, foreign, nullptr), 0u); },
       [&] { ASSERT_EQ(kernel_.wfp.delete_filter_by_key(session, foreign.key), 0u); }, 0x0407, 1},
      {"no coordinator attached", [&] { admission_.detach(&coordinator_); },
       [&] { admission_.attach(&coordinator_, [](std::uint64_t, const auto&) { return G2_OK; }); },
       0x0504, 3},
  };
  for (const auto& c : cases) {
    c.change();
    EXPECT_EQ(admission_.control(policy_request(none), 0, kNow, out), G2_NOT_VERIFIED) << c.name;
    EXPECT_EQ(last_refusal().step, c.step) << c.name;
    EXPECT_EQ(last_refusal().observed, c.observed) << c.name;
    c.undo();
  }
  // Unselected, the row's filters are gone and the check passes again.
  ASSERT_EQ(run({.action = 5, .selection = 12}, out), G2_OK);
  ASSERT_EQ(run({.action = 6, .selection = 12, .authorization = out.authorization}, out), G2_OK);
  EXPECT_FALSE(kernel_.wfp.filter_by_key(admission::ga_key(0, 12, true)).has_value());
  EXPECT_EQ(admission_.control(policy_request(none), 0, kNow, out), G2_OK);
}

TEST_F(Admission, ThePolicyCheckReadsInsideOneReadOnlyTransaction) {
  admission_.detach(&coordinator_);
  admission_.attach(&coordinator_, [](std::uint64_t, const auto&) { return G2_OK; });
  AdmissionCoordinator::Control out;
  ASSERT_EQ(run({}, out), G2_OK);
  const auto none = [](Bytes&) {};
  ASSERT_EQ(admission_.control(policy_request(none), 0, kNow, out), G2_OK);
  const auto other = kernel_.wfp.open_session(false);
  std::uint32_t during = 0;
  kernel_.wfp.after_filters(1, [&] { during = kernel_.wfp.begin(other); });
  EXPECT_EQ(admission_.control(policy_request(none), 0, kNow, out), G2_OK);
  EXPECT_EQ(during, platform::filtering::error::kTransactionInProgress)
      << "no other writer gets in while the check reads";
  ASSERT_EQ(kernel_.wfp.begin(other), 0u) << "the check ended its transaction";
  ASSERT_EQ(kernel_.wfp.abort(other), 0u);
  // The transaction that cannot be ended fails the check.
  kernel_.wfp.after_filters(1, [&] { kernel_.wfp.fail_call(1, 0x8032000F); });
  EXPECT_EQ(admission_.control(policy_request(none), 0, kNow, out), G2_NOT_VERIFIED);
  EXPECT_EQ(last_refusal().step, 0x0505u);
  EXPECT_EQ(last_refusal().status, 0x8032000Fu);
  EXPECT_EQ(admission_.control(policy_request(none), 0, kNow, out), G2_OK);
}

TEST_F(Admission, AnEngineStateChangeWhileTheNamespaceIsReadRefusesWhatWasRead) {
  admission_.detach(&coordinator_);
  admission_.attach(&coordinator_, [](std::uint64_t, const auto&) { return G2_OK; });
  AdmissionCoordinator::Control out;
  ASSERT_EQ(run({}, out), G2_OK);
  std::uint64_t selection = out.selection;
  const auto none = [](Bytes&) {};
  ASSERT_EQ(admission_.control(policy_request(none), 0, kNow, out), G2_OK);
  const auto restart = [&] {
    kernel_.wfp.set_running(false);
    kernel_.wfp.set_running(true);
  };
  const auto stop = [&] { kernel_.wfp.set_running(false); };
  struct Case {
    const char* name;
    bool reconciling;  // the owner's state changed before, so the check reconciles first
    std::function<void()> change;
    std::uint32_t step;
    std::uint32_t observed;
  };
  const Case cases[] = {
      {"a restart while reconcile reads the filters", true, restart, 0x040C, 1},
      {"a stop while reconcile reads the filters", true, stop, 0x040C, 1 | 4},
      // The change leaves the owner not operational, the first state the check names.
      {"a restart while the policy check reads the filters", false, restart, 0x0504, 1},
      {"a stop while the policy check reads the filters", false, stop, 0x0503, 0},
  };
  for (const auto& c : cases) {
    if (c.reconciling) restart();
    // The sixth enumeration is the last read of either check, one per role.
    bool changed = false;
    kernel_.wfp.after_filters(6, [&] {
      changed = true;
      c.change();
    });
    EXPECT_EQ(admission_.control(policy_request(none), 0, kNow, out), G2_NOT_VERIFIED) << c.name;
    EXPECT_TRUE(changed) << c.name;
    EXPECT_EQ(last_refusal().step, c.step) << c.name;
    EXPECT_EQ(last_refusal().observed, c.observed) << c.name;
    // Nothing read across the change is trusted: the row must be selected again before it
    // routes, and the next open reconciles from scratch.
    EXPECT_EQ(route(3, selection, 4), G2_NOT_VERIFIED) << c.name;
    kernel_.wfp.set_running(true);
    EXPECT_EQ(admission_.control(policy_request(none), 0, kNow, out), G2_OK) << c.name;
    ASSERT_EQ(run({.floor = selection}, out), G2_OK) << c.name;
    selection = out.selection;
  }
  EXPECT_EQ(route(3, selection, 4), G2_OK) << "selected again, the row routes";
}

TEST_F(Admission, ANewOwnerOnTheSameMachineRebuildsItsRowsFromTheFiltersAndReplacesThem) {
  AdmissionCoordinator::Control out;
  ASSERT_EQ(run({}, out), G2_OK);
  admission_.shutdown();
  AdmissionCoordinator next(kernel_);
  ASSERT_EQ(next.initialize(), G2_OK);
  next.attach(&coordinator_, [](std::uint64_t, const auto&) { return G2_OK; });
  const auto none = [](Bytes&) {};
  EXPECT_EQ(next.control(policy_request(none), 0, kNow, out), G2_OK);
  // The rebuilt row has no authority until this owner selects it again, which replaces its
  // filters with the new generation's.
  EXPECT_EQ(next.route_published(41, platform::sha256(kApp), platform::sha256(descriptor(1001)),
                                 kAccount, 12, kNow + 20000, 4, kNow),
            G2_NOT_VERIFIED);
  ASSERT_EQ(next.control(gai1({.floor = 12}), 0, kNow, out), G2_OK);
  EXPECT_EQ(out.selection, 13u);
  EXPECT_FALSE(kernel_.wfp.filter_by_key(admission::ga_key(0, 12, true)).has_value());
  EXPECT_TRUE(kernel_.wfp.filter_by_key(admission::ga_key(0, 13, true)).has_value());
  EXPECT_EQ(next.control(policy_request(none), 0, kNow, out), G2_OK);
}

// The driver keeps no other memory of its selections than their provider contexts: a live
// selection's and a tombstone's, each carrying its policy record, from which a new owner
// rebuilds every row, tombstones included.
TEST_F(Admission, EachSelectionIsAProviderContextFromWhichANewOwnerRebuildsItsRowsTombstonesToo) {
  AdmissionCoordinator::Control out;
  ASSERT_EQ(run({}, out), G2_OK);
  ASSERT_EQ(out.selection, 12u);
  const auto live = kernel_.wfp.provider_context(admission::ga_context_key(12));
  ASSERT_TRUE(live.has_value());
  std::uint32_t value = 0;
  EXPECT_EQ(admission::ga_context_refusal(*live, 12, value), 0u);
  EXPECT_EQ(live->name, "Quorvan durable selection generation");
  EXPECT_EQ(live->data.size(), 192 + kApp.size() + 64);
  EXPECT_EQ(base::load_le<std::uint64_t>(live->data.data() + 32), 12u) << "the generation";
  // Another user's selection at the same caller floor is a generation of its own: its keys
  // never meet the first selection's.
  ASSERT_EQ(run({.rid = 1002}, out), G2_OK);
  const std::uint64_t second = out.selection;
  EXPECT_EQ(second, 13u);
  EXPECT_TRUE(kernel_.wfp.filter_by_key(admission::ga_key(0, 12, true)).has_value());
  ASSERT_EQ(run({.action = 5, .selection = 12}, out), G2_OK);
  ASSERT_EQ(run({.action = 6, .selection = 12, .authorization = out.authorization}, out), G2_OK);
  const auto tombstone = kernel_.wfp.provider_context(admission::ga_context_key(12));
  ASSERT_TRUE(tombstone.has_value());
  EXPECT_EQ(tombstone->name, "Quorvan retired selection generation");
  EXPECT_EQ(base::load_le<std::uint32_t>(tombstone->data.data() + 16), 6u);
  EXPECT_FALSE(kernel_.wfp.filter_by_key(admission::ga_key(0, 12, true)).has_value());

  admission_.shutdown();
  AdmissionCoordinator next(kernel_);
  ASSERT_EQ(next.initialize(), G2_OK);
  next.attach(&coordinator_, [](std::uint64_t, const auto&) { return G2_OK; });
  // The tombstone came back as one: its status answers, it takes no lease.
  ASSERT_EQ(next.control(gai1({.action = 5, .selection = 12}), 0, kNow, out), G2_OK);
  EXPECT_EQ(out.selection, 12u);
  EXPECT_EQ(
      next.control(
          gai1({.action = 3, .selection = 12, .authorization = out.authorization, .ms = 1000}),
          kNow + 1000, kNow, out),
      G2_NOT_VERIFIED);
  EXPECT_EQ(next.ring().back().step, 0x0A05u);
  ASSERT_EQ(next.control(gai1({.action = 5, .selection = second, .rid = 1002}), 0, kNow, out),
            G2_OK);
  std::uint64_t floor = 0;
  ASSERT_EQ(next.inspect_floor(floor), G2_OK);
  EXPECT_EQ(floor, second);
  // A select of the tombstone's application and user revives its row under a new generation.
  ASSERT_EQ(next.control(gai1({.floor = 12}), 0, kNow, out), G2_OK);
  EXPECT_GT(out.selection, second);
  EXPECT_FALSE(kernel_.wfp.provider_context(admission::ga_context_key(12)).has_value());
  EXPECT_TRUE(kernel_.wfp.provider_context(admission::ga_context_key(out.selection)).has_value());
}

// A context that is not exactly the driver's refuses the rebuild, which changes nothing.
TEST_F(Admission, ReconcileRefusesAProviderContextThatIsNotExactlyASelections) {
  struct Case {
    const char* name;
    std::function<void(filtering::ProviderContext&)> change;
    std::uint32_t step;
    std::uint32_t observed;
  };
  const std::vector<Case> cases = {
      {"flags", [](auto& c) { c.flags = 0; }, 0x0308, 3},
      {"provider data", [](auto& c) { c.provider_data = {1}; }, 0x0308, 5},
      {"action", [](auto& c) { base::store_le<std::uint32_t>(c.data.data() + 16, 2); }, 0x0308, 7},
      {"key", [](auto& c) { c.key = admission::ga_context_key(99); }, 0x0308, 2},
      {"policy", [](auto& c) { c.data.pop_back(); }, 0x0305, 0},
      {"installation", [](auto& c) { c.data[60] = 9; }, 0x0307, 0},
      {"duplicate",
       [](auto& c) {
         c.key = admission::ga_context_key(40);
         base::store_le<std::uint64_t>(c.data.data() + 32, 40);
       },
       0x0309, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::kernel::Kernel kernel;
    AdmissionCoordinator owner(kernel);
    ASSERT_EQ(owner.initialize(), G2_OK);
    owner.attach(&coordinator_);
    AdmissionCoordinator::Control out;
    ASSERT_EQ(owner.control(gai1({}), 0, kNow, out), G2_OK);
    owner.shutdown();
    // Changed from outside the driver: the duplicate is added beside the original.
    auto context = *kernel.wfp.provider_context(admission::ga_context_key(12));
    const auto session = kernel.wfp.open_session(false);
    if (std::string(c.name) != "duplicate") {
      ASSERT_EQ(kernel.wfp.delete_provider_context(session, context.key), 0u);
    }
    c.change(context);
    ASSERT_EQ(kernel.wfp.add_provider_context(session, context), 0u);
    ASSERT_EQ(kernel.wfp.set_security(session, context.key, admission::ga_security()), 0u);
    AdmissionCoordinator next(kernel);
    ASSERT_EQ(next.initialize(), G2_OK);
    next.attach(&coordinator_);
    EXPECT_EQ(next.control(gai1({.action = 5, .selection = 12}), 0, kNow, out), G2_NOT_VERIFIED);
    const auto refusal = next.ring().back();
    EXPECT_EQ(refusal.step, c.step);
    if (c.observed != 0) {
      EXPECT_EQ(refusal.observed, c.observed);
    }
    EXPECT_TRUE(kernel.wfp.filter_by_key(admission::ga_key(0, 12, true)).has_value())
        << "nothing is deleted";
  }
}

// A descriptor of LocalSystem's with the given access entries (each type, flags, mask, SID).
struct Ace {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t mask = 0x10000000;
  Bytes sid = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
};
Bytes owned_descriptor(const std::vector<Ace>& aces, std::uint16_t dacl_count = 0) {
  const Bytes system = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
  Bytes acl(8, 0);
  acl[0] = 2;
  for (const auto& a : aces) {
    Bytes e = {a.type, a.flags, 0, 0, 0, 0, 0, 0};
    base::store_le<std::uint16_t>(&e[2], static_cast<std::uint16_t>(8 + a.sid.size()));
    base::store_le<std::uint32_t>(&e[4], a.mask);
    e.insert(e.end(), a.sid.begin(), a.sid.end());
    acl.insert(acl.end(), e.begin(), e.end());
  }
  base::store_le<std::uint16_t>(&acl[2], static_cast<std::uint16_t>(acl.size()));
  base::store_le<std::uint16_t>(
      &acl[4], dacl_count != 0 ? dacl_count : static_cast<std::uint16_t>(aces.size()));
  Bytes d(20, 0);
  d[0] = 1;
  base::store_le<std::uint16_t>(&d[2], 0x9004);
  base::store_le<std::uint32_t>(&d[4], 20);
  base::store_le<std::uint32_t>(&d[16], 32);
  d.insert(d.end(), system.begin(), system.end());
  d.insert(d.end(), acl.begin(), acl.end());
  return d;
}

// The owner and access list every durable admission object must keep, first refusal named.
TEST(AdmissionAccessList, OnlyLocalSystemsOwnedProtectedListPasses) {
  const Bytes admins = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0};
  const Bytes user = {1, 5, 0,  0, 0, 0, 0,  5, 21, 0, 0,    0, 11, 0,
                      0, 0, 22, 0, 0, 0, 33, 0, 0,  0, 0xE9, 3, 0,  0};
  EXPECT_EQ(admission::ga_acl_reason(admission::ga_security()), 0u) << "the driver's own";
  EXPECT_EQ(admission::ga_acl_reason(owned_descriptor({Ace{}})), 0u);
  struct Case {
    const char* name;
    Bytes descriptor;
    std::uint32_t reason;
  };
  auto with = [](Bytes d, std::size_t at, std::uint8_t value) {
    d[at] = value;
    return d;
  };
  const Bytes good = owned_descriptor({Ace{}});
  const std::vector<Case> cases = {
      {"short", Bytes(good.begin(), good.begin() + 12), 2},
      {"revision", with(good, 0, 2), 2},
      {"absolute", with(good, 3, 0x10), 2},
      {"no owner", with(good, 4, 0), 3},
      {"owner not LocalSystem", with(good, 28, 19), 3},
      {"no DACL", with(good, 2, 0x00), 4},
      {"DACL revision", with(good, 32, 1), 5},
      {"no entry", owned_descriptor({}), 5},
      {"entry count beyond eight", owned_descriptor({Ace{}}, 0xFFFF), 5},
      {"nine entries", owned_descriptor(std::vector<Ace>(9, Ace{})), 5},
      {"entry too small", with(good, 42, 2), 6},
      {"entry beyond the DACL", with(good, 42, 40), 6},
      {"audit entry", with(good, 40, 2), 7},
      {"allow for Administrators", owned_descriptor({Ace{}, Ace{0, 0, 0x10000000, admins}}), 9},
      {"allow for a user", owned_descriptor({Ace{0, 0, 0x10000000, user}, Ace{}}), 9},
      {"read only", owned_descriptor({Ace{0, 0, 0x80000000}}), 10},
      {"inherit only", owned_descriptor({Ace{0, 0x08, 0x10000000}}), 10},
      {"deny for a user beside it", owned_descriptor({Ace{1, 0, 0x10000000, user}, Ace{}}), 0},
      {"write DAC and delete", owned_descriptor({Ace{0, 0, 0x00050000}}), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(admission::ga_acl_reason(c.descriptor), c.reason) << c.name;
  }
  EXPECT_EQ(admission::ga_sid_class({}), 0u);
  EXPECT_EQ(admission::ga_sid_class(Ace{}.sid), 1u);
  EXPECT_EQ(admission::ga_sid_class(admins), 2u);
  EXPECT_EQ(admission::ga_sid_class(user), 3u);
}

// Each durable object is given the driver's descriptor; one whose access list was changed from
// outside refuses the requests that rely on it, with its kind's step.
TEST_F(Admission, AnObjectWhoseAccessListWasChangedIsRefused) {
  AdmissionCoordinator::Control out;
  ASSERT_EQ(run({}, out), G2_OK);
  for (const auto& key :
       {admission::kProvider, admission::kSublayer, admission::ga_key(3, 0, false),
        admission::ga_key(0, 12, true), admission::ga_context_key(12)}) {
    EXPECT_EQ(kernel_.wfp.security_info(key), admission::ga_security());
  }
  const auto session = kernel_.wfp.open_session(false);
  const Bytes admins_owned = [] {
    Bytes d = owned_descriptor({Ace{}});
    d[28] = 32;  // the owner S-1-5-32
    return d;
  }();
  struct Case {
    filtering::Guid key;
    std::uint32_t step;
    std::uint32_t where;
  };
  for (const auto& c : {Case{admission::ga_key(3, 0, false), 0x0226, 3},
                        Case{admission::ga_key(2, 12, true), 0x040E, 2},
                        Case{admission::kProvider, 0x0206, 0xFFFF}}) {
    ASSERT_EQ(kernel_.wfp.set_security(session, c.key, admins_owned), 0u);
    EXPECT_EQ(run({.action = 5, .selection = 12}, out), G2_NOT_VERIFIED);
    EXPECT_EQ(last_refusal().step, c.step);
    EXPECT_EQ(last_refusal().observed, 3u) << "the owner";
    EXPECT_EQ(last_refusal().where & 0xFFFF, c.where);
    ASSERT_EQ(kernel_.wfp.set_security(session, c.key, admission::ga_security()), 0u);
    ASSERT_EQ(run({.action = 5, .selection = 12}, out), G2_OK) << "the driver's own again";
  }
  // A context's is read when the rows are rebuilt.
  ASSERT_EQ(kernel_.wfp.set_security(session, admission::ga_context_key(12), admins_owned), 0u);
  kernel_.wfp.set_running(false);
  kernel_.wfp.set_running(true);
  EXPECT_EQ(run({.action = 5, .selection = 12}, out), G2_NOT_VERIFIED);
  EXPECT_EQ(last_refusal().step, 0x030Bu);
}

// The dump words of the newest event-log entry the kernel holds (none: all zero).
std::array<std::uint32_t, 18> newest_event(const platform::kernel::Kernel& kernel) {
  std::array<std::uint32_t, 18> words{};
  const auto log = kernel.error_log_entries();
  if (log.empty() || log.back().size() != 112) return words;
  for (std::size_t i = 0; i < words.size(); ++i) {
    words[i] = base::load_le<std::uint32_t>(log.back().data() + 40 + 4 * i);
  }
  return words;
}

TEST_F(Admission, ANamespaceCreatedAndThenRefusedIsDeletedAgainAndTheEntrySaysSo) {
  // The runtime registration the verification asks for is missing, which the create does not see.
  ASSERT_EQ(kernel_.wfp.unregister_callout(admission::ga_key(0, 0, false)), 0u);
  AdmissionCoordinator::Control out;
  EXPECT_EQ(run({}, out), G2_NOT_VERIFIED);
  EXPECT_EQ(last_refusal().step, 0x0221u) << "the verification's refusal stays the call's step";
  EXPECT_FALSE(kernel_.wfp.provider(admission::kProvider).has_value());
  EXPECT_FALSE(kernel_.wfp.callout(admission::ga_key(1, 0, false)).has_value());
}

// An access list's refusal reaches the event log with what the check examined: the entry's
// mask, the entry count, type, flags and SID classes, and the descriptor's control and revision.
TEST_F(Admission, AnAccessListRefusalsEventNamesWhatTheCheckExamined) {
  AdmissionCoordinator::Control out;
  ASSERT_EQ(run({}, out), G2_OK);
  const auto session = kernel_.wfp.open_session(false);
  const Bytes user = {1, 5, 0,  0, 0, 0, 0,  5, 21, 0, 0,    0, 11, 0,
                      0, 0, 22, 0, 0, 0, 33, 0, 0,  0, 0xE9, 3, 0,  0};
  struct Case {
    const char* name;
    Bytes descriptor;
    std::uint32_t reason;
    std::array<std::uint32_t, 3> extra;
  };
  Bytes other_owner = owned_descriptor({Ace{}});
  other_owner[28] = 32;
  const Case cases[] = {
      {"another owner", other_owner, 3, {0, 3u << 24, 0x9004}},
      {"LocalSystem may only read",
       owned_descriptor({Ace{.mask = 0x80000000}}),
       10,
       {0x80000000, 1 | 1u << 24 | 1u << 28, 0x9004 | 2u << 16}},
      {"a user is allowed too",
       owned_descriptor({Ace{}, Ace{.flags = 2, .sid = user}}),
       9,
       {0x10000000, 2 | 2u << 16 | 1u << 24 | 3u << 28, 0x9004 | 2u << 16}},
  };
  const auto callout = admission::ga_key(3, 0, false);
  for (const auto& c : cases) {
    ASSERT_EQ(kernel_.wfp.set_security(session, callout, c.descriptor), 0u) << c.name;
    EXPECT_EQ(run({.action = 5, .selection = 12}, out), G2_NOT_VERIFIED) << c.name;
    const auto words = newest_event(kernel_);
    EXPECT_EQ(words[2], 0x0226u) << c.name;
    EXPECT_EQ(words[7], c.reason) << c.name;
    EXPECT_EQ(words[8], 2u) << c.name << ": a callout";
    EXPECT_EQ((std::array<std::uint32_t, 3>{words[9], words[10], words[11]}), c.extra) << c.name;
    ASSERT_EQ(kernel_.wfp.set_security(session, callout, admission::ga_security()), 0u);
  }
}

// The event log gets the first refusal of each call within a budget of 16 entries a load; an
// entry repeating the last is counted into the next one written instead; a routine state
// refusal of a control request reaches the ring only, the installation policy's reaches both.
TEST_F(Admission, TheEventLogKeepsItsBudgetAndFoldsRepeats) {
  AdmissionCoordinator::Control out;
  ASSERT_EQ(run({}, out), G2_OK);
  const auto logged = [&] { return kernel_.error_log_entries().size(); };
  // A request id of 0 is refused for its shape, under whatever action it names.
  const auto shapeless = [&](std::uint32_t action) {
    EXPECT_EQ(run({.action = action, .request_id = 0}, out), G2_NOT_VERIFIED);
  };
  EXPECT_EQ(run({.action = 5, .selection = 99}, out), G2_NOT_VERIFIED);
  EXPECT_EQ(last_refusal().step, 0x0A02u) << "an unknown selection";
  EXPECT_EQ(logged(), 0u) << "a routine state refusal";
  const auto none = [](Bytes&) {};
  EXPECT_EQ(admission_.control(policy_request(none), 0, kNow, out), G2_NOT_VERIFIED);
  ASSERT_EQ(logged(), 1u) << "the policy check's state refusal";
  EXPECT_EQ(newest_event(kernel_)[2], 0x0504u);
  EXPECT_EQ(newest_event(kernel_)[0], 0x31413247u);
  EXPECT_EQ(newest_event(kernel_)[15], 1u);
  EXPECT_EQ(newest_event(kernel_)[12] & 0x1, 0x1u) << "operational";
  shapeless(100);
  shapeless(100);
  EXPECT_EQ(logged(), 2u) << "a repeat";
  shapeless(101);
  ASSERT_EQ(logged(), 3u);
  EXPECT_EQ(newest_event(kernel_)[16], 1u) << "one repeat folded";
  EXPECT_EQ(newest_event(kernel_)[15], 4u) << "the repeat was still seen";
  EXPECT_EQ(newest_event(kernel_)[5], 101u);
  for (std::uint32_t action = 102; logged() < 16; ++action) shapeless(action);
  EXPECT_EQ(newest_event(kernel_)[17], 1u) << "the last of the budget";
  shapeless(200);
  EXPECT_EQ(logged(), 16u);
  EXPECT_EQ(last_refusal().action, 200u) << "the ring still has it";
}

TEST_F(Admission, ARemovalDeletesEveryAdmissionObjectAndTheRecoveryToolCanProveIt) {
  AdmissionCoordinator::Control out;
  std::uint64_t floor = 99;
  ASSERT_EQ(admission_.inspect_floor(floor), G2_OK);
  EXPECT_EQ(floor, 0u);  // nothing installed
  ASSERT_EQ(run({}, out), G2_OK);
  ASSERT_EQ(admission_.inspect_floor(floor), G2_OK);
  EXPECT_EQ(floor, 12u);
  const Id16 ours{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  EXPECT_EQ(admission_.recovery_verify(ours), G2_NOT_VERIFIED);
  EXPECT_EQ(last_refusal().step, 0x0911u);
  EXPECT_EQ(last_refusal().observed & 0x83u, 0x83u);  // not removing, not removed, registered
  const Id16 other{3};
  EXPECT_EQ(admission_.remove(other), G2_NOT_VERIFIED);
  EXPECT_EQ(last_refusal().step, 0x0801u);
  EXPECT_TRUE(kernel_.wfp.filter_by_key(admission::ga_key(0, 12, true)).has_value());

  // An established flow of a receipted connect: the removal takes its context off the flow.
  admission_.process_create(1234);
  ASSERT_EQ(lease_now(out), G2_OK);
  auto connect = game_connect();
  ASSERT_TRUE(kernel_.wfp.classify(connect).permitted);
  connect.layer = platform::filtering::Layer::flow_established_v4;
  connect.flow_handle = 0xF10;
  kernel_.wfp.classify(connect);
  ASSERT_EQ(admission_.remove(ours), G2_OK);
  EXPECT_FALSE(kernel_.wfp.provider(admission::kProvider).has_value());
  EXPECT_FALSE(kernel_.wfp.sublayer(admission::kSublayer).has_value());
  for (std::uint32_t role = 0; role < admission::kRoles; ++role) {
    EXPECT_FALSE(kernel_.wfp.filter_by_key(admission::ga_key(role, 12, true)).has_value());
    EXPECT_FALSE(kernel_.wfp.callout(admission::ga_key(role, 0, false)).has_value());
    EXPECT_FALSE(kernel_.wfp.callout_registered(admission::ga_key(role, 0, false)));
  }
  // The coordinator still attached is the one thing left to prove absent.
  EXPECT_EQ(admission_.recovery_verify(ours), G2_NOT_VERIFIED);
  EXPECT_EQ(last_refusal().observed, 0x8u);
  admission_.detach(&coordinator_);
  EXPECT_EQ(admission_.recovery_verify(ours), G2_OK);
  // Ordinary requests are refused once removal began.
  EXPECT_EQ(run({}, out), G2_NOT_VERIFIED);
  EXPECT_EQ(last_refusal().step, 0x0102u);
}

TEST_F(Admission, ShutdownTriesARefusedUnregistrationAgainUntilEveryCalloutIsGone) {
  AdmissionCoordinator::Control out;
  ASSERT_EQ(run({}, out), G2_OK);
  // The first release the shutdown asks of the engine is refused once.
  kernel_.wfp.fail_call(1, platform::filtering::error::kInUse);
  admission_.shutdown();
  for (std::uint32_t role = 0; role < admission::kRoles; ++role) {
    EXPECT_FALSE(kernel_.wfp.callout_registered(admission::ga_key(role, 0, false))) << role;
  }
  // The persistent namespace stays for the next load.
  EXPECT_TRUE(kernel_.wfp.callout(admission::ga_key(0, 0, false)).has_value());
}

TEST_F(Admission, ARemovalWithNothingInstalledRefusesAStrayObjectWithTheAdmissionKey) {
  namespace fe = platform::filtering;
  const auto session = kernel_.wfp.open_session(false);
  fe::Sublayer stray;
  stray.key = admission::kSublayer;
  ASSERT_EQ(kernel_.wfp.add_sublayer(session, stray), 0u);
  const Id16 ours{1};
  EXPECT_EQ(admission_.remove(ours), G2_NOT_VERIFIED);
  EXPECT_EQ(last_refusal().step, 0x0802u);
  ASSERT_EQ(kernel_.wfp.delete_sublayer(session, admission::kSublayer), 0u);
  EXPECT_EQ(admission_.remove(ours), G2_OK);
}

TEST_F(Admission, AnEarlierVersionsConnectFiltersAreRewrittenToPermitWhileNoDriverRuns) {
  namespace fe = platform::filtering;
  AdmissionCoordinator::Control out;
  ASSERT_EQ(run({}, out), G2_OK);
  admission_.shutdown();
  const auto flags = [&](std::uint32_t role) {
    return kernel_.wfp.filter_by_key(admission::ga_key(role, 12, true))->flags;
  };
  for (std::uint32_t role : {0u, 1u}) {
    kernel_.wfp.tamper_filter(kernel_.wfp.filter_by_key(admission::ga_key(role, 12, true))->filter_id,
                              [](fe::Filter& f) { f.flags = fe::kFilterFlagPersistent; });
  }
  {
    // Six registrations, the transaction's begin, then per filter its delete, its add and its
    // descriptor: the second add fails, and the first filter is put back by the abort, which
    // fails too (the transaction ends all the same).
    kernel_.wfp.fail_call(12, 0xC0000001);
    kernel_.wfp.fail_call(13, 0xC0000002);
    AdmissionCoordinator failing(kernel_);
    ASSERT_EQ(failing.initialize(), G2_OK) << "a failed rewrite never fails the load";
    for (std::uint32_t role : {0u, 1u}) EXPECT_EQ(flags(role), fe::kFilterFlagPersistent);
    const AdmissionRefusal got = failing.ring().back();
    EXPECT_EQ(got.step, 0x0D05u);
    EXPECT_EQ(got.entry, 10u);
    EXPECT_EQ(got.observed, 6u);  // the add
    EXPECT_EQ(got.expected, 2u);  // legacy filters found
    EXPECT_EQ(got.status, 0xC0000001u);
    // The event-log entry's extras: the one filter rewritten before the failure, and the
    // abort's own status.
    const auto words = newest_event(kernel_);
    EXPECT_EQ(words[2], 0x0D05u);
    EXPECT_EQ(words[9], 1u);
    EXPECT_EQ(words[10], 0xC0000002u);
  }
  {
    // A legacy filter whose descriptor is not the driver's own is never rewritten.
    const auto session = kernel_.wfp.open_session(false);
    const auto key = admission::ga_key(1, 12, true);
    Bytes foreign = admission::ga_security();
    foreign[28] = 32;  // owned by S-1-5-32
    ASSERT_EQ(kernel_.wfp.set_security(session, key, foreign), 0u);
    AdmissionCoordinator refusing(kernel_);
    ASSERT_EQ(refusing.initialize(), G2_OK);
    for (std::uint32_t role : {0u, 1u}) EXPECT_EQ(flags(role), fe::kFilterFlagPersistent);
    EXPECT_EQ(refusing.ring().back().step, 0x0D05u);
    EXPECT_EQ(refusing.ring().back().observed, 9u);
    ASSERT_EQ(kernel_.wfp.set_security(session, key, admission::ga_security()), 0u);
  }
  AdmissionCoordinator next(kernel_);
  ASSERT_EQ(next.initialize(), G2_OK);
  for (std::uint32_t role : {0u, 1u}) EXPECT_EQ(flags(role), admission::ga_filter_flags(role));
  const auto lines = kernel_.debug_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Quorvan Gen2: 2 legacy admission filter(s) rewritten to "
                      "PERMIT_IF_CALLOUT_UNREGISTERED\n"),
            lines.end());
  next.attach(&coordinator_, [](std::uint64_t, const auto&) { return G2_OK; });
  const auto none = [](Bytes&) {};
  EXPECT_EQ(next.control(policy_request(none), 0, kNow, out), G2_OK);
}

TEST_F(Admission, AConnectOfAProcessSeenCreatedHoldsAReceiptItsFlowCarriesUntilItEnds) {
  namespace fe = platform::filtering;
  AdmissionCoordinator::Control out;
  ASSERT_EQ(run({}, out), G2_OK);
  ASSERT_EQ(lease_now(out), G2_OK);
  const auto status = [&] {
    std::array<std::uint8_t, 64> s{};
    EXPECT_EQ(admission_.unload_status(gai1({.action = 9, .selection = 12}), Id16{1}, s), G2_OK);
    return std::array<std::uint32_t, 4>{base::load_le<std::uint32_t>(s.data() + 16),
                                        base::load_le<std::uint32_t>(s.data() + 20),
                                        base::load_le<std::uint32_t>(s.data() + 24),
                                        base::load_le<std::uint32_t>(s.data() + 28)};
  };
  // Not seen created: admitted under the lease, but no receipt.
  EXPECT_TRUE(kernel_.wfp.classify(game_connect()).permitted);
  EXPECT_EQ(status(), (std::array<std::uint32_t, 4>{0, 0, 0, 0}));
  admission_.process_create(1234);
  auto connect = game_connect();
  EXPECT_TRUE(kernel_.wfp.classify(connect).permitted);
  EXPECT_EQ(status(), (std::array<std::uint32_t, 4>{0, 0, 1, 1}));  // one receipt, one process
  // Its established flow carries the receipt's sequence; the flow's end frees the receipt.
  auto established = connect;
  established.layer = fe::Layer::flow_established_v4;
  established.flow_handle = 0xF10;
  kernel_.wfp.classify(established);
  EXPECT_EQ(status(), (std::array<std::uint32_t, 4>{1, 0, 1, 1}));
  kernel_.wfp.end_flow(0xF10);
  EXPECT_EQ(status(), (std::array<std::uint32_t, 4>{0, 0, 0, 1}));
  // The process's exit closes what it still holds and forgets it.
  connect.endpoint_id = 8;
  EXPECT_TRUE(kernel_.wfp.classify(connect).permitted);
  admission_.process_exit(1234);
  const auto after = status();
  EXPECT_EQ(after[3], 0u);
}

// What the route service builds the driver reads, and what the driver answers the service's
// readers accept: both sides go through one layout of each admission record.
TEST_F(Admission, TheServicesRequestsAndReadersMeetTheDriverThroughOneLayout) {
  namespace control = v1_gen2_control;
  using control::AdmissionAction;
  const Bytes sd = descriptor(1001);
  control::AdmissionBinding binding;
  binding.installation.fill(1);
  binding.device.fill(2);
  binding.account = kAccount;
  binding.application_digest = platform::sha256(kApp);
  binding.descriptor_digest = platform::sha256(sd);
  binding.floor = 11;
  binding.catalogue = 7;
  // The installation policy check asks the route coordinator about the selection's routes.
  admission_.detach(&coordinator_);
  admission_.attach(&coordinator_, [](std::uint64_t, const auto&) { return G2_OK; });
  const auto build = [&](std::uint64_t id, AdmissionAction action, std::uint64_t selection,
                         std::uint64_t authorization = 0, std::uint32_t ms = 0) {
    auto request = control::build_admission_header(id, action, binding, selection,
                                                   authorization, ms);
    EXPECT_TRUE(request.ok());
    return request.ok() ? request.value() : Bytes{};
  };
  AdmissionCoordinator::Control out;
  const auto select = control::build_admission_header(21, AdmissionAction::select, binding, 0, 0,
                                                      0, {kApp, sd});
  ASSERT_TRUE(select.ok());
  ASSERT_EQ(admission_.control(*select, 0, kNow, out), G2_OK);
  ASSERT_EQ(out.selection, 12u);
  ASSERT_EQ(admission_.control(build(22, AdmissionAction::status, 12), 0, kNow, out), G2_OK);
  ASSERT_EQ(admission_.control(build(23, AdmissionAction::lease_direct, 12, out.authorization,
                                     5000),
                               kNow + 5000, kNow, out),
            G2_OK);
  EXPECT_EQ(out.remaining, 5000u);
  const std::uint64_t authorization = out.authorization;

  // The retirement walk: the selection with its current authorization, then the end.
  const control::AdmissionIdentities ids{Id16{0xD1}, Id16{0x5E}};
  const auto walk = [&](std::uint64_t id, std::uint64_t cursor) {
    RetirementAnswer answer;
    EXPECT_EQ(admission_.enumerate(build(id, AdmissionAction::retirement, cursor), answer),
              G2_OK);
    answer.driver = ids.driver;
    answer.service = ids.service;
    return control::read_retirement_answer(encode(answer), id, cursor, binding, ids);
  };
  const auto first = walk(24, 0);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->selection, 12u);
  EXPECT_EQ((*first)->authorization, authorization);
  EXPECT_EQ((*first)->binding, binding);
  const auto end = walk(25, 12);
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end->has_value());

  // A refused request is found in the refusal list by its id.
  EXPECT_EQ(admission_.control(build(26, AdmissionAction::status, 99), 0, kNow, out),
            G2_NOT_VERIFIED);
  std::array<std::uint8_t, 2112> list{};
  const auto read = control::build_unload_read_header(27, AdmissionAction::refusals, binding, 0);
  ASSERT_TRUE(read.ok());
  ASSERT_EQ(admission_.read_refusals(*read, ids.driver, list), G2_OK);
  const auto entries = control::read_refusal_list(list, 27, 0, ids.driver);
  ASSERT_TRUE(entries.ok());
  ASSERT_FALSE(entries->empty());
  EXPECT_EQ(entries->back().request_id, 26u);
  EXPECT_EQ(entries->back().step, 0x0A02u);
  EXPECT_EQ(entries->back().action, 5u);

  // The unload status and the installation policy header.
  std::array<std::uint8_t, 64> gas{};
  const auto unload =
      control::build_unload_read_header(28, AdmissionAction::unload_status, binding, 0);
  ASSERT_TRUE(unload.ok());
  ASSERT_EQ(admission_.unload_status(*unload, ids.driver, gas), G2_OK);
  const auto status = decode_unload_status(gas);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->request_id, 28u);
  EXPECT_EQ(status->active_rows, 1u);
  EXPECT_EQ(status->operational, 1u);
  EXPECT_EQ(status->driver, ids.driver);
  Bytes32 image{};
  image.fill(9);
  const auto policy =
      control::build_installation_policy_header(29, binding.installation, 4096, image);
  ASSERT_TRUE(policy.ok());
  EXPECT_EQ(admission_.control(*policy, 0, kNow, out), G2_OK);
}

}  // namespace
}  // namespace quorvan::driver
