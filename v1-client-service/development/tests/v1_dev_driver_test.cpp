// The route service's client of the development device, against a scripted device: what it
// refuses before the device is reached, the filtering objects its session holds, and the
// answers it refuses from the device.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/little_endian.hpp"
#include "driver/dev_device.hpp"
#include "platform/processes/executable_identity.hpp"
#include "platform/model/filter_engine.hpp"
#include "platform/files/machine_root.hpp"
#include "support/dev_version_answer.hpp"
#include "testing/rigs/fake_device.hpp"
#include "testing/machine/temporary_machine.hpp"
#include "v1_client_service/v1_dev_driver.hpp"

namespace quorvan::v1_client_service {
namespace {

namespace dev = driver::dev;
namespace filtering = platform::filtering;

constexpr std::uint32_t kInvalidParameter = 87;
constexpr std::uint32_t kInvalidData = 13;
constexpr std::uint32_t kServiceAlreadyRunning = 1056;

testing::AnswerStep answer_bytes(std::uint32_t code, std::size_t size) {
  return {code, [size](std::span<const std::uint8_t>) {
            return testing::FakeReply{0, std::vector<std::uint8_t>(size, 0), {}};
          }};
}

// A selection answer of the right shape except for what `change` alters.
testing::AnswerStep select_answer(std::function<void(std::vector<std::uint8_t>&)> change) {
  return {dev::kSelectCode, [change](std::span<const std::uint8_t> in) {
            std::vector<std::uint8_t> out(dev::kSelectAnswerBytes, 0);
            base::store_le<std::uint16_t>(out.data(), 4);
            base::store_le<std::uint16_t>(out.data() + 2, 24);
            std::copy(in.begin() + 4, in.begin() + 8, out.begin() + 4);
            base::store_le<std::uint64_t>(out.data() + 8, 0x5E55);
            change(out);
            return testing::FakeReply{0, out, {}};
          }};
}

std::vector<std::uint8_t> packet_record(std::uint32_t length, std::size_t size) {
  std::vector<std::uint8_t> record(size, 0);
  base::store_le<std::uint32_t>(record.data(), dev::kRecordHeaderWord);
  base::store_le<std::uint32_t>(record.data() + 4, length);
  return record;
}

class DevSessionTest : public ::testing::Test {
 protected:
  quorvan::test::TemporaryMachine machine;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
};

// Without the service manager the older route service cannot be ruled out; without a redirect
// port there is nothing to register. Neither reaches the device.
TEST_F(DevSessionTest, AnOpenThatCannotProceedNeverReachesTheDevice) {
  auto device =
      testing::FakeDevice::start(std::string(dev::kDeviceName), {testing::OpenStep{0}});
  ASSERT_TRUE(device.ok()) << device.error().message;
  std::unique_ptr<V1DevSession> session;
  EXPECT_EQ(open_dev_device_session(self, 0, session), kInvalidParameter);
  EXPECT_EQ(open_dev_device_session("", kV1RedirectPort, session), kInvalidParameter);
  // No manager process serves this machine.
  EXPECT_EQ(open_dev_device_session(self, kV1RedirectPort, session), kServiceAlreadyRunning);
  EXPECT_EQ(session, nullptr);
  EXPECT_EQ((*device)->steps_taken(), 0u);
}

TEST_F(DevSessionTest, RefusesRecordsAndAnswersOfTheWrongSize) {
  test::ManagerProcess manager(machine.root(), QUORVAN_SERVICE_MANAGER);
  ASSERT_TRUE(manager.ready());
  auto device = testing::FakeDevice::start(
      std::string(dev::kDeviceName),
      {testing::OpenStep{0}, testing::status_answer(dev::kRegisterCode, 0),
       answer_bytes(dev::kVersionCode, dev::kVersionBytes - 1),
       answer_bytes(dev::kVersionCode, dev::kVersionBytes),
       answer_bytes(dev::kStatisticsCode, dev::kStatisticsBytes - 1),
       answer_bytes(dev::kStatisticsCode, dev::kStatisticsBytes),
       testing::status_answer(dev::kInjectCode, 0), testing::status_answer(dev::kInjectCode, 0),
       select_answer([](auto& out) { out[4] ^= 1; }),  // another request's tag
       select_answer([](auto& out) { base::store_le<std::uint16_t>(out.data() + 2, 23); }),
       select_answer([](auto&) {}),
       // The close: disarm, then unregister.
       testing::status_answer(dev::kArmCode, 0), testing::status_answer(dev::kRegisterCode, 0)});
  ASSERT_TRUE(device.ok()) << device.error().message;
  std::unique_ptr<V1DevSession> session;
  ASSERT_EQ(open_dev_device_session(self, kV1RedirectPort, session), 0u);
  ASSERT_NE(session, nullptr);

  std::uint8_t status[dev::kVersionBytes] = {};
  EXPECT_EQ(dev_read_status(session.get(), status), kInvalidData);
  EXPECT_EQ(dev_read_status(session.get(), status), 0u);
  EXPECT_EQ(dev_read_status(session.get(), std::span<std::uint8_t>(status, 19)), kInvalidParameter);
  std::uint8_t statistics[dev::kStatisticsBytes] = {};
  EXPECT_EQ(dev_read_statistics(session.get(), statistics), kInvalidData);
  EXPECT_EQ(dev_read_statistics(session.get(), statistics), 0u);

  // Only a length field of 84 to 65592 is sent; the two that are reach the device.
  struct Injection {
    std::uint32_t length;
    std::size_t size;
    std::uint32_t expected;
  };
  const Injection injections[] = {
      {83, 84, kInvalidParameter},
      {65593, 65593, kInvalidParameter},
      {84, 84, 0},
      {65592, 65592, 0},
      {100, 99, kInvalidParameter},  // a length beyond the record it came in
  };
  for (const auto& i : injections) {
    EXPECT_EQ(dev_inject_packet(*session, packet_record(i.length, i.size)), i.expected)
        << i.length;
  }

  EXPECT_EQ(register_dev_application(session.get(), 0, 1, self), kInvalidParameter);
  EXPECT_EQ(register_dev_application(session.get(), 7, 1, self), kInvalidData);
  EXPECT_EQ(register_dev_application(session.get(), 7, 1, self), kInvalidData);
  EXPECT_EQ(session->session_value, 0u);
  EXPECT_EQ(register_dev_application(session.get(), 7, 1, self), 0u);
  EXPECT_EQ(session->session_value, 0x5E55u);

  // Once cancelled, a record read is refused without being issued.
  cancel_dev_io(*session);
  const std::size_t seen = (*device)->inputs().size();
  std::vector<std::uint8_t> buffer(dev::kRecordBufferBytes);
  std::uint32_t bytes = 0;
  EXPECT_EQ(dev_read_record(*session, buffer, bytes), kErrorOperationAborted);
  EXPECT_EQ((*device)->inputs().size(), seen);

  close_dev_session(std::move(session));
  const auto inputs = (*device)->await_inputs(seen + 2, std::chrono::seconds(5));
  ASSERT_EQ(inputs.size(), seen + 2);
  // The unregistration names no process and no port.
  ASSERT_EQ(inputs.back().size(), dev::kRegisterBytes);
  EXPECT_EQ(base::load_le<std::uint32_t>(inputs.back().data() + 4), 0u);
  EXPECT_EQ(base::load_le<std::uint16_t>(inputs.back().data() + 8), 0u);
  EXPECT_TRUE((*device)->deviations().empty());
}

constexpr const char* kProviderKey = "{15d4d44d-9bfb-4f24-99f1-d5e14ac8e920}";
constexpr const char* kSublayerKey = "{777ac48f-02e6-49fa-bf33-ae3207cbad32}";
constexpr const char* kSessionName = "Quorvan V1 Dev service session";

struct CalloutRow {
  const char* key;
  filtering::Layer layer;
  const char* name;
};
const CalloutRow kCallouts[] = {
    {"{9a818862-994c-474f-bdc5-986e40a39f67}", filtering::Layer::connect_redirect_v4,
     "Quorvan V1 Dev TCP IPv4 redirect"},
    {"{78af3fa1-928e-41bd-a266-902451e06e8b}", filtering::Layer::connect_redirect_v6,
     "Quorvan V1 Dev TCP IPv6 redirect"},
    {"{6f078b2e-3188-49f0-ab3f-86322b20c04e}", filtering::Layer::flow_established_v4,
     "Quorvan V1 Dev UDP IPv4 flow"},
    {"{f570723c-3645-4596-9cc1-66b4b89839f6}", filtering::Layer::datagram_data_v4,
     "Quorvan V1 Dev UDP IPv4 capture"},
    {"{770a4490-d549-49ab-a557-dba8292ef4a4}", filtering::Layer::flow_established_v6,
     "Quorvan V1 Dev UDP IPv6 flow"},
    {"{3501dd7a-eef6-4bfd-9a9a-997da28d42a9}", filtering::Layer::datagram_data_v6,
     "Quorvan V1 Dev UDP IPv6 capture"},
};

struct FilterRow {
  const char* name;
  filtering::Layer layer;
  filtering::ActionType action;
  int callout;  // index into kCallouts, -1 for none
  std::size_t conditions;
  bool names_application;
};
const FilterRow kFilters[] = {
    {"Quorvan V1 Dev selected TCP IPv4 non-public", filtering::Layer::connect_redirect_v4,
     filtering::ActionType::permit, -1, 2 + 13, true},
    {"Quorvan V1 Dev selected TCP IPv6 non-public", filtering::Layer::connect_redirect_v6,
     filtering::ActionType::permit, -1, 2 + 13 + 6, true},
    {"Quorvan V1 Dev selected TCP IPv4", filtering::Layer::connect_redirect_v4,
     filtering::ActionType::callout_terminating, 0, 2, true},
    {"Quorvan V1 Dev selected TCP IPv6", filtering::Layer::connect_redirect_v6,
     filtering::ActionType::callout_terminating, 1, 2, true},
    {"Quorvan V1 Dev selected UDP IPv4 flow", filtering::Layer::flow_established_v4,
     filtering::ActionType::callout_inspection, 2, 2, true},
    {"Quorvan V1 Dev selected UDP IPv6 flow", filtering::Layer::flow_established_v6,
     filtering::ActionType::callout_inspection, 4, 2, true},
    {"Quorvan V1 Dev selected UDP IPv4 datagram", filtering::Layer::datagram_data_v4,
     filtering::ActionType::callout_terminating, 3, 2, false},
    {"Quorvan V1 Dev selected UDP IPv6 datagram", filtering::Layer::datagram_data_v6,
     filtering::ActionType::callout_terminating, 5, 2, false},
};

// What a reader of the machine's engine enumerates of one kind (of the provider's objects).
template <class T>
std::vector<T> listed(filtering::ObjectKind kind) {
  auto reader = filtering::engine_open();
  EXPECT_TRUE(reader.ok());
  if (!reader.ok()) return {};
  filtering::EnumTemplate of_provider;
  if (kind != filtering::ObjectKind::provider && kind != filtering::ObjectKind::session) {
    for (const auto& p : listed<filtering::Provider>(filtering::ObjectKind::provider)) {
      if (p.key.text() == kProviderKey) of_provider.provider = p.key;
    }
    if (!of_provider.provider) return {};
  }
  auto handle = filtering::create_enum_handle(reader.value(), kind, of_provider);
  EXPECT_TRUE(handle.ok());
  std::vector<T> page;
  if (handle.ok()) {
    EXPECT_EQ(filtering::enum_page(handle.value(), 1000, page), 0u);
  }
  return page;
}

bool any_object_left() {
  for (const auto& p : listed<filtering::Provider>(filtering::ObjectKind::provider)) {
    if (p.key.text() == kProviderKey) return true;
  }
  for (const auto& s : listed<filtering::SessionInfo>(filtering::ObjectKind::session)) {
    if (s.name == kSessionName) return true;
  }
  return false;
}

std::string address_text(const filtering::Condition& c) {
  std::string out;
  for (auto b : c.value.bytes) out += std::to_string(b) + ".";
  return out + "/" + std::to_string(c.value.number);
}

TEST_F(DevSessionTest, TheSessionHoldsTheSelectedApplicationsObjectsUntilItCloses) {
  test::ManagerProcess manager(machine.root(), QUORVAN_SERVICE_MANAGER);
  ASSERT_TRUE(manager.ready());
  auto device = testing::FakeDevice::start(
      std::string(dev::kDeviceName),
      {testing::OpenStep{0}, testing::status_answer(dev::kRegisterCode, 0),
       testing::status_answer(dev::kArmCode, 0), testing::status_answer(dev::kRegisterCode, 0)});
  ASSERT_TRUE(device.ok()) << device.error().message;
  std::unique_ptr<V1DevSession> session;
  ASSERT_EQ(open_dev_device_session(self, kV1RedirectPort, session), 0u);
  const auto registered = (*device)->inputs();
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(base::load_le<std::uint32_t>(registered[0].data() + 4), platform::current_process_id());
  EXPECT_EQ(base::load_le<std::uint16_t>(registered[0].data() + 8), kV1RedirectPort);

  const auto sessions = listed<filtering::SessionInfo>(filtering::ObjectKind::session);
  const auto own = std::find_if(sessions.begin(), sessions.end(),
                                [](const auto& s) { return s.name == kSessionName; });
  ASSERT_NE(own, sessions.end());
  EXPECT_EQ(own->flags, filtering::kSessionFlagDynamic);
  EXPECT_FALSE(own->kernel_mode);

  const auto providers = listed<filtering::Provider>(filtering::ObjectKind::provider);
  ASSERT_EQ(providers.size(), 1u);
  EXPECT_EQ(providers[0].key.text(), kProviderKey);
  EXPECT_EQ(providers[0].name, "Quorvan V1 Dev route");
  const auto sublayers = listed<filtering::Sublayer>(filtering::ObjectKind::sublayer);
  ASSERT_EQ(sublayers.size(), 1u);
  EXPECT_EQ(sublayers[0].key.text(), kSublayerKey);
  EXPECT_EQ(sublayers[0].name, "Quorvan V1 Dev selected application");
  EXPECT_EQ(sublayers[0].weight, 0x8000);

  auto callouts = listed<filtering::Callout>(filtering::ObjectKind::callout);
  std::sort(callouts.begin(), callouts.end(),
            [](const auto& a, const auto& b) { return a.callout_id < b.callout_id; });
  ASSERT_EQ(callouts.size(), std::size(kCallouts));
  for (std::size_t i = 0; i < callouts.size(); ++i) {
    EXPECT_EQ(callouts[i].key.text(), kCallouts[i].key) << i;
    EXPECT_EQ(callouts[i].applicable_layer, kCallouts[i].layer) << i;
    EXPECT_EQ(callouts[i].name, kCallouts[i].name) << i;
    ASSERT_TRUE(callouts[i].provider) << i;
    EXPECT_EQ(callouts[i].provider->text(), kProviderKey) << i;
  }

  auto filters = listed<filtering::Filter>(filtering::ObjectKind::filter);
  std::sort(filters.begin(), filters.end(),
            [](const auto& a, const auto& b) { return a.filter_id < b.filter_id; });
  ASSERT_EQ(filters.size(), std::size(kFilters));
  const auto app_id = platform::wfp_app_id_from_executable(self).value();
  for (std::size_t i = 0; i < filters.size(); ++i) {
    const auto& f = filters[i];
    const auto& row = kFilters[i];
    EXPECT_EQ(f.name, row.name) << i;
    EXPECT_EQ(f.layer, row.layer) << row.name;
    EXPECT_EQ(f.sublayer.text(), kSublayerKey) << row.name;
    ASSERT_TRUE(f.provider) << row.name;
    EXPECT_EQ(f.provider->text(), kProviderKey) << row.name;
    // One weight for all: the order of their adding decides between them.
    EXPECT_EQ(f.weight, 0u) << row.name;
    EXPECT_EQ(f.action, row.action) << row.name;
    EXPECT_EQ(f.callout.text(),
              row.callout < 0 ? filtering::Guid{}.text() : kCallouts[row.callout].key)
        << row.name;
    ASSERT_EQ(f.conditions.size(), row.conditions) << row.name;
    const auto& first = f.conditions[0];
    if (row.names_application) {
      EXPECT_EQ(first.field, filtering::ConditionField::app_id) << row.name;
      EXPECT_EQ(first.value.bytes, app_id) << row.name;
    } else {
      EXPECT_EQ(f.conditions[1].field, filtering::ConditionField::direction) << row.name;
      EXPECT_EQ(f.conditions[1].value.number, 0u) << row.name;  // outbound
    }
  }
  // The ranges: in order, the IPv6 filter's mapped ones before its own.
  const auto& v4 = filters[0].conditions;
  EXPECT_EQ(address_text(v4[2]), "0.0.0.0./8");
  EXPECT_EQ(address_text(v4[4]), "127.0.0.0./8");
  EXPECT_EQ(address_text(v4[14]), "224.0.0.0./3");
  const auto& v6 = filters[1].conditions;
  EXPECT_EQ(v6[4].value.type, filtering::ValueType::v6_addr_mask);
  EXPECT_EQ(address_text(v6[4]), "0.0.0.0.0.0.0.0.0.0.255.255.127.0.0.0./104");
  EXPECT_EQ(address_text(v6[15]), "0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0./96");
  EXPECT_EQ(address_text(v6[20]), "0.100.255.155.0.0.0.0.0.0.0.0.0.0.0.0./32");

  close_dev_session(std::move(session));
  EXPECT_FALSE(any_object_left());
  EXPECT_TRUE((*device)->deviations().empty());
}

// A failing call of the open leaves nothing behind: no object, no session, and the driver never
// hears of the service unless the objects are in place.
TEST_F(DevSessionTest, AnOpenThatFailsAtAnyStepLeavesNothingBehind) {
  test::ManagerProcess manager(machine.root(), QUORVAN_SERVICE_MANAGER);
  ASSERT_TRUE(manager.ready());
  std::vector<std::pair<std::string, std::string>> faults = {{"FwpmEngineOpen0", ""},
                                                             {"FwpmTransactionBegin0", ""},
                                                             {"FwpmProviderAdd0", kProviderKey},
                                                             {"FwpmSubLayerAdd0", kSublayerKey}};
  for (const auto& row : kCallouts) faults.emplace_back("FwpmCalloutAdd0", row.key);
  // The filters' keys, in the order the open adds them, from an open that succeeds.
  std::unique_ptr<V1DevSession> opened;
  {
    auto device = testing::FakeDevice::start(
        std::string(dev::kDeviceName),
        {testing::OpenStep{0}, testing::status_answer(dev::kRegisterCode, 0),
         testing::status_answer(dev::kArmCode, 0), testing::status_answer(dev::kRegisterCode, 0)});
    ASSERT_TRUE(device.ok()) << device.error().message;
    ASSERT_EQ(open_dev_device_session(self, kV1RedirectPort, opened), 0u);
    auto filters = listed<filtering::Filter>(filtering::ObjectKind::filter);
    std::sort(filters.begin(), filters.end(),
              [](const auto& a, const auto& b) { return a.filter_id < b.filter_id; });
    for (const auto& f : filters) faults.emplace_back("FwpmFilterAdd0", f.key.text());
    close_dev_session(std::move(opened));
  }
  ASSERT_EQ(faults.size(), 4u + 6u + 8u);
  faults.emplace_back("FwpmTransactionCommit0", "");

  std::vector<testing::FakeStep> steps(faults.size(), testing::OpenStep{0});
  // Last, the objects are in place and the driver refuses the registration.
  steps.push_back(testing::OpenStep{0});
  steps.push_back(testing::status_answer(dev::kRegisterCode, 0xC0000022));
  auto device = testing::FakeDevice::start(std::string(dev::kDeviceName), steps);
  ASSERT_TRUE(device.ok()) << device.error().message;
  constexpr std::uint32_t kRefusal = 1234;
  for (const auto& [call, key] : faults) {
    const std::string point = key.empty() ? call : call + "." + key;
    ASSERT_TRUE(platform::set_injected_fault(machine.root(), point, kRefusal).ok());
    std::unique_ptr<V1DevSession> session;
    EXPECT_EQ(open_dev_device_session(self, kV1RedirectPort, session), kRefusal) << point;
    EXPECT_EQ(session, nullptr) << point;
    ASSERT_TRUE(platform::set_injected_fault(machine.root(), point, std::nullopt).ok());
    EXPECT_FALSE(any_object_left()) << point;
  }
  std::unique_ptr<V1DevSession> session;
  EXPECT_EQ(open_dev_device_session(self, kV1RedirectPort, session), 5u);  // access denied
  EXPECT_EQ(session, nullptr);
  EXPECT_FALSE(any_object_left());
  EXPECT_EQ((*device)->steps_taken(), steps.size());
  EXPECT_EQ((*device)->inputs().size(), 1u);  // the refused registration alone
  EXPECT_TRUE((*device)->deviations().empty());
}

// The version answer: each field as the driver must give it; the word at 16 is not looked at.
TEST(V1DriverRecords, TheVersionAnswerIsCheckedFieldByField) {
  struct Case {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> change;
    bool accepted;
  };
  const Case cases[] = {
      {"as the driver gives it", [](auto&) {}, true},
      {"a further flag beside the six", [](auto& v) { v[4] |= 0x40; }, true},
      {"the word at 16 clear", [](auto& v) { base::store_le<std::uint32_t>(v.data() + 16, 0); },
       true},
      {"version 3", [](auto& v) { v[0] = 3; }, false},
      {"length 19", [](auto& v) { v[2] = 19; }, false},
      {"flag 3 clear", [](auto& v) { v[4] &= static_cast<std::uint8_t>(~0x08); }, false},
      {"payload limit 65535",
       [](auto& v) { base::store_le<std::uint32_t>(v.data() + 8, 65535); }, false},
      {"the word at 12 zero", [](auto& v) { base::store_le<std::uint32_t>(v.data() + 12, 0); },
       false},
      {"one byte short", [](auto& v) { v.pop_back(); }, false},
  };
  for (const auto& c : cases) {
    auto answer = testing_support::dev_version_answer();
    c.change(answer);
    EXPECT_EQ(v1_driver_version_accepted(answer), c.accepted) << c.what;
  }
}

// A captured packet: each header rule refuses the record once broken.
TEST(V1DriverRecords, OnlyAWellFormedPacketRecordIsTaken) {
  const auto good = [](std::size_t payload) {
    std::vector<std::uint8_t> record(dev::kRecordHeaderBytes + payload, 0);
    base::store_le<std::uint32_t>(record.data(), dev::kRecordHeaderWord);
    base::store_le<std::uint32_t>(record.data() + 4, static_cast<std::uint32_t>(record.size()));
    record[8] = 4;
    base::store_le<std::uint64_t>(record.data() + 16, 7);
    base::store_le<std::uint64_t>(record.data() + 24, 8);
    base::store_le<std::uint32_t>(record.data() + dev::kPayloadLengthAt,
                                  static_cast<std::uint32_t>(payload));
    return record;
  };
  struct Case {
    const char* what;
    std::size_t payload;
    std::function<void(std::vector<std::uint8_t>&)> change;
    bool accepted;
  };
  const auto set32 = [](std::size_t at, std::uint32_t v) {
    return [at, v](std::vector<std::uint8_t>& r) { base::store_le<std::uint32_t>(r.data() + at, v); };
  };
  const Case cases[] = {
      {"a datagram of 5 bytes", 5, [](auto&) {}, true},
      {"an IPv6 datagram", 5, [](auto& r) { r[8] = 6; }, true},
      {"the largest datagram", 65507, [](auto&) {}, true},
      {"the bytes at 12 set", 5, set32(12, 1234), true},
      {"an empty datagram", 0, [](auto&) {}, true},
      {"version 3", 5, [](auto& r) { r[0] = 3; }, false},
      {"header length 80", 5, [](auto& r) { r[2] = 80; }, false},
      {"a total length other than the read's", 5, set32(4, 88), false},
      {"IP version 5", 5, [](auto& r) { r[8] = 5; }, false},
      {"a reserved byte set", 5, [](auto& r) { r[10] = 1; }, false},
      {"no first identifier", 5,
       [](auto& r) { base::store_le<std::uint64_t>(r.data() + 16, 0); }, false},
      {"no second identifier", 5,
       [](auto& r) { base::store_le<std::uint64_t>(r.data() + 24, 0); }, false},
      {"a payload length short of the record", 5, set32(dev::kPayloadLengthAt, 4), false},
      {"a payload beyond the largest datagram", 65508, [](auto&) {}, false},
      {"shorter than its header", 0, [](auto& r) { r.resize(83); }, false},
  };
  for (const auto& c : cases) {
    auto record = good(c.payload);
    c.change(record);
    EXPECT_EQ(v1_driver_packet_well_formed(record), c.accepted) << c.what;
  }
}

}  // namespace
}  // namespace quorvan::v1_client_service
