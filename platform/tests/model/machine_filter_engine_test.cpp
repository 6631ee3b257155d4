// The machine-wide filtering engine model: one engine for every handle of the machine, dynamic
// objects that go with their session or its process, the refusals of adds and deletes, paged
// enumeration by provider, read-only transactions that hold writers off, and its fault points.

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/model/filter_engine.hpp"
#include "platform/files/machine_root.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::platform::filtering {
namespace {

Guid key(std::uint32_t data1, std::uint16_t data3 = 0) {
  Guid g;
  g.data1 = data1;
  g.data2 = 0x5002;
  g.data3 = data3;
  return g;
}

EngineHandle open_engine(bool dynamic = false) {
  SessionInfo session;
  session.flags = dynamic ? kSessionFlagDynamic : 0;
  auto engine = engine_open(&session);
  EXPECT_TRUE(engine.ok());
  return engine.ok() ? std::move(engine).value() : EngineHandle();
}

Provider provider(std::uint32_t data1) {
  Provider p;
  p.key = key(data1);
  p.name = "provider";
  return p;
}

Sublayer sublayer_of(const Guid& owner, std::uint32_t data1) {
  Sublayer s;
  s.key = key(data1);
  s.provider = owner;
  s.weight = 0x7000;
  return s;
}

TEST(MachineFilterEngine, AnotherHandleSeesWhatOneAddedWithItsFields) {
  test::TemporaryMachine machine;
  EngineHandle writer = open_engine();
  Provider p = provider(0xA7E2A001);
  p.flags = 1;
  p.provider_data = {1, 2};
  p.service_name = "Service";
  ASSERT_EQ(provider_add(writer, p), error::kSuccess);
  ASSERT_EQ(sublayer_add(writer, sublayer_of(p.key, 0xA7E2A002)), error::kSuccess);
  Callout c;
  c.key = key(0xA7E2C002, 1);
  c.provider = p.key;
  std::uint32_t callout_id = 0;
  ASSERT_EQ(callout_add(writer, c, &callout_id), error::kSuccess);
  EXPECT_NE(callout_id, 0u);

  EngineHandle reader = open_engine();
  auto read = provider_get_by_key(reader, p.key);
  ASSERT_EQ(read.status, error::kSuccess);
  ASSERT_TRUE(read.object);
  EXPECT_EQ(read.object->flags, 1u);
  EXPECT_EQ(read.object->provider_data, p.provider_data);
  EXPECT_EQ(read.object->service_name, "Service");
  auto sub = sublayer_get_by_key(reader, key(0xA7E2A002));
  ASSERT_TRUE(sub.object);
  EXPECT_EQ(sub.object->weight, 0x7000);
  EXPECT_EQ(sub.object->provider, p.key);
  auto callout = callout_get_by_key(reader, c.key);
  ASSERT_TRUE(callout.object);
  EXPECT_EQ(callout.object->callout_id, callout_id);

  auto missing = callout_get_by_key(reader, key(0xA7E2C002, 2));
  EXPECT_EQ(missing.status, error::kCalloutNotFound);
  EXPECT_FALSE(missing.object);
}

TEST(MachineFilterEngine, DynamicObjectsGoWithTheirSessionAndOthersStay) {
  test::TemporaryMachine machine;
  EngineHandle reader = open_engine();
  {
    EngineHandle persistent = open_engine(false);
    ASSERT_EQ(provider_add(persistent, provider(1)), error::kSuccess);
    EngineHandle dynamic = open_engine(true);
    ASSERT_EQ(provider_add(dynamic, provider(2)), error::kSuccess);
    EXPECT_TRUE(provider_get_by_key(reader, key(2)).object);
    EXPECT_EQ(engine_close(dynamic), error::kSuccess);
    EXPECT_EQ(provider_get_by_key(reader, key(2)).status, error::kProviderNotFound);
  }
  EXPECT_TRUE(provider_get_by_key(reader, key(1)).object);
  // The dropped dynamic object no longer holds its key.
  EXPECT_EQ(provider_add(reader, provider(2)), error::kSuccess);
}

TEST(MachineFilterEngine, ADynamicSessionsObjectsGoWhenItsProcessEnds) {
  test::TemporaryMachine machine;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    SessionInfo session;
    session.flags = kSessionFlagDynamic;
    auto engine = engine_open(&session);
    const bool added = engine.ok() && provider_add(engine.value(), provider(3)) == 0 &&
                       provider_get_by_key(engine.value(), key(3)).object.has_value();
    ::_exit(added ? 0 : 1);  // ends without closing its handle
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EngineHandle reader = open_engine();
  EXPECT_EQ(provider_get_by_key(reader, key(3)).status, error::kProviderNotFound);
}

// A program killed over and over leaves no session behind: the next session to open sweeps the
// files of the ended ones away, with their registrations.
TEST(MachineFilterEngine, KilledSessionsLeaveNoFileBehind) {
  test::TemporaryMachine machine;
  EngineHandle reader = open_engine();
  for (int i = 0; i < 30; ++i) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      SessionInfo session;
      session.flags = kSessionFlagDynamic;
      auto engine = engine_open(&session);
      if (engine.ok()) (void)provider_add(engine.value(), provider(0x5E550000u + i));
      ::raise(SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
  }
  EngineHandle live = open_engine(true);
  std::size_t files = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator(machine.root() / "filter-engine" / "sessions")) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 2u);  // the reader's and the live one's
  auto handle = create_enum_handle(reader, ObjectKind::session);
  ASSERT_TRUE(handle.ok());
  std::vector<SessionInfo> page;
  ASSERT_EQ(enum_page(handle.value(), 128, page), error::kSuccess);
  EXPECT_EQ(page.size(), 2u);
  EXPECT_EQ(provider_get_by_key(reader, key(0x5E550000u)).status, error::kProviderNotFound);
}

