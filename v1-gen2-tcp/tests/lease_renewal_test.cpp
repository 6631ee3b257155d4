#include "v1_gen2_tcp/lease_renewal.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <functional>
#include <string>

#include "testing/rigs/gen2_permits.hpp"
#include "testing/fixtures/loopback_tcp.hpp"

namespace quorvan::v1_gen2_tcp {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

std::array<std::uint8_t, 448> record_of(const std::vector<std::uint8_t>& permit) {
  std::array<std::uint8_t, 448> out{};
  std::copy_n(permit.begin(), 448, out.begin());
  return out;
}

// A lease with a native session (without a driver behind it: the renewal work's native steps
// are taken by hand), one renewal permit ready and the two lifetimes of real sockets.
struct LeaseRig {
  asio::io_context io;
  std::pair<tcp::socket, tcp::socket> game = testing::loopback_tcp_pair(io);
  std::pair<tcp::socket, tcp::socket> relay = testing::loopback_tcp_pair(io);
  testing::PermitSigner signer;
  testing::PermitFields initial_fields = testing::good_permit_fields(8000);
  std::vector<std::uint8_t> initial = signer.sign(initial_fields);
  NativeSessionParts parts;
  std::shared_ptr<LeaseRenewal> lease;
  Instant deadline = std::chrono::steady_clock::now() + 5s;

  LeaseRig() {
    parts.cell = std::make_shared<SessionCell>();
    parts.cell->state.session_deadline = deadline;
    parts.cell->state.native_deadline = deadline + 3s;
    parts.accepted = *platform::duplicate_socket({game.second.native_handle()});
    parts.prepared = *platform::duplicate_socket({relay.first.native_handle()});
    parts.stop = std::make_shared<base::StopFlag::Sender>(false);
    parts.change = std::make_shared<base::Broadcast<std::uint64_t>::Sender>(0);
    parts.record = record_of(initial);
    LeaseRenewalSetup setup;
    setup.verifier = std::make_shared<PermitVerifier>(signer.public_key());
    setup.clock = std::make_shared<v1_data_plane::TicketClock>();
    setup.initial_permit = *check_relay_permit_shape(initial);
    setup.receipt = receipt_for(setup.initial_permit);
    setup.lease_deadline = deadline;
    setup.game_lifetime = *open_endpoint_lifetime(io.get_executor(), game.second, deadline);
    setup.relay_lifetime = *open_endpoint_lifetime(io.get_executor(), relay.first, deadline);
    setup.native = parts;
    lease = std::make_shared<LeaseRenewal>(std::move(setup));
  }

  static ReceiptBinding receipt_for(const RelayPermit& permit) {
    ReceiptBinding r{};
    const auto digest = driver::epb_record_digest(permit.endpoint);
    std::copy(digest.begin(), digest.end(), r.begin());
    const auto record = permit.endpoint_record();
    std::copy_n(record.begin() + 344, 16, r.begin() + 32);
    std::copy_n(record.begin() + 360, 16, r.begin() + 48);
    std::copy_n(record.begin() + 360, 16, r.begin() + 64);
    std::copy(permit.exit_incarnation.begin(), permit.exit_incarnation.end(), r.begin() + 80);
    r[96] = 1;
    std::copy(permit.service_certificate.begin(), permit.service_certificate.end(),
              r.begin() + 112);
    return r;
  }

  testing::PermitFields renewal_fields(std::uint64_t lease_step = 1000) const {
    auto fields = initial_fields;
    fields.endpoint.lease_until += lease_step;
    fields.sequence = initial_fields.sequence + 1;
    fields.expires_unix_ms = initial_fields.expires_unix_ms + 2000;
    return fields;
  }

