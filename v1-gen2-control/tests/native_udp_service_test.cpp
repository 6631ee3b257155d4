#include "v1_gen2_control/native_udp_service.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "driver/native_codes.hpp"
#include "driver/udp_records.hpp"
#include "platform/model/device_channel.hpp"
#include "testing/rigs/fake_device.hpp"
#include "testing/ids.hpp"
#include "testing/machine/temporary_machine.hpp"
#include "testing/wire/udp_capture_records.hpp"

namespace quorvan::v1_gen2_control {
namespace {

using namespace std::chrono_literals;
using Failure = UdpServiceFailure;
namespace nt = platform::ntstatus;
using testing::udp_capture_record;

using testing::id16;

template <class T>
void put(driver::Bytes& b, std::size_t at, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
template <class T>
T get(driver::ByteView b, std::size_t at) {
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i)
    v |= static_cast<T>(static_cast<T>(b[at + i]) << (8 * i));
  return v;
}

UdpScopeView view_of(const driver::Epw1& w, std::uint64_t request_id,
                     std::vector<driver::Id16> tags) {
  UdpScopeView v;
  v.request_id = request_id;
  v.driver = w.driver;
  v.service = w.service;
  v.scope = w.scope;
  v.policy_words = {w.policy,         w.policy_value_2, w.policy_value_4,
                    w.policy_value_5, w.session_value,  w.listener};
  v.application = w.app;
  v.target_tags = std::move(tags);
  v.primary_tag = id16(90);
  v.compartment = w.listening_compartment;
  v.family = w.listening_family;
  return v;
}

TEST(NativeUdpFailure, EachKindHasItsNameAndText) {
  struct Case {
    Failure failure;
    std::string_view name;
    std::string_view text;
  };
  const std::vector<Case> cases = {
      {Failure::ScopeUnavailable, "ScopeUnavailable", "scope_unavailable"},
      {Failure::LiveReadRefused, "LiveReadRefused", "read_refused_with_live_grant"},
      {Failure::GrantExpired, "GrantExpired", "grant_expired"},
      {Failure::Request, "Request", "read_request"},
      {Failure::Policy, "Policy", "read_policy"},
      {Failure::Transport, "Transport", "read_transport"},
      {Failure::TransportDeadline, "TransportDeadline", "read_transport_deadline"},
      {Failure::ReplyAcknowledgement, "ReplyAcknowledgement", "reply_acknowledgement"},
      {Failure::ReplyShape, "ReplyShape", "reply_shape"},
      {Failure::ReplyAuthority, "ReplyAuthority", "reply_authority"},
      {Failure::CaptureMetadata, "CaptureMetadata", "capture_metadata"},
      {Failure::CaptureChannel, "CaptureChannel", "capture_channel"},
  };
  for (std::size_t code = 0; code < cases.size(); ++code) {
    const auto& c = cases[code];
    EXPECT_EQ(static_cast<std::size_t>(c.failure), code);
    EXPECT_EQ(udp_service_failure_name(c.failure), c.name);
    const auto error = UdpServiceError::of(c.failure);
    EXPECT_EQ(error.io.text, c.text);
    EXPECT_EQ(error.io.kind, IoErrorKind::other);
    EXPECT_FALSE(error.io.windows_error.has_value());
  }
}

TEST(NativeUdpRecord, EachCheckRefusesWithItsKind) {
  struct Case {
    std::string name;
    char digit;
    bool targets;
    std::function<void(driver::Bytes&)> change;
    std::optional<Failure> expected;
  };
  const auto none = [](driver::Bytes&) {};
  const std::vector<Case> cases = {
      {"IPv4", '1', false, none, std::nullopt},
      {"dual-stack IPv4", '3', false, none, std::nullopt},
      {"selected target", '1', true,
       [](driver::Bytes& b) {
         put<std::uint32_t>(b, 216, 3);
         put<std::uint32_t>(b, 220, 1);
         std::copy_n(id16(71).begin(), 16, b.begin() + 200);
       },
       std::nullopt},
      {"payload of 65508 bytes", '1', false,
       [](driver::Bytes& b) {
         b.resize(256 + 65508);
         put<std::uint32_t>(b, 8, static_cast<std::uint32_t>(b.size()));
         put<std::uint32_t>(b, 252, 65508);
       },
       Failure::ReplyShape},
      {"IPv6 magic on an IPv4 scope", '1', false, [](driver::Bytes& b) { b[3] = '2'; },
       Failure::ReplyShape},
      {"version", '1', false, [](driver::Bytes& b) { put<std::uint16_t>(b, 4, 2); },
       Failure::ReplyShape},
      {"total length", '1', false, [](driver::Bytes& b) { put<std::uint32_t>(b, 8, 300); },
       Failure::ReplyShape},
      {"reserved at 196", '1', false, [](driver::Bytes& b) { b[196] = 1; }, Failure::ReplyShape},
      {"family marker", '3', false, [](driver::Bytes& b) { b[238] = 0; }, Failure::ReplyShape},
      {"other request id", '1', false, [](driver::Bytes& b) { b[16] ^= 1; },
       Failure::ReplyAuthority},
      {"other application digest", '1', false, [](driver::Bytes& b) { b[170] ^= 1; },
       Failure::ReplyAuthority},
      {"other listener generation", '1', false, [](driver::Bytes& b) { b[104] ^= 1; },
       Failure::ReplyAuthority},
      {"unselected state without targets", '1', false,
       [](driver::Bytes& b) { put<std::uint32_t>(b, 216, 1); }, Failure::ReplyAuthority},
      {"no-target state with targets", '1', true,
       [](driver::Bytes& b) { put<std::uint32_t>(b, 216, 0); }, Failure::ReplyAuthority},
      {"selected index past the targets", '1', true,
       [](driver::Bytes& b) {
         put<std::uint32_t>(b, 216, 3);
         put<std::uint32_t>(b, 220, 2);
       },
       Failure::ReplyAuthority},
      {"selected with the primary tag", '1', true,
       [](driver::Bytes& b) { put<std::uint32_t>(b, 216, 3); }, Failure::ReplyAuthority},
      {"compartment", '1', false, [](driver::Bytes& b) { b[224] = 2; }, Failure::ReplyAuthority},
      {"remaining 0 ms", '1', false, [](driver::Bytes& b) { put<std::uint32_t>(b, 192, 0); },
       Failure::CaptureMetadata},
      {"remaining 10001 ms", '1', false,
       [](driver::Bytes& b) { put<std::uint32_t>(b, 192, 10001); }, Failure::CaptureMetadata},
      {"flow values 136 and 152 differ", '1', false, [](driver::Bytes& b) { b[152] ^= 1; },
       Failure::CaptureMetadata},
      {"zero flow value", '1', false, [](driver::Bytes& b) { put<std::uint64_t>(b, 112, 0); },
       Failure::CaptureMetadata},
      {"port 0", '1', false, [](driver::Bytes& b) { put<std::uint16_t>(b, 242, 0); },
       Failure::CaptureMetadata},
      {"local first octet 224", '1', false, [](driver::Bytes& b) { b[244] = 224; },
       Failure::CaptureMetadata},
      {"private remote", '1', false, [](driver::Bytes& b) { b[248] = 10; },
       Failure::CaptureMetadata},
      {"dual-stack remote not mapped", '3', false, [](driver::Bytes& b) { b[287] ^= 1; },
       Failure::CaptureMetadata},
  };
  for (const auto& c : cases) {
    const auto w = testing::udp_scope_policy(4);
    // A scope with targets captures in the unselected state.
    auto record = udp_capture_record(w, c.digit, 7, id16(90), c.targets ? 1 : 0, 0);
    c.change(record);
    const auto view =
        view_of(w, 7, c.targets ? std::vector{id16(70), id16(71)} : std::vector<driver::Id16>{});
    EXPECT_EQ(check_captured_record(record, view), c.expected) << c.name;
  }
  // IPv6 scopes read EUD2 only, with the IPv4 fields zero.
  const auto w6 = testing::udp_scope_policy(6);
  auto v6 = udp_capture_record(w6, '2', 7, id16(90), 0, 0);
  const auto view6 = view_of(w6, 7, {});
  EXPECT_EQ(check_captured_record(v6, view6), std::nullopt);
  v6[245] = 1;
  EXPECT_EQ(check_captured_record(v6, view6), Failure::ReplyShape);
  auto mapped = udp_capture_record(w6, '2', 7, id16(90), 0, 0);
  mapped[256] = 0;
  mapped[257] = 0;
  mapped[266] = 0xFF;
  mapped[267] = 0xFF;
  EXPECT_EQ(check_captured_record(mapped, view6), Failure::CaptureMetadata);
}

// The header as the driver's UDP module writes it for the scope of `w`, captured without targets.
driver::UdpHeader driver_header(const driver::Epw1& w, std::uint8_t family,
                                std::uint8_t socket_family) {
  driver::UdpHeader h;
  h.record_id = 7;
  h.driver = w.driver;
  h.service = w.service;
  h.scope = w.scope;
  h.policy = w.policy;
  h.policy_values = {w.policy_value_2, w.policy_value_4, w.policy_value_5, w.session_value,
                     w.listener};
  h.endpoint = 100;
  h.endpoint_sequence = 101;
  h.flow = 102;
  h.flow_context = 103;
  h.capture_sequence = 104;
  h.flow_context_copy = 103;
  h.application = w.app;
  h.remaining_ms = 8000;
  h.physical_exit = id16(90);
  h.compartment = w.listening_compartment;
  h.family = family;
  h.socket_family = socket_family;
  h.local_port = 50000;
  h.remote_port = 3074;
  if (family == 6) {
    h.local = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
    h.remote = {0x26, 0x06, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  } else {
    h.local = {192, 168, 1, 9};
    h.remote = {93, 184, 216, 34};
  }
  return h;
}

TEST(NativeUdpRecord, TheServiceReadsEachFieldWhereTheDriverWritesIt) {
  struct Case {
    std::string name;
    std::function<void(driver::UdpHeader&)> change;
    std::optional<Failure> expected;
  };
  const std::vector<Case> cases = {
      {"as written", [](driver::UdpHeader&) {}, std::nullopt},
      {"other read", [](driver::UdpHeader& h) { h.record_id = 8; }, Failure::ReplyAuthority},
      {"other scope", [](driver::UdpHeader& h) { h.scope ^= 1; }, Failure::ReplyAuthority},
      {"other policy", [](driver::UdpHeader& h) { h.policy ^= 1; }, Failure::ReplyAuthority},
      {"other application digest", [](driver::UdpHeader& h) { h.application[31] ^= 1; },
       Failure::ReplyAuthority},
      {"other flow tag", [](driver::UdpHeader& h) { h.physical_exit = id16(91); },
       Failure::ReplyAuthority},
      {"other compartment", [](driver::UdpHeader& h) { h.compartment = 2; },
       Failure::ReplyAuthority},
      {"flow context copy differs", [](driver::UdpHeader& h) { h.flow_context_copy = 105; },
       Failure::CaptureMetadata},
  };
  for (std::size_t value = 0; value < 5; ++value) {
    for (const std::uint8_t family : {4, 6}) {
      const auto w = testing::udp_scope_policy(family);
      auto h = driver_header(w, family, 0);
      h.policy_values[value] ^= 1;
      auto packed = driver::pack_udp_record(h, {}, false);
      ASSERT_TRUE(packed.ok()) << value;
      EXPECT_EQ(check_captured_record(*packed, view_of(w, 7, {})), Failure::ReplyAuthority)
          << "policy value " << value;
    }
  }
  // IPv4, IPv6 and an IPv4 datagram of a dual-stack socket.
  const struct {
    std::uint8_t family, socket_family;
  } forms[] = {{4, 0}, {6, 0}, {4, 6}};
  for (const auto& form : forms) {
    const auto w = testing::udp_scope_policy(form.family);
    const auto view = view_of(w, 7, {});
    for (const auto& c : cases) {
      auto h = driver_header(w, form.family, form.socket_family);
      c.change(h);
      const driver::Bytes payload{1, 2, 3};
      auto packed = driver::pack_udp_record(h, payload, false);
      ASSERT_TRUE(packed.ok()) << c.name;
      EXPECT_EQ(check_captured_record(*packed, view), c.expected)
          << c.name << " family " << int{form.family} << "/" << int{form.socket_family};
    }
  }
}

TEST(NativeUdpRecord, ARemainingTimeGivesADeadlineOnlyWhenItIsUsable) {
  const auto start = UdpClock::now();
  const auto later = start + 30s;
  struct Case {
    std::string name;
    std::uint32_t remaining;
    UdpClock::time_point current;
    UdpClock::time_point now;
    std::optional<UdpClock::time_point> expected;
  };
  const std::vector<Case> cases = {
      {"99 ms", 99, later, start, std::nullopt},
      {"100 ms is the start, already passed", 100, later, start + 1ms, std::nullopt},
      {"8 s", 8000, later, start + 1ms, start + 7900ms},
      {"answer older than 5 s", 8000, later, start + 5001ms, std::nullopt},
      {"later than the current deadline keeps the current", 8000, start + 5s, start + 1ms,
       start + 5s},
      {"the current deadline already passed", 8000, start + 1ms, start + 2ms, std::nullopt},
      {"no current deadline", 8000, UdpClock::time_point{}, start + 1ms, start + 7900ms},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(deadline_from_remaining(c.remaining, start, c.current, c.now), c.expected) << c.name;
  }
}

// A scope over the scripted device, with two relay targets when `targets`.
struct UdpRig {
  explicit UdpRig(std::vector<testing::FakeStep> answers, bool targets = false,
                  std::chrono::milliseconds grant = 20s) {
    std::vector<testing::FakeStep> steps{testing::OpenStep{0}};
    steps.insert(steps.end(), answers.begin(), answers.end());
    auto started = testing::FakeDevice::start(std::string(driver::kDeviceName), std::move(steps));
    if (!started) return;
    device = std::move(started).value();
    auto native = open_gen2_device();
    if (!native) return;
    (*native)->registration = NativeRegistration{policy.driver, policy.service, 4};
    OpenedNativeScope opened;
    opened.policy = policy;
    opened.listener_generation = policy.listener;
    opened.grant_deadline = UdpClock::now() + grant;
    std::vector<NativeUdpTarget> list;
    if (targets) list = {{{}, id16(70)}, {{}, id16(71)}};
    scope = std::make_unique<NativeUdpScope>(*native, opened, id16(90), std::move(list));
  }
  bool ready() const { return scope != nullptr; }

  test::TemporaryMachine root;
  driver::Epw1 policy = testing::udp_scope_policy(4);
  std::unique_ptr<testing::FakeDevice> device;
  std::unique_ptr<NativeUdpScope> scope;
};

using Answer = std::function<testing::FakeReply(const driver::Epw1&, std::uint64_t request_id)>;

// The request id of a select or inject request (the header's).
std::uint64_t request_id_of(std::span<const std::uint8_t> input) {
  return input.size() >= 24 ? get<std::uint64_t>(input, 16) : 0;
}
std::uint64_t read_id_of(std::span<const std::uint8_t> input) {
  auto read = driver::parse_udp_read(input);
  return read ? read->request_id : 0;
}

testing::AnswerStep read_step(Answer answer) {
  return {driver::native_code(driver::function::kUdpRead),
          [answer](std::span<const std::uint8_t> input) {
            return answer(testing::udp_scope_policy(4), read_id_of(input));
          }};
}

testing::FakeReply reply(driver::Bytes bytes) {
  return {0, std::move(bytes), {}};
}
testing::FakeReply status_of(std::uint64_t id, std::uint32_t code) {
  return reply(driver::udp_answer(id, code));
}

testing::AnswerStep grant_status_step() {
  return {driver::native_code(driver::function::kScopeStatus),
          [](std::span<const std::uint8_t> input) {
            const auto w = testing::udp_scope_policy(4);
            auto status = driver::decode_scope_record(driver::ScopeRecordKind::status, input);
            driver::Eak1 ack{status ? status->request_id : 0,
                             0,
                             5,
                             w.scope,
                             w.policy,
                             1,
                             15000,
                             w.driver,
                             w.service};
            return reply(driver::encode(ack));
          }};
}

TEST(NativeUdpTargets, ATargetsWindowIsThePrimarysNamingThatTarget) {
  UdpRig rig({});
  ASSERT_TRUE(rig.ready());
  auto target_of = [](std::uint8_t seed) {
    driver::NativeTarget t;
    t.key = id16(seed);
    t.address = {93, 184, 216, seed};
    t.binding.fill(seed);
    t.ingress_address = {93, 184, 217, seed};
    t.ingress_port = static_cast<std::uint16_t>(4000 + seed);
    t.family = 4;
    t.compartment = 1;
    return t;
  };
  const auto& w = rig.policy;
  driver::NativeTarget primary;
  primary.key = w.target_key;
  primary.address = w.target_address;
  primary.binding = w.target_binding;
  primary.ingress_address = w.ingress_address;
  primary.ingress_port = w.ingress_port;
  const auto redemption = native_redemption_error();

  // Without a target list only the primary target is the scope's.
  auto own = target_policy_windows(*rig.scope, primary);
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(driver::encode(own->primary), driver::encode(w));
  EXPECT_EQ(driver::encode(own->target), driver::encode(w));
  EXPECT_EQ(own->service, w.service);
  EXPECT_EQ(own->grant_deadline, rig.scope->deadline());
  auto other = target_policy_windows(*rig.scope, target_of(7));
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), redemption);

