/*
 * Asks the backend over HTTPS whether an account session is still current and turns the answer
 * into a proof with a deadline. send_authority_status_request takes the context picked from the
 * session, calls backend_get, and then checks status, caching, size, identity and time in that
 * order. backend_get blocks: it runs the exchange coroutine on a private io_context and hands back
 * its one outcome. Transport failures carry a kind, which is classified separately from a refusing
 * HTTP status.
 */
#include "v1_client_service/authority_exchange.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "base/json/record.hpp"

namespace quorvan::v1_client_service {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// The members of the authority reply the service uses; the others are skipped.
struct CurrentAuthority {
  // These are matched against the binding's account, device and generation; a reply that differs
  // in one of them proves nothing for this session.
  std::string sub;
  std::string dev;
  std::uint64_t generation = 0;
};

}  // namespace
}  // namespace quorvan::v1_client_service

namespace quorvan::base::json {
template <>
struct RecordTraits<v1_client_service::CurrentAuthority> {
  using T = v1_client_service::CurrentAuthority;
  static constexpr std::string_view name = "CurrentAuthority";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::skip;
  // All three are required: a reply lacking one fails to parse instead of being compared with a
  // default such as generation 0.
  static constexpr auto fields = std::tuple{
      required("sub", &T::sub),
      required("dev", &T::dev),
      required("generation", &T::generation),
  };
};
}  // namespace quorvan::base::json

namespace quorvan::v1_client_service {

namespace {

TransportFailure transport(TransportFailureKind kind, const beast::error_code& error) {
  return {kind, error.message()};
}

// One GET over a fresh TLS connection. The references stay valid because backend_get does not
// return before the coroutine ends; path and bearer are taken by value. The optional gives
// co_spawn an empty value to pass along when an exception ends the coroutine.
asio::awaitable<std::optional<base::Result<BackendReply, TransportFailure>>> exchange(
    asio::ssl::context& tls, const BackendEndpoint& endpoint, std::string path, std::string bearer,
    std::chrono::nanoseconds limit, std::size_t body_limit) {
  using Result = base::Result<BackendReply, TransportFailure>;
  auto executor = co_await asio::this_coro::executor;
  beast::ssl_stream<beast::tcp_stream> stream(executor, tls);
  // A single expiry for connect, handshake, write and read together: with a limit of 5 s, a
  // handshake done after 3 s leaves 2 s for the rest.
  beast::get_lowest_layer(stream).expires_after(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit));
  beast::error_code error;
  // Every operation below writes its outcome to the same error variable, so each result must be
  // looked at before the next co_await overwrites it.
  auto tok = asio::redirect_error(asio::use_awaitable, error);
  auto timed_out = [&] { return error == beast::error::timeout; };

  asio::ip::tcp::resolver resolver(executor);
  auto endpoints =
      co_await resolver.async_resolve(endpoint.host, std::to_string(endpoint.port), tok);
  if (error) co_return Result(base::fail(transport(TransportFailureKind::connect, error)));
  co_await beast::get_lowest_layer(stream).async_connect(endpoints, tok);
  if (error) {
    co_return Result(base::fail(transport(
        timed_out() ? TransportFailureKind::timeout : TransportFailureKind::connect, error)));
  }

  // The certificate must name the host: an IP literal by address, a name by host name and SNI.
  boost::system::error_code not_ip;
  // Used only as a test: not_ip is set when the host does not parse as an address, and that picks
  // the kind of certificate check.
  asio::ip::make_address(endpoint.host, not_ip);
  // The name check has to be in place before the handshake, since that is when OpenSSL verifies
  // the certificate. Without it any certificate that chains to the trust anchors would pass,
  // whatever host it names.
  X509_VERIFY_PARAM* param = SSL_get0_param(stream.native_handle());
  if (!not_ip) {
    X509_VERIFY_PARAM_set1_ip_asc(param, endpoint.host.c_str());
  } else {
    // A length of 0 tells OpenSSL that the name is null-terminated.
    X509_VERIFY_PARAM_set1_host(param, endpoint.host.c_str(), 0);
    SSL_ctrl(stream.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
             const_cast<char*>(endpoint.host.c_str()));
  }
  co_await stream.async_handshake(asio::ssl::stream_base::client, tok);
  if (error) {
    // An untrusted or misnamed backend is not worth retrying; a stall is.
    co_return Result(base::fail(transport(
        timed_out() ? TransportFailureKind::timeout : TransportFailureKind::other, error)));
  }

  http::request<http::empty_body> request{http::verb::get, path, 11};
  request.set(http::field::host, endpoint.host);
  request.set(http::field::authorization, "Bearer " + bearer);
  request.set(http::field::cache_control, "no-store");
  co_await http::async_write(stream, request, tok);
  if (error) {
    co_return Result(base::fail(transport(
        timed_out() ? TransportFailureKind::timeout : TransportFailureKind::send, error)));
  }

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // One byte more than the caller's bound, so a body of exactly body_limit + 1 bytes still parses
  // and the caller's own size check refuses it. With a bound of 100, 101 bytes arrive whole and
  // 102 raise the body_limit error.
  parser.body_limit(body_limit + 1);
  co_await http::async_read(stream, buffer, parser, tok);
  // This error is kept apart from the failures: the header has been parsed by then, so the reply
  // can still be classified by its status.
  const bool over_bound = error == http::error::body_limit;
  if (error && !over_bound) {
    co_return Result(base::fail(transport(
        timed_out() ? TransportFailureKind::timeout : TransportFailureKind::body, error)));
  }
  // An oversized reply still has its status and headers: a 503 keeps its Retry-After.
  auto& response = parser.get();
  BackendReply reply;
  reply.status = response.result_int();
  if (auto it = response.find(http::field::retry_after); it != response.end()) {
    reply.retry_after = std::string(it->value());
  }
  if (auto it = response.find(http::field::age); it != response.end()) {
    reply.age = std::string(it->value());
  }
  if (over_bound) {
    reply.body.assign(body_limit + 1, '\0');  // only its size matters: over the bound
    co_return Result(std::move(reply));
  }
  reply.body = std::move(response.body());
  // The reply is complete, so the closing handshake gets its own short limit instead of what is
  // left of the request's, and its error is not read.
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(1));
  co_await stream.async_shutdown(tok);  // a peer that skips the close alert costs nothing
  co_return Result(std::move(reply));
}

}  // namespace

