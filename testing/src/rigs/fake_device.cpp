#include "testing/rigs/fake_device.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <set>

#include "driver/native_codes.hpp"
#include "driver/native_records.hpp"
#include "platform/model/device_channel.hpp"

namespace quorvan::testing {

namespace ntstatus = platform::ntstatus;

AnswerStep status_answer(std::uint32_t code, std::uint32_t status) {
  return {code, [status](std::span<const std::uint8_t>) { return FakeReply{status, {}, {}}; }};
}

std::vector<FakeStep> start_retry_steps(std::uint32_t first_code) {
  return {OpenStep{platform::device_error::kSharingViolation}, OpenStep{0},
          status_answer(first_code, ntstatus::kDeviceNotReady)};
}

std::vector<FakeStep> handshake_steps(const std::array<std::uint8_t, 16>& driver_id,
                                      const std::array<std::uint8_t, 16>& service_id) {
  AnswerStep binding{driver::native_code(driver::function::kServiceBinding),
                     [driver_id, service_id](std::span<const std::uint8_t> input) {
                       auto request = driver::decode_esb1(input);
                       if (!request) return FakeReply{ntstatus::kAccessDenied, {}, {}};
                       driver::Eak1 ack{};
                       ack.request_id = request->request_id;
                       ack.operation = 1;
                       ack.driver = driver_id;
                       ack.service = service_id;
                       return FakeReply{ntstatus::kSuccess, driver::encode(ack), {}};
                     }};
  AnswerStep handshake{driver::native_code(driver::function::kHandshake),
                       [driver_id, service_id](std::span<const std::uint8_t> input) {
                         auto request = driver::decode_eph1(input);
                         if (!request) return FakeReply{ntstatus::kAccessDenied, {}, {}};
                         driver::Epn1 reply{0x7F,  driver_id, service_id, request->nonce,
                                            10000, 5000,      256};
                         return FakeReply{ntstatus::kSuccess, driver::encode(reply), {}};
                       }};
  return {binding, handshake};
}

struct FakeDevice::State {
  explicit State(platform::DeviceListener l) : listener(std::move(l)) {}
  platform::DeviceListener listener;
  std::vector<FakeStep> script;
  std::vector<std::uint32_t> held_codes;
  std::atomic<bool> stop{false};
  std::thread worker;

  mutable std::mutex mutex;  // guards the fields below
  std::size_t next_step = 0;
  std::vector<std::string> deviations;
  std::vector<std::vector<std::uint8_t>> inputs;
  std::condition_variable input_seen;

  const FakeStep* take_step() {
    std::lock_guard lock(mutex);
    if (next_step >= script.size()) return nullptr;
    return &script[next_step++];
  }
  const FakeStep* peek_step() {
    std::lock_guard lock(mutex);
    return next_step < script.size() ? &script[next_step] : nullptr;
  }
  void deviate(std::string what) {
    std::lock_guard lock(mutex);
    deviations.push_back(std::move(what));
  }

  // Handles one message of the open connection; false when it has closed.
  bool handle(platform::DeviceConnection& connection, platform::DeviceMessage message,
              std::set<std::uint64_t>& held_cancellable) {
    if (std::holds_alternative<platform::DeviceClosed>(message)) return false;
    if (auto* cancel = std::get_if<platform::DeviceCancel>(&message)) {
      if (held_cancellable.erase(cancel->id) > 0) {
        connection.complete(cancel->id, ntstatus::kCancelled, {}, 0);
      }
      return true;
    }
    auto& request = std::get<platform::DeviceRequest>(message);
    if (std::find(held_codes.begin(), held_codes.end(), request.code) != held_codes.end()) {
      held_cancellable.insert(request.id);
      return true;
    }
    {
      std::lock_guard lock(mutex);
      inputs.push_back(request.input);
    }
    input_seen.notify_all();
    const FakeStep* step = peek_step();
    std::uint32_t expected = 0;
    bool is_request_step = step != nullptr && !std::holds_alternative<OpenStep>(*step);
    if (is_request_step) {
      expected = std::holds_alternative<AnswerStep>(*step) ? std::get<AnswerStep>(*step).code
                                                           : std::get<HoldStep>(*step).code;
    }
    if (!is_request_step || (expected != 0 && expected != request.code)) {
      char code[16];
      std::snprintf(code, sizeof code, "0x%x", request.code);
      deviate(std::string("unexpected request ") + code);
      connection.complete(request.id, ntstatus::kInvalidDeviceRequest, {}, 0);
      return true;
    }
    step = take_step();
    if (auto* hold = std::get_if<HoldStep>(step)) {
      if (hold->honour_cancel) held_cancellable.insert(request.id);
      return true;
    }
    FakeReply reply = std::get<AnswerStep>(*step).answer(request.input);
    std::uint32_t reported =
        reply.reported_bytes.value_or(static_cast<std::uint32_t>(reply.output.size()));
    connection.complete(request.id, reply.status, reply.output, reported);
    return true;
  }