  OpenedNativeScope opened;
  opened.policy = w;
  opened.grant_deadline = UdpClock::now() + 20s;
  NativeUdpScope listed(rig.scope->device(), opened, id16(90),
                        {{target_of(7), id16(70)}, {target_of(8), id16(71)}});
  auto second = target_policy_windows(listed, target_of(8));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(driver::encode(second->primary), driver::encode(w));
  auto expected = w;
  expected.target_key = id16(8);
  expected.target_address = target_of(8).address;
  expected.target_binding = target_of(8).binding;
  expected.ingress_address = target_of(8).ingress_address;
  expected.ingress_port = 4008;
  EXPECT_EQ(driver::encode(second->target), driver::encode(expected));
  auto unlisted = target_policy_windows(listed, target_of(9));
  ASSERT_FALSE(unlisted.ok());
  EXPECT_EQ(unlisted.error(), redemption);

  // A scope whose grant has lapsed names none.
  opened.grant_deadline = UdpClock::now() - 1s;
  NativeUdpScope lapsed(rig.scope->device(), opened, id16(90), {});
  auto late = target_policy_windows(lapsed, primary);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), redemption);
}

TEST(NativeUdpRead, EachAnswerGivesItsOutcome) {
  using Kind = UdpReadOutcome::Kind;
  struct Case {
    std::string name;
    Answer answer;
    std::variant<Kind, Failure> expected;
  };
  const auto remaining = [](std::uint32_t ms) {
    return [ms](const driver::Epw1& w, std::uint64_t id) {
      auto b = udp_capture_record(w, '1', id, id16(90), 0, 0);
      put<std::uint32_t>(b, 192, ms);
      return reply(b);
    };
  };
  const std::vector<Case> cases = {
      {"datagram", remaining(8000), Kind::datagram},
      {"no datagram",
       [](auto&, auto) {
         return testing::FakeReply{nt::kNoMoreEntries, {}, {}};
       },
       Kind::empty},
      {"status 4097", [](auto&, auto id) { return status_of(id, 4097); }, Kind::status_4097},
      {"status 4098", [](auto&, auto id) { return status_of(id, 4098); }, Kind::status_4098},
      {"status 0", [](auto&, auto id) { return status_of(id, 0); }, Failure::ReplyAcknowledgement},
      {"status of another read", [](auto&, auto id) { return status_of(id + 1, 4097); },
       Failure::ReplyAcknowledgement},
      {"metadata refused", remaining(0), Kind::skipped},
      {"99 ms left", remaining(99), Kind::empty},
      {"100 ms left", remaining(100), Kind::empty},
      {"another scope",
       [](const driver::Epw1& w, std::uint64_t id) {
         auto b = udp_capture_record(w, '1', id, id16(90), 0, 0);
         b[56] ^= 1;
         return reply(b);
       },
       Failure::ReplyAuthority},
      {"too short", [](auto&, auto) { return reply(driver::Bytes(7, 0)); }, Failure::ReplyShape},
  };
  for (const auto& c : cases) {
    UdpRig rig({read_step(c.answer)});
    ASSERT_TRUE(rig.ready()) << c.name;
    const auto before = UdpClock::now();
    auto read = read_captured_datagram(*rig.scope, true);
    if (std::holds_alternative<Failure>(c.expected)) {
      ASSERT_FALSE(read.ok()) << c.name;
      EXPECT_EQ(read.error(), UdpServiceError::of(std::get<Failure>(c.expected))) << c.name;
    } else {
      ASSERT_TRUE(read.ok()) << c.name << ": " << read.error().io.text;
      EXPECT_EQ(read->kind, std::get<Kind>(c.expected)) << c.name;
    }
    EXPECT_TRUE(rig.device->deviations().empty()) << c.name;
    if (read.ok() && read->kind == Kind::datagram) {
      EXPECT_EQ(read->record.header.size(), 256u);
      EXPECT_EQ(read->payload, driver::Bytes({0, 1, 2, 3, 4}));
      EXPECT_LE(read->record.deadline, UdpClock::now() + 7900ms);
      EXPECT_GT(read->record.deadline, before + 7800ms);
      // The scope's own deadline came down to the record's.
      EXPECT_EQ(rig.scope->deadline(), read->record.deadline);
    }
  }
}