TEST(MachineFilterEngine, AddsAndDeletesRefuseWithTheEnginesCodes) {
  test::TemporaryMachine machine;
  EngineHandle engine = open_engine();
  ASSERT_EQ(provider_add(engine, provider(1)), error::kSuccess);
  ASSERT_EQ(sublayer_add(engine, sublayer_of(key(1), 2)), error::kSuccess);
  Callout c;
  c.key = key(3);
  c.provider = key(1);
  ASSERT_EQ(callout_add(engine, c), error::kSuccess);
  Filter f;
  f.key = key(4);
  f.sublayer = key(2);
  f.action = ActionType::callout_terminating;
  f.callout = key(3);
  std::uint64_t filter_id = 0;
  ASSERT_EQ(filter_add(engine, f, &filter_id), error::kSuccess);
  EXPECT_NE(filter_id, 0u);

  Filter no_sublayer = f;
  no_sublayer.key = key(5);
  no_sublayer.sublayer = key(9);
  Filter no_callout = f;
  no_callout.key = key(6);
  no_callout.callout = key(9);
  const struct {
    const char* what;
    std::uint32_t status;
    std::uint32_t expected;
  } cases[] = {
      {"nil provider key", provider_add(engine, Provider{}), error::kInvalidParameter},
      {"provider twice", provider_add(engine, provider(1)), error::kAlreadyExists},
      {"sublayer of a missing provider", sublayer_add(engine, sublayer_of(key(9), 7)),
       error::kProviderNotFound},
      {"filter in a missing sublayer", filter_add(engine, no_sublayer), error::kSublayerNotFound},
      {"filter calling a missing callout", filter_add(engine, no_callout), error::kCalloutNotFound},
      {"provider others name", provider_delete_by_key(engine, key(1)), error::kInUse},
      {"sublayer a filter names", sublayer_delete_by_key(engine, key(2)), error::kInUse},
      {"callout a filter calls", callout_delete_by_key(engine, key(3)), error::kInUse},
      {"missing filter", filter_delete_by_key(engine, key(9)), error::kFilterNotFound},
      {"missing callout", callout_delete_by_key(engine, key(9)), error::kCalloutNotFound},
  };
  for (const auto& refusal : cases) EXPECT_EQ(refusal.status, refusal.expected) << refusal.what;

  // Deleted in order of use, everything goes.
  EXPECT_EQ(filter_delete_by_key(engine, key(4)), error::kSuccess);
  EXPECT_EQ(callout_delete_by_key(engine, key(3)), error::kSuccess);
  EXPECT_EQ(sublayer_delete_by_key(engine, key(2)), error::kSuccess);
  EXPECT_EQ(provider_delete_by_key(engine, key(1)), error::kSuccess);
  EXPECT_EQ(provider_get_by_key(engine, key(1)).status, error::kProviderNotFound);
}