// Blocks the calling thread until the exchange has ended. Each call has its own TLS context,
// io_context and connection, so nothing is reused between calls.
base::Result<BackendReply, TransportFailure> backend_get(const BackendEndpoint& endpoint,
                                                         std::string_view path,
                                                         std::string_view bearer,
                                                         std::chrono::nanoseconds limit,
                                                         std::size_t body_limit) {
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.set_verify_mode(asio::ssl::verify_peer);
  boost::system::error_code trust_error;
  // The endpoint's own anchors are the only ones loaded; the system's default store is not added.
  tls.add_certificate_authority(asio::buffer(endpoint.trust_pem), trust_error);
  if (trust_error) {
    return base::fail(TransportFailure{TransportFailureKind::other, "backend trust anchors"});
  }
  asio::io_context io;
  std::optional<base::Result<BackendReply, TransportFailure>> outcome;
  // The completion handler writes to a local by reference, which holds because io.run() finishes
  // before this function returns.
  asio::co_spawn(
      io, exchange(tls, endpoint, std::string(path), std::string(bearer), limit, body_limit),
      [&](std::exception_ptr failed,
          std::optional<base::Result<BackendReply, TransportFailure>> r) {
        // An exception from the coroutine ends here as an ordinary failure and does not escape
        // through io.run().
        if (failed || !r) {
          outcome.emplace(
              base::fail(TransportFailure{TransportFailureKind::other, "backend exchange failed"}));
        } else {
          outcome.emplace(*std::move(r));
        }
      });
  io.run();
  if (!outcome) {
    return base::fail(TransportFailure{TransportFailureKind::other, "backend exchange failed"});
  }
  return *std::move(outcome);
}

// Picks out the parts of the session the status request reads, so the exchange itself does not
// need the session.
AuthorityExchangeContext authority_exchange_context(const AccountSession& session) {
  return {session.backend_binding, session.issued_installation, session.ticket_clock,
          session.clock};
}

// Gives a reply only when the backend confirms this very binding and the proof still has time
// left; every other outcome is a classified BackendFailure.
base::Result<AuthorityReply, BackendFailure> send_authority_status_request(
    const BackendEndpoint& endpoint, const AuthorityExchangeContext& context,
    const AuthorityRefreshRequest& request, std::chrono::nanoseconds limit) {
  // Taken before the request goes out, so the time on the wire is charged to the proof's lifetime
  // and a slow reply cannot lengthen it.
  const MonotonicInstant started = context.clock();
  auto reply = backend_get(endpoint, request.path, request.bearer_credential, limit,
                           kAuthorityResponseLimit);
  if (!reply) return base::fail(classify_backend_transport_failure(reply.error()));
  // Checked before the body: an oversized error reply is thus still classified by its status and
  // Retry-After.
  if (reply->status < 200 || reply->status > 299) {
    return base::fail(classify_backend_status_failure(
        BackendStatusReply{reply->status, reply->retry_after}, "backend session refused"));
  }
  // An Age header means that a cache answered, and a stored reply says nothing about whether the
  // session is current now.
  if (reply->age) return base::fail(BackendFailure(base::Error{"authority response was cached"}));
  if (reply->body.size() > kAuthorityResponseLimit) {
    return base::fail(BackendFailure(base::Error{"authority response bound"}));
  }
  auto current = base::json::read_json<CurrentAuthority>(reply->body);
  if (!current) return base::fail(BackendFailure(base::Error{current.error().text()}));
  if (current->sub != context.binding.account || current->dev != context.binding.device ||
      current->generation != context.binding.generation) {
    return base::fail(
        BackendFailure(base::Error{"backend Connect generation/session is not current"}));
  }
  MonotonicInstant deadline = started + kAuthorityProofLifetime;
  const MonotonicInstant now = context.clock();
  // With an issued identity the proof may not outlast it. If 30 s of the lifetime are left but the
  // identity has 10 s remaining, the deadline becomes now + 10 s. Without a ticket clock the check
  // gets a default-constructed estimate.
  if (context.issued) {
    auto remaining = check_issued_identity_selection(
        **context.issued, expected_binding_of(context.binding),
        context.ticket_clock ? context.ticket_clock() : v1_data_plane::TicketClockEstimate{});
    if (!remaining) return base::fail(BackendFailure(remaining.error()));
    deadline = std::min(deadline, now + *remaining);
  }
  // Both the round trip and the identity's remaining time can use the deadline up; a deadline
  // equal to now already counts as expired.
  if (deadline <= now) {
    return base::fail(BackendFailure(base::Error{"backend proof expired during check"}));
  }
  return AuthorityReply{request.sequence_at_prepare, context.binding, request.bearer_credential,
                        deadline};
}

}  // namespace quorvan::v1_client_service