TEST(NativeUdpRead, BusyIsRetriedThreeTimesAndAnExpiredGrantSendsNothing) {
  std::vector<testing::FakeStep> busy;
  for (int i = 0; i < 4; ++i) {
    busy.push_back(
        testing::status_answer(driver::native_code(driver::function::kUdpRead), nt::kDeviceBusy));
  }
  UdpRig four(busy);
  ASSERT_TRUE(four.ready());
  auto failed = read_captured_datagram(*four.scope, true);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().io.windows_error, platform::device_error::kBusy);
  EXPECT_EQ(four.device->inputs().size(), 4u);

  busy.back() = read_step([](const driver::Epw1& w, std::uint64_t id) {
    return reply(udp_capture_record(w, '1', id, id16(90), 0, 0));
  });
  UdpRig three(busy);
  ASSERT_TRUE(three.ready());
  auto read = read_captured_datagram(*three.scope, true);
  ASSERT_TRUE(read.ok()) << read.error().io.text;
  EXPECT_EQ(read->kind, UdpReadOutcome::Kind::datagram);

  UdpRig expired({}, false, 0ms);
  ASSERT_TRUE(expired.ready());
  auto late = read_captured_datagram(*expired.scope, true);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), UdpServiceError::of(Failure::GrantExpired));
  EXPECT_FALSE(udp_grant_deadline(*expired.scope).ok());
  EXPECT_TRUE(udp_grant_deadline(*three.scope).ok());
  UdpRig closed({});
  ASSERT_TRUE(closed.ready());
  closed.scope->close();
  auto gone = read_captured_datagram(*closed.scope, true);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), UdpServiceError::of(Failure::ScopeUnavailable));
  EXPECT_TRUE(expired.device->inputs().empty());
  EXPECT_TRUE(closed.device->inputs().empty());
}

