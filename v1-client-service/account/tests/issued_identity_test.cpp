/*
 * Pins down the checks an issued identity passes through: selection looks at the record alone, the
 * later checks add the expected binding and a clock estimate, and a reply is then compared with
 * the record already selected. Most tests edit a fresh copy of one good record and compare the
 * result as text, so the exact messages and the order of the checks are part of what is tested.
 * Record times are in seconds while clock estimates and remaining validity are in milliseconds.
 */
#include "v1_client_service/issued_identity.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <vector>

namespace quorvan::v1_client_service {
namespace {

using v1_data_plane::ClockReference;
using v1_data_plane::TicketClockEstimate;

constexpr std::uint64_t kNotBefore = 1'700'000'000;  // Unix seconds
constexpr std::uint64_t kExpires = kNotBefore + 3600;

api_types::Issued good_issued() {
  api_types::Issued issued;
  issued.schema = 1;
  issued.binding.account = "acct_" + std::string(32, 'c');
  // The last byte differs from the rest and has a leading zero digit, which lets the decoding test
  // see both the end position and the padding.
  issued.binding.device = std::string(62, 'a') + "0f";
  issued.binding.registered_device = "11111111-2222-3333-4444-555555555555";
  issued.binding.installation[3] = 7;
  issued.binding.generation = 3;
  issued.request[0] = 1;
  issued.leaf_sha256[0] = 2;
  issued.ca_sha256[0] = 3;
  issued.not_before = kNotBefore;
  issued.expires_at = kExpires;
  issued.certificate_pem = "-----BEGIN CERTIFICATE-----\n";
  return issued;
}

// The expected generation is signed, hence the cast; this is what lets a later case ask for -3.
ExpectedBinding expected_of(const api_types::Issued& issued) {
  return {issued.binding.account, issued.binding.device,
          static_cast<std::int64_t>(issued.binding.generation)};
}

// Both bounds are in milliseconds, and the third field becomes half the width of the interval.
// `latest` must not be below `earliest`, or the unsigned subtraction wraps.
TicketClockEstimate control_plane(std::uint64_t earliest, std::uint64_t latest) {
  return {ClockReference::control_plane, 0, (latest - earliest) / 2, 0, earliest, latest};
}

// A zero-width estimate, so a refusal of it comes from its clock reference and not from
// uncertainty about the time.
TicketClockEstimate local_clock(std::uint64_t now) {
  return {ClockReference::local_clock, 0, 0, 0, now, now};
}

// Flattens a result to one string so a table can hold successes and refusals in the same column.
// The branch is chosen at compile time because count() exists for the milliseconds result but not
// for the other value types passed here.
template <class T>
std::string outcome(const base::Result<T>& result) {
  if (!result.ok()) return result.error().message;
  if constexpr (std::is_same_v<T, std::chrono::milliseconds>) {
    return "ok " + std::to_string(result->count());
  } else {
    return "ok";
  }
}

TEST(SelectIssuedIdentity, Refusals) {
  using Edit = std::function<void(api_types::Issued&)>;
  const std::string kInvalid = "selected issued identity expired/invalid";
  struct Case {
    Edit edit;
    std::string expect;
  };
  // No clock is involved, so the window is judged only against itself: a start equal to the end is
  // refused just like a start after it.
  const std::vector<Case> cases = {
      {[](auto&) {}, "ok"},
      {[](auto& i) { i.binding.generation = 0; }, "enrollment binding"},
      {[](auto& i) { i.binding.account = "acct_x"; }, "enrollment binding"},
      // The binding is checked before the record's own fields.
      {[](auto& i) {
         i.binding.device = "";
         i.schema = 2;
       },
       "enrollment binding"},
      {[](auto& i) { i.schema = 2; }, kInvalid},
      {[](auto& i) { i.leaf_sha256 = {}; }, kInvalid},
      {[](auto& i) { i.ca_sha256 = {}; }, kInvalid},
      {[](auto& i) { i.request = {}; }, kInvalid},
      {[](auto& i) { i.not_before = i.expires_at; }, kInvalid},
      {[](auto& i) { i.not_before = i.expires_at + 1; }, kInvalid},
  };
  for (std::size_t n = 0; n < cases.size(); ++n) {
    api_types::Issued issued = good_issued();
    cases[n].edit(issued);
    auto selected = select_issued_identity(issued);
    EXPECT_EQ(outcome(selected), cases[n].expect) << "case " << n;
    if (selected.ok()) {
      EXPECT_EQ((*selected)->binding.account, issued.binding.account);
    }
  }
}

// The order shows in cases with two faults: a wrong generation with a local clock reports the
// mismatch, while the right binding with the same clock reports the missing control-plane time.
TEST(CheckIssuedIdentitySelection, BindingThenClockThenWindow) {
  const std::string kMismatch = "selected certificate/account/device/generation mismatch or expiry";
  const std::string kRefused =
      "selected issued identity expired/invalid (ticket not currently valid: ";
  const api_types::Issued issued = good_issued();
  const ExpectedBinding same = expected_of(issued);
  const std::uint64_t nb = kNotBefore * 1000;
  const std::uint64_t ex = kExpires * 1000;
  // Edits a copy of the matching binding, so a mismatch case differs from the record in a single
  // field.
  auto with = [&](std::function<void(ExpectedBinding&)> edit) {
    ExpectedBinding expected = same;
    edit(expected);
    return expected;
  };
  struct Case {
    ExpectedBinding expected;
    TicketClockEstimate estimate;
    std::string expect;
  };
  // Remaining time is counted from the latest bound: nb + 5 leaves 3,600,000 - 5 = 3,599,995 ms. A
  // latest bound up to 30,000 ms before the start is accepted, with the remainder held at the full
  // 3,600,000; one millisecond earlier is refused and rounded up to 1 s. At the other end, an
  // earliest bound at the expiry means expired, whereas an interval that merely touches the expiry
  // with its latest bound is "not certain".
  const std::vector<Case> cases = {
      {same, control_plane(nb - 5, nb + 5), "ok 3599995"},
      {with([](auto& e) { e.account[5] = 'C'; }), control_plane(nb, nb), kMismatch},
      {with([](auto& e) { e.device.back() = 'F'; }), control_plane(nb, nb), kMismatch},
      {with([](auto& e) { e.generation = 4; }), control_plane(nb, nb), kMismatch},
      {with([](auto& e) { e.generation = -3; }), control_plane(nb, nb), kMismatch},
      // A mismatch is reported even without control-plane time.
      {with([](auto& e) { e.generation = 4; }), local_clock(nb), kMismatch},
      {same, local_clock(nb), "control-plane time unavailable"},
      {same, control_plane(nb - 40'000, nb - 30'000), "ok 3600000"},
      {same, control_plane(nb - 40'000, nb - 30'001),
       kRefused + "not valid for another 1 s by control-plane time)"},
      {same, control_plane(ex, ex + 10), kRefused + "expired 0 s ago by control-plane time)"},
      {same, control_plane(ex - 10, ex),
       kRefused +
           "validity not certain by control-plane time (1 s short); a new ticket is needed)"},
      {same, control_plane(ex - 10'010, ex - 10'000), "ok 10000"},
  };
  for (std::size_t n = 0; n < cases.size(); ++n) {
    EXPECT_EQ(
        outcome(check_issued_identity_selection(issued, cases[n].expected, cases[n].estimate)),
        cases[n].expect)
        << "case " << n;
  }
}

// Unlike the selection check, this one takes no expected binding, so the clock reference is the
// first thing that can refuse: a record a minute past its expiry still reports the missing
// control-plane time.
TEST(CheckIssuedIdentityValidity, ClockFirstAndSaturatingMilliseconds) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  api_types::Issued expired = good_issued();
  api_types::Issued far = good_issued();
  // kMax / 1000 + 1 seconds is just over the 64-bit limit in milliseconds. Wrapped, it would
  // become 384 and look long expired; held at kMax, it leaves kMax - (kMax - 1000) = 1000 ms.
  far.not_before = kMax / 1000 - 1;
  far.expires_at = kMax / 1000 + 1;  // saturates to the largest value, never wraps
  struct Case {
    const api_types::Issued* issued;
    TicketClockEstimate estimate;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {&expired, local_clock(kExpires * 1000 + 60'000), "control-plane time unavailable"},
      {&expired, control_plane(kExpires * 1000 + 12'000, kExpires * 1000 + 12'500),
       "selected issued identity expired/invalid (ticket not currently valid: expired 12 s ago by "
       "control-plane time)"},
      {&far, control_plane(kMax - 1000, kMax - 1000), "ok 1000"},
  };
  for (std::size_t n = 0; n < cases.size(); ++n) {
    EXPECT_EQ(outcome(check_issued_identity_validity(*cases[n].issued, cases[n].estimate)),
              cases[n].expect)
        << "case " << n;
  }
}

TEST(IsSameOrRenewedIssuedIdentity, IdenticalOrProperRenewal) {
  using Edit = std::function<void(api_types::Issued&)>;
  // A proper renewal: new leaf, request and certificate text, and a window moved 100 s later, with
  // schema, binding and CA digest untouched. The failing cases below apply it first and then spoil
  // one thing.
  auto renewal = [](api_types::Issued& r) {
    r.leaf_sha256[0] = 9;
    r.request[0] = 5;
    r.not_before += 100;
    r.expires_at += 100;
    r.certificate_pem = "other";
  };
  struct Case {
    const char* what;
    Edit edit;
    bool expect;
  };
  // A change to the request or the certificate text alone is neither identical nor a renewal.
  // Taking 100 s off the renewed expiry brings it back to the selected one, which shows that a
  // renewal must expire strictly later.
  const std::vector<Case> cases = {
      {"identical", [](auto&) {}, true},
      {"other schema", [](auto& r) { r.schema = 2; }, false},
      {"only request differs", [](auto& r) { r.request[0] = 5; }, false},
      {"only pem differs", [](auto& r) { r.certificate_pem = "x"; }, false},
      {"renewal", renewal, true},
      {"renewal same expiry",
       [&](auto& r) {
         renewal(r);
         r.expires_at -= 100;
       },
       false},
      {"renewal other ca",
       [&](auto& r) {
         renewal(r);
         r.ca_sha256[0] = 4;
       },
       false},
      {"renewal zero leaf",
       [&](auto& r) {
         renewal(r);
         r.leaf_sha256 = {};
       },
       false},
      {"renewal zero request",
       [&](auto& r) {
         renewal(r);
         r.request = {};
       },
       false},
      {"renewal earlier start",
       [&](auto& r) {
         renewal(r);
         r.not_before = kNotBefore - 1;
       },
       false},
      {"renewal empty window",
       [&](auto& r) {
         renewal(r);
         r.not_before = r.expires_at;
       },
       false},
      {"renewal other generation",
       [&](auto& r) {
         renewal(r);
         r.binding.generation = 4;
       },
       false},
      {"renewal other device",
       [&](auto& r) {
         renewal(r);
         r.binding.registered_device[0] = '2';
       },
       false},
      {"renewal other installation",
       [&](auto& r) {
         renewal(r);
         r.binding.installation[0] = 1;
       },
       false},
  };
  const api_types::Issued selected = good_issued();
  for (const Case& c : cases) {
    api_types::Issued reply = selected;
    c.edit(reply);
    EXPECT_EQ(is_same_or_renewed_issued_identity(selected, reply), c.expect) << c.what;
  }
}

// The 64 hex digits become 32 bytes, so "aa" lands in byte 0 and the closing "0f" in byte 31.
TEST(IssuedInstallationBinding, DecodesDevice) {
  api_types::Issued issued = good_issued();
  auto binding = issued_installation_binding(issued);
  ASSERT_TRUE(binding.ok());
  EXPECT_EQ(binding->installation, issued.binding.installation);
  EXPECT_EQ(binding->device[0], 0xaa);
  EXPECT_EQ(binding->device[31], 0x0f);

  // 62 digits decode cleanly to 31 bytes and fail on length; 63 digits cannot be paired and fail
  // earlier, in the hex decoding, with a different text.
  issued.binding.device = std::string(62, 'a');
  EXPECT_EQ(outcome(issued_installation_binding(issued)), "issued device length");
  issued.binding.device = std::string(63, 'a');
  EXPECT_EQ(outcome(issued_installation_binding(issued)), "hex text has an odd length");
}

}  // namespace
}  // namespace quorvan::v1_client_service
