#pragma once

// A scripted driver device that answers diagnostic log reads the way the driver pages its log,
// for the diagnostics tests.

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "driver/native_codes.hpp"
#include "driver/native_records.hpp"
#include "testing/rigs/fake_device.hpp"
#include "testing/machine/temporary_machine.hpp"
#include "v1_gen2_control/native_dispatcher.hpp"

namespace quorvan::v1_client_service::testing_support {

template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t value) {
  std::array<std::uint8_t, N> out{};
  out.fill(value);
  return out;
}

inline const driver::Id16 kDriver = filled<16>(1);
inline const driver::Id16 kService = filled<16>(40);

inline driver::DiagnosticEntry entry(std::uint64_t sequence, std::uint64_t scope) {
  driver::DiagnosticEvent e;
  e.scope = scope;
  e.kind = 7;
  e.pending_work = 3;
  e.packet_count = 9;
  return driver::DiagnosticEntry::of(sequence, e);
}

// The head of the driver's page answering `query`: its request, session and cursor, this
// driver and service, at 5 s of the driver's clock.
inline driver::Eqr2 page_answering(const auto& query) {
  driver::Eqr2 reply;
  reply.request_id = query.request_id;
  reply.driver = kDriver;
  reply.service = kService;
  reply.session = query.session;
  reply.after = query.after;
  reply.now_ms = 5000;
  return reply;
}

// The driver's page for a log whose newest record is `newest`: what the driver sends for the
// request it was given, then `edit` applied.
inline driver::Bytes log_page(driver::ByteView input, std::uint64_t newest,
                              const std::function<void(driver::Eqr2&)>& edit) {
  auto query = driver::decode_eqt2(input);
  if (!query) return driver::encode(driver::Eqr2{});
  driver::Eqr2 reply = page_answering(*query);
  reply.last = newest;
  reply.first = newest == 0 ? 0 : (newest >= 256 ? newest - 255 : 1);
  reply.overwritten = reply.first == 0 ? 0 : reply.first - 1;
  const std::uint64_t start = std::max(reply.first, query->after + 1);
  for (std::uint64_t s = start; s <= newest && reply.entries.size() < query->limit; ++s) {
    reply.entries.push_back(entry(s, s % 2 == 0 ? 11 : 12));
  }
  if (!reply.entries.empty() && reply.entries.back().sequence() < newest) reply.flags |= 1;
  if (query->after + 1 < reply.first) reply.flags |= 2;
  if (edit) edit(reply);
  return driver::encode(reply);
}

// A drain slot of `scope` at `cursor`, as the driver writes one into its snapshot.
inline driver::DiagnosticEntry drain_slot(
    std::uint64_t cursor, std::uint64_t scope,
    const std::function<void(driver::DiagnosticEvent&)>& edit = {}) {
  driver::DiagnosticEvent e;
  e.kind = 31;
  e.scope = scope;
  e.native_ms = 1000;
  e.generation = 2000;
  e.status = 4;
  e.detail = 0xABCD02EF;
  e.pending_work = 2;
  e.callbacks = 1;
  e.flows = 2;
  e.packet_count = 3;
  if (edit) edit(e);
  return driver::DiagnosticEntry::of(cursor, e);
}

// The driver's snapshot page of `slots` (in cursor order) for the request it was given, then
// `edit` applied.
inline driver::Bytes snapshot_page(driver::ByteView input,
                                   const std::vector<driver::DiagnosticEntry>& slots,
                                   const std::function<void(driver::Eqr2&)>& edit) {
  auto query = driver::decode_eqt2(input);
  if (!query) return driver::encode(driver::Eqr2{});
  driver::Eqr2 reply = page_answering(*query);
  reply.snapshot = 1;
  reply.slots = static_cast<std::uint32_t>(slots.size());
  reply.first = slots.empty() ? 0 : slots.front().sequence();
  reply.last = slots.empty() ? 0 : slots.back().sequence();
  std::size_t left = 0;
  for (const auto& slot : slots) {
    if (slot.sequence() <= query->after) continue;
    if (reply.entries.size() < query->limit) {
      reply.entries.push_back(slot);
    } else {
      ++left;
    }
  }
  if (left > 0) reply.flags = 1;
  if (edit) edit(reply);
  return driver::encode(reply);
}

// The driver's status: its capabilities as given, for binding A.
inline testing::AnswerStep capability_answer(std::uint64_t capabilities) {
  return {driver::native_code(driver::function::kCapability), [capabilities](driver::ByteView) {
            driver::CapabilityRecord record;
            record.capabilities = capabilities;
            record.driver = kDriver;
            record.max_executables = 8;
            record.max_sessions = 8;
            record.max_endpoints = 8;
            return testing::FakeReply{0, driver::encode(record), {}};
          }};
}

// The status offering the snapshot, then one snapshot page of `slots`.
inline std::vector<testing::FakeStep> snapshot_answers(
    std::vector<driver::DiagnosticEntry> slots, std::function<void(driver::Eqr2&)> edit = {}) {
  return {capability_answer(0xFE001),
          testing::AnswerStep{driver::native_code(driver::function::kDiagnostics),
                              [slots, edit](driver::ByteView input) {
                                return testing::FakeReply{0, snapshot_page(input, slots, edit), {}};
                              }}};
}

struct DiagnosticRig {
  explicit DiagnosticRig(std::vector<testing::FakeStep> steps) {
    steps.insert(steps.begin(), testing::OpenStep{0});
    auto started = testing::FakeDevice::start(std::string(driver::kDeviceName), std::move(steps));
    if (!started.ok()) {
      failure = started.error().message;
      return;
    }
    device = std::move(started).value();
    auto opened = v1_gen2_control::open_gen2_device();
    if (!opened.ok()) {
      failure = opened.error().text;
      return;
    }
    native = std::move(opened).value();
    native->registration = v1_gen2_control::NativeRegistration{kDriver, kService, 0};
  }
  test::TemporaryMachine root;
  std::unique_ptr<testing::FakeDevice> device;
  std::shared_ptr<v1_gen2_control::NativeDevice> native;
  std::string failure;
};

inline testing::AnswerStep page_answer(std::uint64_t newest,
                                       std::function<void(driver::Eqr2&)> edit = {}) {
  return {driver::native_code(driver::function::kDiagnostics),
          [newest, edit](driver::ByteView input) {
            return testing::FakeReply{0, log_page(input, newest, edit), {}};
          }};
}

}  // namespace quorvan::v1_client_service::testing_support