TEST(NativeUdpRead, ARefusedReadRefreshesTheGrantAndTriesOnce) {
  const auto denied =
      testing::status_answer(driver::native_code(driver::function::kUdpRead), nt::kAccessDenied);
  UdpRig twice({denied, grant_status_step(), denied, grant_status_step()});
  ASSERT_TRUE(twice.ready());
  auto refused = read_captured_datagram(*twice.scope, true);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), UdpServiceError::of(Failure::LiveReadRefused));
  EXPECT_TRUE(twice.device->deviations().empty());
  EXPECT_EQ(twice.device->inputs().size(), 4u);

  UdpRig once({denied, grant_status_step(), read_step([](const driver::Epw1& w, std::uint64_t id) {
                 return reply(udp_capture_record(w, '1', id, id16(90), 0, 0));
               })});
  ASSERT_TRUE(once.ready());
  auto read = read_captured_datagram(*once.scope, true);
  ASSERT_TRUE(read.ok()) << read.error().io.text;
  EXPECT_EQ(read->kind, UdpReadOutcome::Kind::datagram);
  // The refresh read the driver's remaining 15 s into the deadline.
  EXPECT_LE(once.scope->deadline(), UdpClock::now() + 15s);

  // A refresh the driver refuses ends the read with the refresh's error.
  UdpRig failed({denied, testing::status_answer(driver::native_code(driver::function::kScopeStatus),
                                                nt::kSuccess)});
  ASSERT_TRUE(failed.ready());
  auto ended = read_captured_datagram(*failed.scope, true);
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error(), UdpServiceError::from(native_redemption_error()));
}

