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
#include "testing/fake_device.hpp"
#include "testing/temporary_machine.hpp"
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

// The driver's page for a log whose newest record is `newest`: what the driver sends for the
// request it was given, then `edit` applied.
inline driver::Bytes log_page(driver::ByteView input, std::uint64_t newest,
                              const std::function<void(driver::Eqr2&)>& edit) {
  auto query = driver::decode_eqt2(input);
  driver::Eqr2 reply;
  if (!query) return driver::encode(reply);
  reply.request_id = query->request_id;
  reply.driver = kDriver;
  reply.service = kService;
  reply.session = query->session;
  reply.after = query->after;
  reply.now_ms = 5000;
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
