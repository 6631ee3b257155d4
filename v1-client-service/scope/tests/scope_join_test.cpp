// The join step over an owner's enrolled scopes: one entry per application in digest order, both
// families of a game in one family task, and a failing family task kept to its own entry.
#include "scope_join.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <stdexcept>

#include "v1_client_service/account_session.hpp"

namespace quorvan::v1_client_service {
namespace {

namespace asio = boost::asio;
using Scopes = std::vector<std::shared_ptr<Gen2Scope>>;

// Only the first byte is set, so the digests sort in the order of n, and digest_of(1) comes before
// digest_of(5).
ApplicationDigest digest_of(std::uint8_t n) {
  ApplicationDigest d{};
  d[0] = n;
  return d;
}

// The family's scope numbers, or a refusal for application 2 and a thrown failure for 3.
asio::awaitable<base::Result<std::vector<std::uint64_t>, ServiceError>> family_numbers(
    const Scopes& scopes) {
  // front() needs a non-empty family. The scopes handed over belong to one application, so the
  // first one's digest speaks for all of them.
  if (scopes.front()->application_digest == digest_of(2)) {
    co_return base::fail(ServiceError::message("application family scopes incomplete"));
  }
  // Thrown inside a coroutine, this does not leave the call itself: it surfaces where the
  // awaitable is awaited, and there the join step has to catch it.
  if (scopes.front()->application_digest == digest_of(3)) throw std::runtime_error("boom");
  std::vector<std::uint64_t> numbers;
  for (const auto& scope : scopes) numbers.push_back(scope->number);
  co_return numbers;
}

struct FamilyNumbers {
  asio::awaitable<base::Result<std::vector<std::uint64_t>, ServiceError>> operator()(
      const Scopes& scopes) const {
    // The coroutine takes the vector by reference, so whoever calls this must keep the vector
    // alive until the awaitable has finished.
    return family_numbers(scopes);
  }
};

struct JoinRig {
  ApplicationEnrollment enrollment;
  std::atomic<bool> live{true};
  std::vector<std::shared_ptr<base::Broadcast<bool>::Sender>> stops;

  void enroll(std::uint8_t app, std::uint8_t family, std::uint64_t number,
              std::shared_ptr<LockedAccountSession> owner) {
    auto scope = std::make_shared<Gen2Scope>(number);
    scope->application_digest = digest_of(app);
    scope->family_kind = family;
    // The rig owns the stop senders, so each enrolled scope's receiver keeps a living sender, at
    // the value false, for as long as the rig stands.
    stops.push_back(std::make_shared<base::Broadcast<bool>::Sender>(false));
    auto entered =
        enroll_application_scope(enrollment, live, enrollment_key(digest_of(app), family),
                                 RegisteredScope{scope, stops.back()->subscribe(), owner});
    ASSERT_TRUE(entered);
  }

  std::vector<FamilyJoinEntry<std::vector<std::uint64_t>>> join(
      std::shared_ptr<LockedAccountSession> owner) {
    std::vector<FamilyJoinEntry<std::vector<std::uint64_t>>> outcomes;
    asio::io_context io;
    auto done = asio::co_spawn(io,
                               run_controller_join_step<std::vector<std::uint64_t>>(
                                   enrollment, std::move(owner), FamilyNumbers{}, outcomes),
                               asio::use_future);
    // outcomes is filled through a reference, so the context is run until the join step has ended.
    // get() then rethrows whatever escaped the step; a family's own failure must not arrive this
    // way.
    io.run();
    done.get();
    return outcomes;
  }
};

TEST(ControllerJoinStep, OneEntryPerApplicationOfTheOwnerInDigestOrder) {
  JoinRig rig;
  auto owner = std::make_shared<LockedAccountSession>();
  auto other = std::make_shared<LockedAccountSession>();
  rig.enroll(5, 2, 50, owner);
  rig.enroll(5, 23, 51, owner);
  rig.enroll(1, 2, 10, owner);
  rig.enroll(4, 2, 40, other);

  // Four enrollments give two entries: application 1 with scope 10, and application 5 with 50 and
  // 51 from its two families. Application 4 belongs to the other session and is left out.
  auto outcomes = rig.join(owner);
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[0].digest, digest_of(1));
  EXPECT_EQ(outcomes[1].digest, digest_of(5));
  const auto* first = std::get_if<0>(&outcomes[0].result);
  const auto* both = std::get_if<0>(&outcomes[1].result);
  ASSERT_TRUE(first && both);
  ASSERT_TRUE(*first && *both);
  EXPECT_EQ(first->value(), (std::vector<std::uint64_t>{10}));
  EXPECT_EQ(both->value(), (std::vector<std::uint64_t>{50, 51}));

  EXPECT_TRUE(rig.join(std::make_shared<LockedAccountSession>()).empty());
}

TEST(ControllerJoinStep, AFailingFamilyKeepsItsOwnEntry) {
  JoinRig rig;
  auto owner = std::make_shared<LockedAccountSession>();
  rig.enroll(3, 2, 30, owner);
  rig.enroll(2, 2, 20, owner);
  rig.enroll(1, 2, 10, owner);

  // Enrolled as 3, 2, 1 and returned as 1, 2, 3, so index 0 is the success, 1 the refusal and 2
  // the thrown failure. The first alternative of a result holds what the family task returned, a
  // refusal included, and the second the text of what it threw.
  auto outcomes = rig.join(owner);
  ASSERT_EQ(outcomes.size(), 3u);
  const auto* ok = std::get_if<0>(&outcomes[0].result);
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ(ok->value(), (std::vector<std::uint64_t>{10}));
  const auto* refused = std::get_if<0>(&outcomes[1].result);
  ASSERT_TRUE(refused);
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error().display(), "application family scopes incomplete");
  const auto* thrown = std::get_if<1>(&outcomes[2].result);
  ASSERT_NE(thrown, nullptr);
  EXPECT_EQ(*thrown, "boom");
}

}  // namespace
}  // namespace quorvan::v1_client_service