// A record read under the rig's scope (request id 1).
CapturedUdpRecord held_record(const UdpRig& rig, std::uint32_t state) {
  auto b = udp_capture_record(rig.policy, '1', 1, id16(90), state, 0, 0);
  return {b, rig.scope->epoch(), UdpClock::now() + 5s};
}

TEST(NativeUdpSelect, TheDriversChoiceIsCheckedAgainstWhatWasSent) {
  struct Case {
    std::string name;
    std::function<testing::FakeReply(driver::ByteView input)> answer;
    bool selected;
  };
  const auto chosen = [](std::function<void(driver::Bytes&)> spoil) {
    return [spoil](driver::ByteView input) {
      auto selection = driver::parse_udp_select(input);
      driver::Bytes b(input.begin(), input.end() - 16);
      if (!selection || selection->target_index != 1) return reply({});
      b[2] = 'T';
      put<std::uint32_t>(b, 8, static_cast<std::uint32_t>(b.size()));
      put<std::uint32_t>(b, 216, 3);
      put<std::uint32_t>(b, 220, 1);
      std::copy_n(id16(71).begin(), 16, b.begin() + 200);
      spoil(b);
      return reply(b);
    };
  };
  const std::vector<Case> cases = {
      {"faithful", chosen([](driver::Bytes&) {}), true},
      {"other index", chosen([](driver::Bytes& b) {
         put<std::uint32_t>(b, 220, 0);
         std::copy_n(id16(70).begin(), 16, b.begin() + 200);
       }),
       false},
      {"other flow value", chosen([](driver::Bytes& b) { b[120] ^= 1; }), false},
      {"answered as a read", chosen([](driver::Bytes& b) { b[2] = 'D'; }), false},
      {"status 4098", [](driver::ByteView input) { return status_of(request_id_of(input), 4098); },
       false},
  };
  for (const auto& c : cases) {
    UdpRig rig({testing::AnswerStep{driver::native_code(driver::function::kUdpTargets), c.answer}},
               true);
    ASSERT_TRUE(rig.ready()) << c.name;
    auto selected = select_target(*rig.scope, held_record(rig, 1), 1, true);
    EXPECT_TRUE(rig.device->deviations().empty()) << c.name;
    if (!c.selected) {
      ASSERT_FALSE(selected.ok()) << c.name;
      EXPECT_EQ(selected.error(), UdpServiceError::from(native_redemption_error())) << c.name;
      continue;
    }
    ASSERT_TRUE(selected.ok()) << c.name << ": " << selected.error().io.text;
    ASSERT_EQ(selected->kind, UdpSelectOutcome::Kind::selected);
    EXPECT_EQ(get<std::uint32_t>(selected->record.header, 216), 3u);
    EXPECT_EQ(native_record_tag16(selected->record.header), id16(71));
    EXPECT_TRUE(revalidate_captured_record(*rig.scope, selected->record).ok());
  }

  // A selection reporting more time than the read left the scope keeps the scope's deadline: the
  // record stays usable (it used to come back already spent, and its datagram was lost).
  UdpRig after_read({testing::AnswerStep{driver::native_code(driver::function::kUdpTargets),
                                         chosen([](driver::Bytes&) {})}},
                    true);
  ASSERT_TRUE(after_read.ready());
  const auto read_deadline = UdpClock::now() + 3s;
  after_read.scope->shorten_deadline(read_deadline);
  auto kept = select_target(*after_read.scope, held_record(after_read, 1), 1, true);
  ASSERT_TRUE(kept.ok()) << kept.error().io.text;
  ASSERT_EQ(kept->kind, UdpSelectOutcome::Kind::selected);
  EXPECT_EQ(kept->record.deadline, read_deadline);
  EXPECT_EQ(after_read.scope->deadline(), read_deadline);

  // Refused before sending: an index outside the list, a record of another opening, a record in
  // the no-target state; a spent record is status 4097.
  UdpRig unsent({}, true);
  ASSERT_TRUE(unsent.ready());
  auto outside = select_target(*unsent.scope, held_record(unsent, 1), 2, true);
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error(), UdpServiceError::from(native_redemption_error()));
  auto other = held_record(unsent, 1);
  other.epoch = std::make_shared<const NativeEpochToken>();
  auto stale = select_target(*unsent.scope, other, 1, true);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error(), UdpServiceError::of(Failure::CaptureChannel));
  auto spent = held_record(unsent, 1);
  spent.deadline = UdpClock::now() - 1ms;
  auto late = select_target(*unsent.scope, spent, 1, true);
  ASSERT_TRUE(late.ok());
  EXPECT_EQ(late->kind, UdpSelectOutcome::Kind::status_4097);
  EXPECT_TRUE(unsent.device->inputs().empty());
}