TEST(MachineFilterEngine, EnumerationPagesTheObjectsOfOneProvider) {
  test::TemporaryMachine machine;
  EngineHandle engine = open_engine();
  ASSERT_EQ(provider_add(engine, provider(1)), error::kSuccess);
  ASSERT_EQ(provider_add(engine, provider(2)), error::kSuccess);
  for (std::uint32_t n = 10; n < 15; ++n) {
    ASSERT_EQ(sublayer_add(engine, sublayer_of(key(n < 13 ? 1 : 2), n)), error::kSuccess);
  }
  auto handle = create_enum_handle(engine, ObjectKind::sublayer, EnumTemplate{key(1)});
  ASSERT_TRUE(handle.ok());
  // Taken after the handle: not in its view.
  ASSERT_EQ(sublayer_add(engine, sublayer_of(key(1), 20)), error::kSuccess);
  std::vector<Sublayer> page;
  std::vector<std::uint32_t> seen;
  std::vector<std::size_t> sizes;
  do {
    ASSERT_EQ(enum_page(handle.value(), 2, page), error::kSuccess);
    sizes.push_back(page.size());
    for (const auto& s : page) seen.push_back(s.key.data1);
  } while (!page.empty());
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{10, 11, 12}));
  EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 1, 0}));
  std::vector<Provider> wrong_kind;
  EXPECT_EQ(enum_page(handle.value(), 2, wrong_kind), error::kInvalidParameter);
  EXPECT_EQ(destroy_enum_handle(std::move(handle).value()), error::kSuccess);
}

TEST(MachineFilterEngine, SessionsAreEnumeratedWhileTheirHandlesLive) {
  test::TemporaryMachine machine;
  SessionInfo info;
  info.key = key(0xA7E2A003);
  info.flags = kSessionFlagDynamic;
  info.kernel_mode = true;
  auto driver = engine_open(&info);
  ASSERT_TRUE(driver.ok());
  EngineHandle reader = open_engine();
  auto read_sessions = [&] {
    auto handle = create_enum_handle(reader, ObjectKind::session);
    EXPECT_TRUE(handle.ok());
    std::vector<SessionInfo> page;
    if (handle.ok()) {
      EXPECT_EQ(enum_page(handle.value(), 128, page), error::kSuccess);
    }
    return page;
  };
  auto sessions = read_sessions();
  ASSERT_EQ(sessions.size(), 2u);
  const auto found = std::find_if(sessions.begin(), sessions.end(),
                                  [&](const SessionInfo& s) { return s.key == info.key; });
  ASSERT_NE(found, sessions.end());
  EXPECT_EQ(found->flags, kSessionFlagDynamic);
  EXPECT_TRUE(found->kernel_mode);
  EXPECT_EQ(found->process_id, current_process_id());
  EXPECT_EQ(engine_close(driver.value()), error::kSuccess);
  EXPECT_EQ(read_sessions().size(), 1u);
}

TEST(MachineFilterEngine, AReadOnlyTransactionHoldsWritersOffUntilItEnds) {
  test::TemporaryMachine machine;
  EngineHandle reader = open_engine();
  EngineHandle writer = open_engine();
  ASSERT_EQ(transaction_begin(reader, kTransactionReadOnly), error::kSuccess);
  EXPECT_EQ(transaction_begin(reader, 0), error::kTransactionInProgress);
  EXPECT_EQ(transaction_begin(reader, kTransactionReadOnly), error::kTransactionInProgress);
  EXPECT_EQ(provider_add(writer, provider(1)), error::kTimeout);
  EXPECT_EQ(provider_get_by_key(reader, key(1)).status, error::kProviderNotFound);
  EXPECT_EQ(transaction_abort(reader), error::kSuccess);
  EXPECT_EQ(transaction_abort(reader), error::kNoTransaction);
  EXPECT_EQ(provider_add(writer, provider(1)), error::kSuccess);
}

