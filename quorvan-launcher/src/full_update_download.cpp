#include "quorvan_launcher/full_update_download.hpp"

#include <charconv>
#include <optional>

#include "base/hex.hpp"
#include "platform/security/crypto.hpp"

namespace quorvan::quorvan_launcher {

namespace {

constexpr std::string_view kMismatch = "full update does not match the approved release";

std::optional<std::uint64_t> declared_length(const backend_client::Response& head) {
  const auto text = head.header("Content-Length");
  if (!text) return std::nullopt;
  std::uint64_t length = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), length);
  if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return length;
}

}  // namespace

base::Status verify_approved_release(std::string_view bytes, const ApprovedSetup& approved) {
  if (bytes.size() != approved.length) return base::fail(std::string(kMismatch));
  if (base::hex_encode(platform::sha256(bytes)) != approved.sha256) {
    return base::fail(std::string(kMismatch));
  }
  return {};
}

base::Result<std::string> download_full_update(std::string_view ticket,
                                               const ApprovedSetup& approved) {
  if (approved.length == 0 || approved.length > kMostFullUpdateBytes) {
    return base::fail("unexpected full update length");
  }
  backend_client::Request request;
  request.method = "POST";
  request.target = std::string(kFullUpdatePath);
  request.headers = {{std::string(kTicketHeader), std::string(ticket)}};

  // The whole setup in one buffer of the approved size; the body never grows it.
  std::string setup;
  std::optional<std::string> refusal;
  std::optional<unsigned> refused_status;
  backend_client::BodySink sink;
  sink.head = [&](const backend_client::Response& head) {
    if (head.status >= 400 && head.status <= 599) {
      refused_status = head.status;
      return false;
    }
    if (declared_length(head) != approved.length) {
      refusal = "unexpected full update length";
      return false;
    }
    setup.reserve(static_cast<std::size_t>(approved.length));
    return true;
  };
  sink.piece = [&](std::string_view piece) {
    if (setup.size() + piece.size() > approved.length) {
      refusal = "oversized full update";
      return false;
    }
    setup.append(piece);
    return true;
  };
  backend_client::Limits limits{kFullUpdateDeadline, 0, std::move(sink)};
  const backend_client::Client http(approved.api, {}, {}, backend_client::ProxySource::none);
  auto answer = http.exchange(request, limits);
  if (refused_status) {
    return base::fail("full update download refused with status " +
                      std::to_string(*refused_status));
  }
  if (refusal) return base::fail(*refusal);
  if (!answer.ok()) {
    const backend_client::Failure& failure = answer.error();
    return base::fail(std::string("full update download failed") +
                      (failure.timed_out ? " (timed out)" : "") +
                      (failure.detail.empty() ? "" : ": " + failure.detail));
  }
  if (auto verified = verify_approved_release(setup, approved); !verified.ok()) {
    return base::fail(verified.error());
  }
  return setup;
}

}  // namespace quorvan::quorvan_launcher