TEST(NativeUdpInject, TheReplyGoesOutUnderTheRecordAndOnlyTwoCodesCount) {
  struct Case {
    std::string name;
    std::uint32_t code;
    std::optional<UdpInjectOutcome> expected;
  };
  const std::vector<Case> cases = {
      {"injected", 0, UdpInjectOutcome::status_0},
      {"flow gone", 4097, UdpInjectOutcome::status_4097},
      {"4098 is a read's code", 4098, std::nullopt},
  };
  const driver::Bytes payload{9, 8, 7};
  for (const auto& c : cases) {
    UdpRig rig({testing::AnswerStep{driver::native_code(driver::function::kUdpInject),
                                    [code = c.code](driver::ByteView input) {
                                      return status_of(request_id_of(input), code);
                                    }}});
    ASSERT_TRUE(rig.ready()) << c.name;
    auto injected = inject_datagram(*rig.scope, held_record(rig, 0), payload);
    if (c.expected) {
      ASSERT_TRUE(injected.ok()) << c.name << ": " << injected.error().io.text;
      EXPECT_EQ(*injected, *c.expected) << c.name;
    } else {
      ASSERT_FALSE(injected.ok()) << c.name;
      EXPECT_EQ(injected.error(), UdpServiceError::from(native_redemption_error())) << c.name;
    }
    // The driver's own reader takes what was sent as an injection of this payload.
    const auto inputs = rig.device->inputs();
    ASSERT_EQ(inputs.size(), 1u) << c.name;
    auto sent = driver::parse_udp_record(inputs[0], true);
    ASSERT_TRUE(sent.ok()) << c.name << ": " << sent.error().message;
    EXPECT_EQ(sent->payload, payload) << c.name;
    EXPECT_EQ(sent->header.scope, rig.policy.scope) << c.name;
  }

  UdpRig unsent({}, true);
  ASSERT_TRUE(unsent.ready());
  auto unselected = inject_datagram(*unsent.scope, held_record(unsent, 1), payload);
  ASSERT_FALSE(unselected.ok());
  EXPECT_EQ(unselected.error(), UdpServiceError::from(native_redemption_error()));
  EXPECT_TRUE(unsent.device->inputs().empty());
}

