#pragma once

// The updater's two HTTPS clients over the backend client: the manifest client (30 s for a whole
// request) and the download client (15 s to connect, at most 60 s between two reads of the
// answer, a body of any length). Both send the user
// agent "Quorvan-Updater/1.0.0" and "Accept: */*", follow no redirect, refuse any scheme but
// https before connecting and take their proxy from the environment.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend_client/backend_client.hpp"
#include "base/result.hpp"
#include "quorvan_update/update_url.hpp"

namespace quorvan::quorvan_update {

struct UpdateClient {
  std::chrono::nanoseconds overall{std::chrono::seconds(30)};
  std::optional<std::chrono::nanoseconds> connect;
  std::optional<std::chrono::nanoseconds> read;  // the longest silence of an answer
  // PEM roots the server must chain to; empty: the system's.
  std::string trusted_roots_pem;
  // Where every host is reached instead of its own address: tests point the download host at a
  // fixture on 127.0.0.1.
  std::optional<backend_client::Endpoint> reached_at;
};

UpdateClient build_manifest_client();
UpdateClient build_download_client();

// "<code> <reason phrase>", "<unknown status code>" for a code without one.
std::string status_text(unsigned status);

// One GET of `url`: the whole body up to `body_limit`, or, with a sink, the body handed over as
// it arrives. The client's failure as text: "<url scheme> is not https", or the step that failed.
boost::asio::awaitable<base::Result<backend_client::Response>> update_get(
    const UpdateClient& client, const UpdateUrl& url, std::vector<backend_client::Header> headers,
    std::size_t body_limit, std::optional<backend_client::BodySink> sink = std::nullopt);

}  // namespace quorvan::quorvan_update
