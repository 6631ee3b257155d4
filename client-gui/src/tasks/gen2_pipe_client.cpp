#include "client_gui/tasks/gen2_pipe_client.hpp"

#include <array>
#include <span>

#include "api_types/pipe/gen2_acknowledgement.hpp"
#include "api_types/pipe/gen2_acknowledgement_reading.hpp"
#include "api_types/pipe/gen2_diagnostics.hpp"
#include "api_types/pipe/pipe_frame.hpp"
#include "base/json/record.hpp"
#include "base/run_blocking.hpp"
#include "client_core/routing/gen2_acknowledgement_check.hpp"
#include "platform/security/system_random.hpp"

namespace quorvan::client_gui {
namespace asio = boost::asio;
namespace cc = client_core;
using api_types::V1Gen2ClientCommand;

namespace {

Gen2StepFailure plain(std::string text) {
  Gen2StepFailure failure;
  failure.chain.emplace_back(std::move(text));
  return failure;
}

Gen2StepFailure unsubmitted(cc::FailureLayer cause) {
  Gen2StepFailure failure;
  failure.chain.emplace_back(std::string("Gen2 request was not submitted"));
  failure.chain.push_back(std::move(cause));
  failure.unsubmitted = true;
  return failure;
}

Gen2StepFailure io_failure(std::uint32_t code, bool timed_out) {
  Gen2StepFailure failure;
  auto error = platform::IoError::windows(code);
  if (timed_out) {
    error.kind = platform::IoErrorKind::timed_out;
    error.text = "Gen2 request timed out";
  }
  failure.chain.emplace_back(std::move(error));
  failure.timed_out = timed_out;
  return failure;
}

// The revision the reply must echo and whether it may carry status data.
struct Expectation {
  std::optional<std::uint64_t> revision;
  bool status = false;
};
Expectation expectation_of(const V1Gen2ClientCommand& command) {
  return std::visit(
      [](const auto& c) -> Expectation {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, api_types::V1Gen2CredentialsRequest>) {
          return {};
        } else if constexpr (std::is_same_v<C, api_types::V1Gen2Selection>) {
          return {c.revision, false};
        } else if constexpr (std::is_same_v<C, api_types::V1Gen2StatusRequest>) {
          return {c.selection_revision, true};
        } else {
          return {c.selection_revision, false};
        }
      },
      command.value);
}

// The whole exchange of one request, on the blocking pool.
Gen2PipeResult exchange(const Gen2PipeTarget& target, const V1Gen2ClientCommand& command,
                        const std::optional<api_types::Bytes16>& service_epoch) {
  auto pipe = cc::open_local_pipe_client(target.pipe_name);
  if (!pipe) return base::fail(unsubmitted(pipe.error()));
  auto proof = target.prove(*pipe);
  if (!proof) return base::fail(unsubmitted(proof.error().display()));

  std::array<std::uint8_t, 8> random{};
  std::uint64_t request_id = 0;
  if (platform::fill_system_random(random)) {
    for (std::size_t i = 0; i < 8; ++i) request_id |= std::uint64_t{random[i]} << (8 * i);
  }
  const bool zero_epoch =
      service_epoch && std::all_of(service_epoch->begin(), service_epoch->end(),
                                   [](std::uint8_t b) { return b == 0; });
  if (request_id == 0 || zero_epoch) return base::fail(plain("request correlation/epoch entropy"));
  const Expectation expected = expectation_of(command);
  // A diagnostics page must answer the very request it was asked for.
  std::optional<api_types::V1Gen2DiagnosticRequest> diagnostic_request;
  if (const auto* asked = std::get_if<api_types::V1Gen2DiagnosticRequest>(&command.value)) {
    diagnostic_request = *asked;
  }

  api_types::V1Gen2ClientRequest request{request_id, service_epoch, command};
  std::string body = base::json::write_json(request);
  if (body.size() > kGen2RequestLimit) return base::fail(plain("Gen2 client request bound"));

  const auto sent_at = std::chrono::steady_clock::now();
  // The proof's time is not counted: the limit starts with the first write.
  const auto deadline = sent_at + target.exchange_limit;
  auto failed = [&](std::uint32_t code) {
    return io_failure(code, code == platform::pipe_error::kSemTimeout);
  };
  const auto frame = api_types::pipe_frame(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  if (auto w = pipe->write_all(frame, deadline); !w) return base::fail(failed(w.error()));
  api_types::PipeFrameHeader header{};
  if (auto r = pipe->read_exact(header, deadline); !r) return base::fail(failed(r.error()));
  const auto reply_length = api_types::pipe_frame_body_length(header, kGen2AcknowledgementLimit);
  if (!reply_length) return base::fail(plain("Gen2 acknowledgment bound"));
  std::vector<std::uint8_t> reply(*reply_length);
  if (auto r = pipe->read_exact(reply, deadline); !r) return base::fail(failed(r.error()));
  // Read by the client's rules: members it does not list are skipped where the reply allows.
  auto ack = api_types::decode_gen2_acknowledgement(
      std::string_view(reinterpret_cast<const char*>(reply.data()), reply.size()));
  if (!ack) return base::fail(plain(ack.error().text()));
  if (auto valid = cc::validate_gen2_acknowledgement(*ack, request_id, expected.revision,
                                                     service_epoch, expected.status);
      !valid) {
    return base::fail(plain(valid.error().message));
  }
  if (auto page = api_types::check_gen2_diagnostic_reply(*ack, diagnostic_request); !page) {
    return base::fail(plain(page.error().message));
  }
  return Gen2Reply{std::move(*ack), sent_at, std::move(*proof)};
}

}  // namespace

asio::awaitable<Gen2PipeResult> send_gen2_request(const Gen2PipeTarget& target,
                                                  V1Gen2ClientCommand command,
                                                  std::optional<api_types::Bytes16> service_epoch) {
  auto job = [&target, command = std::move(command), service_epoch] {
    return exchange(target, command, service_epoch);
  };
  auto waited = base::run_blocking(target.blocking_pool, std::move(job));
  auto result = co_await std::move(waited);
  if (!result) co_return base::fail(unsubmitted(std::string("the blocking pool took no more work")));
  co_return std::move(*result);
}

asio::awaitable<Gen2PipeResult> request_gen2_status(const Gen2PipeTarget& target,
                                                    std::uint64_t accepted_revision,
                                                    api_types::Bytes16 service_epoch) {
  if (accepted_revision == 0) co_return base::fail(plain("accepted selection revision required"));
  // Named before the co_await: this compiler destroys a temporary of that expression twice.
  V1Gen2ClientCommand command{api_types::V1Gen2StatusRequest{accepted_revision}};
  auto sending = send_gen2_request(target, std::move(command), service_epoch);
  co_return co_await std::move(sending);
}

asio::awaitable<Gen2PipeResult> send_gen2_selection(const Gen2PipeTarget& target,
                                                    api_types::V1Gen2Selection selection,
                                                    api_types::Bytes16 service_epoch) {
  if (base::json::write_json(selection).size() > kGen2SelectionLimit) {
    co_return base::fail(plain("Gen2 selection request bound"));
  }
  V1Gen2ClientCommand command{std::move(selection)};
  auto sending = send_gen2_request(target, std::move(command), service_epoch);
  co_return co_await std::move(sending);
}

asio::awaitable<Gen2PipeResult> request_gen2_diagnostics(const Gen2PipeTarget& target,
                                                         api_types::Bytes16 service_epoch,
                                                         api_types::V1Gen2DiagnosticRequest request) {
  if (!api_types::is_valid_gen2_diagnostic_request(request)) {
    co_return base::fail(plain("diagnostic request bounds"));
  }
  V1Gen2ClientCommand command{std::move(request)};
  auto sending = send_gen2_request(target, std::move(command), service_epoch);
  co_return co_await std::move(sending);
}

}  // namespace quorvan::client_gui