// The driver's acknowledgement of the opening's requests, with `spoil` applied to the EPT1 one.
testing::AnswerStep opening_ack(std::uint32_t function, std::uint32_t operation,
                                std::function<void(driver::Eak1&)> spoil = {}) {
  return {driver::native_code(function), [=](std::span<const std::uint8_t> input) {
            const auto w = testing::udp_scope_policy(4);
            const auto id = input.size() >= 16 ? get<std::uint64_t>(input, 8) : 0;
            driver::Eak1 ack{id,
                             0,
                             operation,
                             w.scope,
                             operation == 2 ? w.listener : w.policy,
                             operation == 3 ? 1u : 0u,
                             operation == 3 ? 5000u : 0u,
                             w.driver,
                             w.service};
            if (spoil) spoil(ack);
            return reply(driver::encode(ack));
          }};
}

TEST(NativeUdpScopeOpening, TheTargetsAreNamedBetweenTheListenerClaimAndThePolicy) {
  struct Case {
    std::string name;
    std::size_t targets;
    std::function<void(driver::Eak1&)> spoil;
    std::vector<std::string> sent;
    bool opened;
  };
  const std::vector<Case> cases = {
      {"two targets", 2, {}, {"ELS1", "EPT1", "EPP1"}, true},
      {"no targets", 0, {}, {"ELS1", "EPP1"}, true},
      {"targets acknowledged for another policy",
       2,
       [](driver::Eak1& a) { a.object += 1; },
       {"ELS1", "EPT1"},
       false},
      {"seventeen targets", 17, {}, {}, false},
  };
  for (const auto& c : cases) {
    std::vector<testing::FakeStep> answers{opening_ack(driver::function::kListenerLease, 2)};
    if (c.targets > 0) answers.push_back(opening_ack(driver::function::kScopeTargets, 6, c.spoil));
    answers.push_back(opening_ack(driver::function::kScopePublish, 3));
    UdpRig rig(answers);
    ASSERT_TRUE(rig.ready()) << c.name;
    NativeScopeRequest request;
    request.scope_token = rig.policy.scope;
    request.listener = api_types::SocketAddress::ipv4({127, 0, 0, 1}, 4000);
    request.listener_endpoint = 30;
    request.listener_nonce = id16(60);
    request.compartment = 1;
    request.target = rig.policy;
    request.grant = 5s;
    request.app = {'\\', 0, 'g', 0, 0, 0};
    request.sd.assign(64, 1);
    for (std::size_t i = 0; i < c.targets; ++i) {
      driver::NativeTarget t;
      t.key = id16(static_cast<std::uint8_t>(100 + i));
      t.address[0] = 93;
      t.binding.fill(7);
      t.ingress_address = {198, 41, 0, static_cast<std::uint8_t>(4 + i)};
      t.ingress_port = 443;
      t.family = 4;
      request.targets.push_back(t);
    }
    if (c.targets > 0) {
      // The first target is the primary one the policy window names.
      const auto& primary = request.targets[0];
      request.target.target_key = primary.key;
      request.target.target_address = primary.address;
      request.target.target_binding = primary.binding;
      request.target.ingress_address = primary.ingress_address;
      request.target.ingress_port = primary.ingress_port;
    }
    auto opened = open_native_scope(rig.scope->device(), request);
    EXPECT_EQ(opened.ok(), c.opened) << c.name;
    if (!opened.ok()) {
      EXPECT_EQ(opened.error(), native_redemption_error()) << c.name;
    }
    const auto inputs = rig.device->inputs();
    std::vector<std::string> tags;
    for (const auto& in : inputs) tags.emplace_back(in.begin(), in.begin() + 4);
    EXPECT_EQ(tags, c.sent) << c.name;
    if (tags.size() > 1 && tags[1] == "EPT1") {
      auto named = driver::decode_ept1(inputs[1]);
      ASSERT_TRUE(named.ok()) << c.name << ": " << named.error().message;
      ASSERT_EQ(named->targets.size(), c.targets) << c.name;
      EXPECT_EQ(named->targets[1].key, id16(101)) << c.name;
      EXPECT_EQ(named->targets[1].compartment, 1u) << c.name;
      EXPECT_EQ(named->policy.listener, rig.policy.listener) << c.name;
    }
  }
}

}  // namespace
}  // namespace quorvan::v1_gen2_control