  void run() {
    using namespace std::chrono_literals;
    std::optional<platform::DeviceConnection> connection;
    std::set<std::uint64_t> held;
    while (!stop.load()) {
      auto soon = std::chrono::steady_clock::now() + 5ms;
      if (connection) {
        while (auto message = connection->next(std::chrono::steady_clock::now())) {
          if (!handle(*connection, std::move(*message), held)) {
            connection.reset();
            held.clear();
            break;
          }
        }
      }
      auto pending = listener.next_open(soon);
      if (!pending) continue;
      if (connection) {
        // The holder may have just closed: take what it sent before judging the new open.
        while (connection) {
          auto message = connection->next(std::chrono::steady_clock::now());
          if (!message) break;
          if (!handle(*connection, std::move(*message), held)) {
            connection.reset();
            held.clear();
          }
        }
      }
      if (connection) {
        platform::DeviceListener::refuse(*pending, platform::device_error::kSharingViolation);
        continue;
      }
      const FakeStep* step = peek_step();
      if (step == nullptr || !std::holds_alternative<OpenStep>(*step)) {
        deviate("unexpected open");
        connection.emplace(platform::DeviceListener::accept(*pending));
        continue;
      }
      take_step();
      std::uint32_t refusal = std::get<OpenStep>(*step).refusal;
      if (refusal != 0) {
        platform::DeviceListener::refuse(*pending, refusal);
      } else {
        connection.emplace(platform::DeviceListener::accept(*pending));
      }
    }
  }
};

base::Result<std::unique_ptr<FakeDevice>> FakeDevice::start(std::string name,
                                                            std::vector<FakeStep> script,
                                                            std::vector<std::uint32_t> held_codes) {
  auto listener = platform::DeviceListener::listen(name);
  if (!listener) {
    return base::fail("fake device cannot serve " + name + ": Windows error " +
                      std::to_string(listener.error()));
  }
  auto state = std::make_shared<State>(std::move(listener).value());
  state->script = std::move(script);
  state->held_codes = std::move(held_codes);
  state->worker = std::thread([raw = state.get()] { raw->run(); });
  return std::unique_ptr<FakeDevice>(new FakeDevice(std::move(state)));
}

FakeDevice::~FakeDevice() {
  state_->stop.store(true);
  state_->worker.join();
}

std::size_t FakeDevice::steps_taken() const {
  std::lock_guard lock(state_->mutex);
  return state_->next_step;
}

std::vector<std::string> FakeDevice::deviations() const {
  std::lock_guard lock(state_->mutex);
  return state_->deviations;
}

std::vector<std::vector<std::uint8_t>> FakeDevice::inputs() const {
  std::lock_guard lock(state_->mutex);
  return state_->inputs;
}

std::vector<std::vector<std::uint8_t>> FakeDevice::await_inputs(
    std::size_t count, std::chrono::milliseconds within) const {
  std::unique_lock lock(state_->mutex);
  state_->input_seen.wait_for(lock, within, [&] { return state_->inputs.size() >= count; });
  return state_->inputs;
}

}  // namespace quorvan::testing