  // Begin, the native grant and the submit of `permit`; the waiter's receiving side.
  std::optional<RenewalWaiter::Receiver> submit(const std::vector<std::uint8_t>& permit,
                                                std::string& failure) {
    auto ticket = lease->begin_renewal();
    if (!ticket) {
      failure = ticket.error().message;
      return std::nullopt;
    }
    if (auto begun = begin_native_renewal(parts); !begun) {
      failure = begun.error().message;
      return std::nullopt;
    }
    auto granted = grant_native_renewal(parts, record_of(permit),
                                        std::chrono::steady_clock::now() + 8s, 2);
    if (!granted) {
      failure = granted.error().message;
      return std::nullopt;
    }
    std::optional<NativeRenewal> native(std::move(granted).value());
    auto [sender, receiver] = RenewalWaiter::make();
    if (auto submitted = lease->submit_renewal(permit, native, std::move(sender)); !submitted) {
      failure = submitted.error().message;
      return std::nullopt;
    }
    return std::move(receiver);
  }
};

std::string waiter_text(RenewalWaiter::Receiver& waiter) {
  std::optional<base::Status> got;
  const auto outcome = waiter.try_take(got);
  if (outcome == RenewalWaiter::Receiver::Outcome::timed_out) return "pending";
  if (outcome == RenewalWaiter::Receiver::Outcome::closed) return "closed";
  return *got ? "committed" : got->error().message;
}

TEST(LeaseRenewal, CommitsOnceBothTheFlushAndTheAckArrivedInEitherOrder) {
  for (bool ack_first : {true, false}) {
    LeaseRig rig;
    std::string failure;
    const auto permit = rig.signer.sign(rig.renewal_fields());
    auto waiter = rig.submit(permit, failure);
    ASSERT_TRUE(waiter.has_value()) << failure;
    auto control = rig.lease->next_control();
    ASSERT_TRUE(control.ok() && control->has_value());
    EXPECT_EQ((*control)->kind, 4);
    EXPECT_EQ((*control)->body, permit);
    // Handed out once only.
    EXPECT_FALSE(rig.lease->next_control()->has_value());
    const auto ack = renewal_ack_digest(permit);
    if (ack_first) {
      ASSERT_TRUE(rig.lease->accept_renewal_control(5, ack).ok());
      EXPECT_EQ(waiter_text(*waiter), "pending");
      ASSERT_TRUE(rig.lease->flush_renewal(4, permit).ok());
    } else {
      ASSERT_TRUE(rig.lease->flush_renewal(4, permit).ok());
      EXPECT_EQ(waiter_text(*waiter), "pending");
      ASSERT_TRUE(rig.lease->accept_renewal_control(5, ack).ok());
    }
    EXPECT_EQ(waiter_text(*waiter), "committed");
    EXPECT_GT(rig.lease->renewal_deadline(), rig.deadline);
    EXPECT_EQ(rig.lease->current_permit().sequence, 2u);
    // A replay after the commit has nothing to answer and stops the lease.
    auto replay = rig.lease->accept_renewal_control(5, ack);
    ASSERT_FALSE(replay.ok());
    EXPECT_EQ(replay.error().message, "unsolicited renewal ACK");
    EXPECT_FALSE(rig.lease->lease_renewal_live());
  }
}

TEST(LeaseRenewal, WrongAnswersStopTheLeaseAndTellTheRenewalWork) {
  struct Case {
    std::string name;
    std::function<base::Status(LeaseRig&, const std::vector<std::uint8_t>&)> act;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"ACK for other bytes",
       [](LeaseRig& r, const std::vector<std::uint8_t>& p) {
         auto other = p;
         other[0] ^= 1;
         return r.lease->accept_renewal_control(5, renewal_ack_digest(other));
       },
       "renewal ACK mismatch/replay"},
      {"second ACK before the commit",
       [](LeaseRig& r, const std::vector<std::uint8_t>& p) {
         (void)r.lease->accept_renewal_control(5, renewal_ack_digest(p));
         return r.lease->accept_renewal_control(5, renewal_ack_digest(p));
       },
       "renewal ACK mismatch/replay"},
      {"renewal control from the relay",
       [](LeaseRig& r, const std::vector<std::uint8_t>& p) {
         return r.lease->accept_renewal_control(4, p);
       },
       "renewal control direction"},
  };
  for (const auto& c : cases) {
    LeaseRig rig;
    std::string failure;
    const auto permit = rig.signer.sign(rig.renewal_fields());
    auto waiter = rig.submit(permit, failure);
    ASSERT_TRUE(waiter.has_value()) << c.name << ": " << failure;
    ASSERT_TRUE(rig.lease->next_control().ok());
    auto refused = c.act(rig, permit);
    ASSERT_FALSE(refused.ok()) << c.name;
    EXPECT_EQ(refused.error().message, c.refusal) << c.name;
    EXPECT_EQ(waiter_text(*waiter), "renewal stopped") << c.name;
    EXPECT_FALSE(rig.lease->lease_renewal_live()) << c.name;
    // A stopped lease hands the pump an expired deadline and no more controls.
    const auto deadline = rig.lease->renewal_deadline();
    EXPECT_LE(deadline, std::chrono::steady_clock::now()) << c.name;
    EXPECT_EQ(rig.lease->next_control().error().message, "control stopped") << c.name;
  }
}