// A write transaction's changes are its own session's until the commit stores them together;
// an abort, a failed commit or the handle's close leaves the machine as it was.
TEST(MachineFilterEngine, AWriteTransactionAppliesAllAtCommitOrNothing) {
  test::TemporaryMachine machine;
  EngineHandle other = open_engine();
  auto added_in_transaction = [&](EngineHandle& writer, std::uint32_t data1) {
    EXPECT_EQ(transaction_begin(writer, 0), error::kSuccess);
    EXPECT_EQ(transaction_begin(writer, 0), error::kTransactionInProgress);
    EXPECT_EQ(provider_add(writer, provider(data1)), error::kSuccess);
    EXPECT_EQ(sublayer_add(writer, sublayer_of(key(data1), data1 + 1)), error::kSuccess);
    EXPECT_EQ(provider_add(writer, provider(data1)), error::kAlreadyExists);
    EXPECT_EQ(sublayer_get_by_key(writer, key(data1 + 1)).status, error::kSuccess);
    EXPECT_EQ(provider_get_by_key(other, key(data1)).status, error::kProviderNotFound);
  };
  auto seen = [&](std::uint32_t data1) {
    return provider_get_by_key(other, key(data1)).status == error::kSuccess ||
           sublayer_get_by_key(other, key(data1 + 1)).status == error::kSuccess;
  };
  EngineHandle writer = open_engine();
  added_in_transaction(writer, 0x10);
  EXPECT_EQ(transaction_abort(writer), error::kSuccess);
  EXPECT_EQ(provider_get_by_key(writer, key(0x10)).status, error::kProviderNotFound);
  EXPECT_FALSE(seen(0x10));

  ASSERT_TRUE(set_injected_fault(machine.root(), "FwpmTransactionCommit0", 1).ok());
  added_in_transaction(writer, 0x20);
  EXPECT_EQ(transaction_commit(writer), 1u);
  ASSERT_TRUE(set_injected_fault(machine.root(), "FwpmTransactionCommit0", std::nullopt).ok());
  EXPECT_FALSE(seen(0x20));

  {
    EngineHandle closed = open_engine();
    added_in_transaction(closed, 0x30);
  }
  EXPECT_FALSE(seen(0x30));

  added_in_transaction(writer, 0x40);
  EXPECT_EQ(transaction_commit(writer), error::kSuccess);
  EXPECT_EQ(transaction_commit(writer), error::kNoTransaction);
  EXPECT_EQ(provider_get_by_key(other, key(0x40)).status, error::kSuccess);
  EXPECT_EQ(sublayer_get_by_key(other, key(0x41)).status, error::kSuccess);
}

// The driver host's engine classifies with what another program's dynamic session adds while it
// runs, from that session's commit until its close, and its own publication keeps them.
TEST(MachineFilterEngine, TheDriversEngineSeesAnotherProgramsDynamicObjectsComeAndGo) {
  test::TemporaryMachine machine;
  FilterEngine kernel;
  ASSERT_EQ(kernel.share_machine_store(), error::kSuccess);
  const Guid callout_key = key(0xC1);
  int asked = 0;
  ASSERT_EQ(kernel.register_callout(
                callout_key, [](NotifyType, const Filter&) { return 0u; }, nullptr,
                [&](const ClassifyValues&, const Filter&) {
                  ++asked;
                  CalloutDecision block;
                  block.kind = CalloutDecision::Kind::block;
                  return block;
                }),
            error::kSuccess);
  ClassifyValues connect;
  connect.layer = Layer::connect_redirect_v4;
  connect.remote[0] = 8;

  EngineHandle service = open_engine(true);
  ASSERT_EQ(transaction_begin(service, 0), error::kSuccess);
  ASSERT_EQ(provider_add(service, provider(0xA1)), error::kSuccess);
  ASSERT_EQ(sublayer_add(service, sublayer_of(key(0xA1), 0xA2)), error::kSuccess);
  Callout callout;
  callout.key = callout_key;
  callout.provider = key(0xA1);
  callout.applicable_layer = Layer::connect_redirect_v4;
  ASSERT_EQ(callout_add(service, callout), error::kSuccess);
  Filter filter;
  filter.key = key(0xF1);
  filter.provider = key(0xA1);
  filter.sublayer = key(0xA2);
  filter.layer = Layer::connect_redirect_v4;
  filter.action = ActionType::callout_terminating;
  filter.callout = callout_key;
  filter.conditions = {{ConditionField::ip_protocol, Match::equal, {ValueType::uint8, 6, {}}}};
  ASSERT_EQ(filter_add(service, filter), error::kSuccess);
  EXPECT_TRUE(kernel.classify(connect).permitted);  // not committed yet
  ASSERT_EQ(transaction_commit(service), error::kSuccess);
  EXPECT_FALSE(kernel.classify(connect).permitted);
  EXPECT_EQ(asked, 1);

  // The engine's own next publication leaves the other session's objects in place.
  ASSERT_EQ(kernel.register_callout(
                key(0xC2), [](NotifyType, const Filter&) { return 0u; }, nullptr),
            error::kSuccess);
  EngineHandle reader = open_engine();
  EXPECT_EQ(filter_get_by_key(reader, key(0xF1)).status, error::kSuccess);
  EXPECT_FALSE(kernel.classify(connect).permitted);

  ASSERT_EQ(engine_close(service), error::kSuccess);
  EXPECT_TRUE(kernel.classify(connect).permitted);
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(filter_get_by_key(reader, key(0xF1)).status, error::kFilterNotFound);
}