TEST(LeaseRenewal, ARenewalThatChangesMoreThanTheLeaseIsRefusedAtCommit) {
  struct Case {
    std::string name;
    std::function<void(testing::PermitFields&)> change;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"same lease field", [](testing::PermitFields& f) { f.endpoint.lease_until -= 1000; },
       "renewal immutable identity/sequence"},
      {"sequence not growing", [](testing::PermitFields& f) { f.sequence = 1; },
       "renewal immutable identity/sequence"},
      {"earlier expiry", [](testing::PermitFields& f) { f.expires_unix_ms -= 2500; },
       "renewal immutable identity/sequence"},
      {"other exit incarnation", [](testing::PermitFields& f) { f.exit_incarnation[3] ^= 1; },
       "renewal immutable identity/sequence"},
  };
  for (const auto& c : cases) {
    LeaseRig rig;
    auto fields = rig.renewal_fields();
    c.change(fields);
    const auto permit = rig.signer.sign(fields);
    std::string failure;
    auto waiter = rig.submit(permit, failure);
    ASSERT_TRUE(waiter.has_value()) << c.name << ": " << failure;
    ASSERT_TRUE(rig.lease->next_control().ok());
    ASSERT_TRUE(rig.lease->flush_renewal(4, permit).ok()) << c.name;
    auto committed = rig.lease->accept_renewal_control(5, renewal_ack_digest(permit));
    ASSERT_FALSE(committed.ok()) << c.name;
    EXPECT_EQ(committed.error().message, "renewal commit refused") << c.name;
    EXPECT_EQ(waiter_text(*waiter), c.refusal) << c.name;
    // The armed native renewal was released: the session is stopped with the connection.
    std::lock_guard lock(rig.parts.cell->mutex);
    EXPECT_TRUE(rig.parts.cell->state.stopped) << c.name;
  }
}

TEST(LeaseRenewal, FlushRulesAndTheStepsOrder) {
  LeaseRig rig;
  std::string failure;
  const auto permit = rig.signer.sign(rig.renewal_fields());
  EXPECT_EQ(rig.lease->flush_renewal(4, permit).error().message, "renewal missing");
  EXPECT_EQ(rig.lease->accept_renewal_control(5, renewal_ack_digest(permit)).error().message,
            "unsolicited renewal ACK");
  LeaseRig fresh;
  auto waiter = fresh.submit(fresh.signer.sign(fresh.renewal_fields()), failure);
  ASSERT_TRUE(waiter.has_value()) << failure;
  const auto pending = fresh.signer.sign(fresh.renewal_fields());
  EXPECT_EQ(fresh.lease->flush_renewal(4, pending).error().message, "renewal flush mismatch");
  ASSERT_TRUE(fresh.lease->next_control().ok());
  EXPECT_EQ(fresh.lease->flush_renewal(5, pending).error().message, "ACK flush mismatch");
  EXPECT_EQ(fresh.lease->flush_renewal(1, pending).error().message, "control flush kind");
  // A second begin while one is in progress.
  EXPECT_EQ(fresh.lease->begin_renewal().error().message, "renewal stopped/busy");
  // Stopping hands the pending renewal's waiter its end.
  fresh.lease->stop_lease_renewal();
  EXPECT_EQ(waiter_text(*waiter), "renewal stopped");
}

}  // namespace
}  // namespace quorvan::v1_gen2_tcp