// A program that ends without closing its session takes the session's objects with it, for the
// driver's engine too.
TEST(MachineFilterEngine, TheDriversEngineDropsTheObjectsOfAProgramThatEnded) {
  test::TemporaryMachine machine;
  FilterEngine kernel;
  ASSERT_EQ(kernel.share_machine_store(), error::kSuccess);
  ClassifyValues connect;
  connect.layer = Layer::connect_redirect_v4;
  int ready[2];
  int finish[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(finish), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    EngineHandle service = open_engine(true);
    Filter block;
    block.key = key(0xF1);
    block.sublayer = key(0xA2);
    block.layer = Layer::connect_redirect_v4;
    block.action = ActionType::block;
    Sublayer sublayer;
    sublayer.key = key(0xA2);
    const bool added = sublayer_add(service, sublayer) == 0 && filter_add(service, block) == 0;
    char byte = added ? 1 : 0;
    (void)!::write(ready[1], &byte, 1);
    (void)!::read(finish[0], &byte, 1);
    ::_exit(0);  // without closing the session
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 1);
  EXPECT_FALSE(kernel.classify(connect).permitted);
  ASSERT_EQ(::write(finish[1], &byte, 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(kernel.classify(connect).permitted);
  for (int fd : {ready[0], ready[1], finish[0], finish[1]}) ::close(fd);
}

TEST(MachineFilterEngine, FaultPointsFailTheirCall) {
  test::TemporaryMachine machine;
  ASSERT_TRUE(set_injected_fault(machine.root(), "FwpmEngineOpen0", 1753).ok());
  auto refused = engine_open();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), 1753u);
  ASSERT_TRUE(set_injected_fault(machine.root(), "FwpmEngineOpen0", std::nullopt).ok());

  ASSERT_TRUE(set_injected_fault(machine.root(), "FwpmEngineOpen0.null", 0).ok());
  auto empty = engine_open();
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty.value().valid());
  EXPECT_EQ(provider_get_by_key(empty.value(), key(1)).status, error::kInvalidHandle);
  EXPECT_EQ(transaction_begin(empty.value(), kTransactionReadOnly), error::kInvalidHandle);
  ASSERT_TRUE(set_injected_fault(machine.root(), "FwpmEngineOpen0.null", std::nullopt).ok());

  EngineHandle engine = open_engine();
  ASSERT_EQ(callout_add(engine,
                        [] {
                          Callout c;
                          c.key = key(7);
                          return c;
                        }()),
            error::kSuccess);
  ASSERT_TRUE(set_injected_fault(machine.root(), "FwpmCalloutGetByKey0." + key(7).text(), 5).ok());
  auto denied = callout_get_by_key(engine, key(7));
  EXPECT_EQ(denied.status, 5u);
  EXPECT_FALSE(denied.object);
  EXPECT_EQ(callout_get_by_key(engine, key(8)).status, error::kCalloutNotFound);
  ASSERT_TRUE(set_injected_fault(machine.root(), "FwpmCalloutGetByKey0." + key(7).text(), 0).ok());
  auto empty_success = callout_get_by_key(engine, key(7));
  EXPECT_EQ(empty_success.status, error::kSuccess);
  EXPECT_FALSE(empty_success.object);

  ASSERT_TRUE(set_injected_fault(machine.root(), "FwpmTransactionAbort0", 1).ok());
  ASSERT_EQ(transaction_begin(engine, kTransactionReadOnly), error::kSuccess);
  EXPECT_EQ(transaction_abort(engine), 1u);
  ASSERT_TRUE(set_injected_fault(machine.root(), "FwpmEngineClose0", 2).ok());
  EXPECT_EQ(engine_close(engine), 2u);
  EXPECT_FALSE(engine.valid());
}

}  // namespace
}  // namespace quorvan::platform::filtering
