#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <list>
#include <mutex>
#include <sstream>
#include <vector>

#include "backend_client/async.hpp"
#include "backend_client/backend_client.hpp"
#include "backend_client/proxy.hpp"
#include "backend_client/transport.hpp"

namespace quorvan::backend_client {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using error_code = boost::system::error_code;
using Outcome = base::Result<Response, Failure>;

namespace {

constexpr std::size_t kReadChunk = 16 * 1024;

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// No byte of a header or the target may end a line early or hide a second request.
bool plain_text(std::string_view text, bool spaces_allowed) {
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || (!spaces_allowed && u == ' ')) return false;
  }
  return true;
}

bool well_formed(const Request& request) {
  if (request.method.empty() || !plain_text(request.method, false)) return false;
  if (request.target.empty() || request.target[0] != '/' || !plain_text(request.target, false)) {
    return false;
  }
  for (const auto& header : request.headers) {
    if (header.name.empty() || !plain_text(header.name, false) ||
        header.name.find(':') != std::string::npos || !plain_text(header.value, true)) {
      return false;
    }
  }
  return true;
}

Outcome failed(Step step, const error_code& error) {
  return base::fail(Failure{step, false, error.message()});
}

// A cancel that came while no step was pending is only kept by the coroutine's state: the next
// step is not started then, or the caller's cancel would be lost and the exchange run on.
asio::awaitable<bool> cancelled_between_steps() {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

std::string serialize(const Endpoint& endpoint, const Request& request) {
  http::request<http::string_body> message;
  message.method_string(request.method);
  message.target(request.target);
  message.version(11);
  message.set(http::field::host, endpoint.host);
  for (const auto& header : request.headers) message.set(header.name, header.value);
  message.body() = request.body;
  if (!request.body.empty()) message.prepare_payload();
  message.keep_alive(true);
  std::ostringstream out;
  out << message;
  return std::move(out).str();
}

Response head_of(const http::response_parser<http::string_body>& parser) {
  const auto& message = parser.get();
  Response response;
  response.status = message.result_int();
  for (const auto& field : message) {
    response.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  return response;
}

// Beast's status is any number of digits it was given; a status is three, from 100 to 599.
bool status_line_sound(const http::response_parser<http::string_body>& parser) {
  const unsigned status = parser.get().result_int();
  return status >= 100 && status <= 599;
}

// The longest line of a header or of the chunk framing the reader hands on: one the header limit
// could not hold anyway.
constexpr std::size_t kLineLimit = 8 * 1024;

// Feeds what arrives to the parser until the response is complete. The body limit applies
// only once the header is in, so a declared length over it is told apart from one that grows.
// With a sink, the body goes to it piece by piece instead, and the sink may end the exchange.
//
// The parser is given pieces the reply's own bytes decide, never the reads: the header and the
// chunk framing one whole line more at a time, a chunk's data up to its end, any other body as it
// comes. So no split of the reply into reads changes what the parser sees, and the splits on
// which Beast's chunk parser asserts (a final chunk taken a byte at a time) are never made.
// How far one exchange went, for the deadline and for what becomes of its connection.
struct Progress {
  bool connected = false;
  // When the answer last brought bytes; set once the request is sent.
  std::optional<std::chrono::steady_clock::time_point> last_read;
  bool answered = false;  // a byte of the reply arrived
  // The reply ended by its own framing, nothing followed it, and the server keeps the
  // connection: another exchange may go over it.
  bool reusable = false;
};

asio::awaitable<Outcome> receive(Transport& transport, std::size_t body_limit,
                                 const std::optional<BodySink>& sink, Progress& progress) {
  auto& last_read = *progress.last_read;
  last_read = std::chrono::steady_clock::now();
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  // The data left of the chunk being received; 0 while its framing is read.
  std::uint64_t chunk_left = 0;
  auto on_chunk = [&](std::uint64_t size, boost::beast::string_view, error_code&) {
    chunk_left = size;
  };
  parser.on_chunk_header(on_chunk);
  boost::beast::flat_buffer buffer;
  // The buffer's first bytes last offered to the parser and not taken by it.
  std::size_t offered = 0;
  bool header_checked = false;
  bool sink_ended = false;
  bool closed = false;  // the server ended the connection
  Overflow overflow = Overflow::none;
  // Hands the body received so far to the sink; false once the sink wants no more.
  const auto drain = [&]() {
    if (!sink || !header_checked || sink_ended) return !sink_ended;
    auto& body = parser.get().body();
    if (!body.empty()) {
      if (!sink->piece(body)) sink_ended = true;
      body.clear();
    }
    return !sink_ended;
  };
  const auto by_lines = [&] {
    return !parser.is_header_done() || (parser.chunked() && chunk_left == 0);
  };
  while (!parser.is_done() && overflow == Overflow::none && !sink_ended) {
    while (!parser.is_done()) {
      const std::string_view held(static_cast<const char*>(buffer.data().data()), buffer.size());
      std::size_t offer = held.size();
      const bool lines = by_lines();
      if (lines) {
        const std::size_t end = held.find('\n', offered);
        const std::size_t line = (end == std::string_view::npos ? held.size() : end + 1) - offered;
        if (line > kLineLimit) {
          co_return Outcome(base::fail(Failure{Step::receive, false, "reply line too long"}));
        }
        if (end == std::string_view::npos) break;
        offer = end + 1;
      } else if (parser.chunked()) {
        offer = static_cast<std::size_t>(std::min<std::uint64_t>(offer, chunk_left));
      }
      if (offer == 0) break;
      error_code parse_error;
      const std::size_t used = parser.put(asio::buffer(held.data(), offer), parse_error);
      buffer.consume(used);
      offered = offer - used;
      if (!lines && parser.chunked()) chunk_left -= std::min<std::uint64_t>(chunk_left, used);
      if (parse_error == http::error::need_more) {
        if (lines) continue;
        break;
      }
      if (parse_error == http::error::body_limit) {
        overflow = Overflow::received;
        break;
      }
      if (parse_error) co_return failed(Step::receive, parse_error);
      if (parser.is_header_done() && !header_checked) {
        header_checked = true;
        if (!status_line_sound(parser)) {
          co_return Outcome(base::fail(Failure{Step::receive, false, "malformed status line"}));
        }
        if (sink) {
          if (!sink->head(head_of(parser))) {
            sink_ended = true;
            break;
          }
        } else {
          if (auto length = parser.content_length(); length && *length > body_limit) {
            overflow = Overflow::declared;
            break;
          }
          parser.body_limit(body_limit);
        }
        parser.eager(true);
      } else if (used == 0) {
        break;
      }
    }
    if (!drain() || parser.is_done() || overflow != Overflow::none) break;
    if (co_await cancelled_between_steps()) {
      (void)drain();
      co_return failed(Step::receive, asio::error::operation_aborted);
    }
    std::size_t read = 0;
    const error_code error = co_await transport.read_some(buffer.prepare(kReadChunk), read);
    last_read = std::chrono::steady_clock::now();
    if (read > 0) progress.answered = true;
    buffer.commit(read);
    if (error == asio::error::eof) {
      // Closed before a byte of a reply: there is nothing to complete.
      if (!parser.got_some() && buffer.size() == 0) co_return failed(Step::receive, error);
      // Closed inside the first line: a reply cut short, as the parser would say.
      if (!parser.got_some()) co_return failed(Step::receive, http::error::partial_message);
      // A clean end: completes a body framed by the end of the connection, or cuts one short.
      // What is left unoffered is a line without its end, which could complete nothing.
      error_code end_error;
      parser.put_eof(end_error);
      if (end_error) {
        (void)drain();
        co_return failed(Step::receive, end_error);
      }
      closed = true;
      break;
    }
    if (error) {
      (void)drain();
      co_return failed(Step::receive, error);
    }
  }
  (void)drain();
  progress.reusable = !closed && parser.is_done() && overflow == Overflow::none && !sink_ended &&
                      parser.keep_alive() && !parser.need_eof() && buffer.size() == 0;
  Response response = head_of(parser);
  response.overflow = overflow;
  if (overflow == Overflow::none && !sink) response.body = std::move(parser.get().body());
  co_return Outcome(std::move(response));
}

// Over a kept connection, the exchange starts at its request.
asio::awaitable<Outcome> steps(Transport& transport, const Endpoint& endpoint,
                               const Request& request, const Limits& limits, bool reused,
                               Progress& progress, bool read_bounded) {
  if (!well_formed(request)) {
    co_return Outcome(base::fail(Failure{Step::send, false, "request line or header not allowed"}));
  }
  if (!reused) {
    if (auto error = co_await transport.connect(endpoint.host, endpoint.port); error) {
      co_return failed(Step::connect, error);
    }
  }
  progress.connected = true;
  if (!reused) {
    if (co_await cancelled_between_steps()) {
      co_return failed(Step::handshake, asio::error::operation_aborted);
    }
    if (auto error = co_await transport.handshake(endpoint.host); error) {
      co_return failed(Step::handshake, error);
    }
  }
  const std::string wire = serialize(endpoint, request);
  for (std::size_t sent = 0; sent < wire.size();) {
    if (co_await cancelled_between_steps()) {
      co_return failed(Step::send, asio::error::operation_aborted);
    }
    std::size_t written = 0;
    const error_code error = co_await transport.write_some(
        asio::buffer(wire.data() + sent, wire.size() - sent), written);
    if (error) co_return failed(Step::send, error);
    sent += written;
  }
  progress.last_read.emplace(std::chrono::steady_clock::now());
  // Wakes the deadline's wait, which from now on also counts the silence of the answer.
  if (read_bounded) transport.cancel_deadline();
  co_return co_await receive(transport, limits.body_limit, limits.sink, progress);
}

// The exchange and its deadline run side by side; whichever ends first ends the other, and
// both are awaited before the transport goes. The transport is closed after, unless the
// exchange left it fit for another (`progress.reusable`).
asio::awaitable<Outcome> run(Transport& transport, const Endpoint& endpoint, const Request& request,
                             const Limits& limits, const ClientBounds& bounds, bool reused,
                             Progress& progress) {
  using namespace asio::experimental::awaitable_operators;
  using Duration = std::chrono::steady_clock::duration;
  std::optional<Outcome> outcome;
  bool finished = false;
  bool& connected = progress.connected;
  bool timed_out = false;
  std::optional<std::chrono::steady_clock::time_point>& last_read = progress.last_read;
  const auto now = std::chrono::steady_clock::now();
  auto allowed = limits.deadline;
  if (bounds.request) allowed = std::min(allowed, *bounds.request);
  const auto until = now + std::chrono::duration_cast<Duration>(allowed);
  // The connection attempt's own bound, when it ends before the whole exchange's.
  std::optional<std::chrono::steady_clock::time_point> connect_until;
  if (bounds.connect) {
    const auto bound = now + std::chrono::duration_cast<Duration>(*bounds.connect);
    if (bound < until) connect_until = bound;
  }
  // A cancelled caller ends the pending step with an error; nothing throws.
  auto exchange = [&]() -> asio::awaitable<void> {
    co_await asio::this_coro::throw_if_cancelled(false);
    outcome.emplace(co_await steps(transport, endpoint, request, limits, reused, progress,
                                   bounds.read.has_value()));
    finished = true;
    transport.cancel_deadline();
  };
  auto deadline = [&]() -> asio::awaitable<void> {
    co_await asio::this_coro::throw_if_cancelled(false);
    if (finished) co_return;  // ended before its deadline was set: nothing to cancel
    if (connect_until) {
      co_await transport.wait_deadline(*connect_until);
      if (finished) co_return;
      if (!connected) {
        timed_out = true;
        transport.close();
        co_return;
      }
    }
    // Until the whole exchange's end, or until the answer has been silent for the read bound:
    // each wake-up either finds that bound passed or waits again from the last read.
    for (;;) {
      auto next = until;
      if (bounds.read && last_read) {
        next = std::min(next, *last_read + std::chrono::duration_cast<Duration>(*bounds.read));
      }
      const error_code waited = co_await transport.wait_deadline(next);
      if (finished) co_return;
      // A wait that failed otherwise than by the request's end waking it cannot keep the
      // deadline.
      if (waited && waited != asio::error::operation_aborted) break;
      const auto woke = std::chrono::steady_clock::now();
      const bool silent = bounds.read && last_read &&
                          woke - *last_read >= std::chrono::duration_cast<Duration>(*bounds.read);
      if (woke >= until || silent) break;
    }
    timed_out = true;
    transport.close();
  };
  co_await (exchange() && deadline());
  if (timed_out || !outcome->ok()) progress.reusable = false;
  if (!progress.reusable) transport.close();
  if (timed_out && !outcome->ok()) {
    Failure failure = std::move(*outcome).error();
    failure.timed_out = true;
    co_return Outcome(base::fail(std::move(failure)));
  }
  co_return std::move(*outcome);
}

// The connections a client's exchanges left open, kept with the runtime they were made on (a
// service of its execution context), so that none outlives it: the context's shutdown closes
// them. An entry is taken by the next exchange of the same client (or of a copy of it) on that
// runtime; one idle for longer than the servers it talks to would keep it, or whose client is
// gone, is closed at the next look.
class IdleConnections final : public asio::execution_context::service {
 public:
  using key_type = IdleConnections;
  static inline asio::execution_context::id id;
  explicit IdleConnections(asio::execution_context& context) : service(context) {}

  // The client's most recently kept connection that is still sound; none when there is none.
  std::unique_ptr<Transport> take(const std::shared_ptr<const void>& owner) {
    std::vector<std::unique_ptr<Transport>> spent;  // closed once the lock is let go
    std::unique_ptr<Transport> found;
    {
      std::lock_guard lock(mutex_);
      prune(spent);
      for (auto it = idle_.end(); it != idle_.begin() && !found;) {
        --it;
        if (!same_owner(it->owner, owner)) continue;
        if (it->transport->idle_sound()) {
          found = std::move(it->transport);
        } else {
          spent.push_back(std::move(it->transport));
        }
        it = idle_.erase(it);
      }
    }
    return found;
  }

  void keep(const std::shared_ptr<const void>& owner, std::unique_ptr<Transport> transport) {
    std::vector<std::unique_ptr<Transport>> spent;
    std::lock_guard lock(mutex_);
    prune(spent);
    std::size_t held = 0;
    for (auto it = idle_.end(); it != idle_.begin();) {
      --it;
      if (!same_owner(it->owner, owner)) continue;
      if (++held < kIdlePerClient) continue;
      spent.push_back(std::move(it->transport));
      it = idle_.erase(it);
    }
    idle_.push_back({owner, std::chrono::steady_clock::now(), std::move(transport)});
  }

 private:
  // A real backend closes a connection idle for a minute or more; this one is let go first.
  static constexpr auto kIdleLimit = std::chrono::seconds(20);
  // As many as a client's exchanges running side by side leave.
  static constexpr std::size_t kIdlePerClient = 8;

  struct Idle {
    std::weak_ptr<const void> owner;
    std::chrono::steady_clock::time_point since;
    std::unique_ptr<Transport> transport;
  };

  static bool same_owner(const std::weak_ptr<const void>& kept,
                         const std::shared_ptr<const void>& owner) {
    return !kept.owner_before(owner) && !owner.owner_before(kept);
  }

  void prune(std::vector<std::unique_ptr<Transport>>& spent) {
    const auto now = std::chrono::steady_clock::now();
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (it->owner.expired() || now - it->since >= kIdleLimit) {
        spent.push_back(std::move(it->transport));
        it = idle_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void shutdown() override {
    std::list<Idle> gone;
    std::lock_guard lock(mutex_);
    gone.swap(idle_);
  }

  std::mutex mutex_;
  std::list<Idle> idle_;
};

}  // namespace

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (same_name(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

struct Client::TlsSlot {
  std::mutex mutex;
  std::shared_ptr<TlsShare> share;
};

Client::Client(Endpoint endpoint, TransportWrap wrap, ClientBounds bounds, ProxySource proxy)
    : endpoint_(std::move(endpoint)),
      wrap_(std::move(wrap)),
      bounds_(bounds),
      proxy_(proxy),
      tls_(std::make_shared<TlsSlot>()) {}

std::shared_ptr<const void> Client::connections_owner() const { return tls_; }

base::Result<std::shared_ptr<TlsShare>> Client::tls_share() const {
  std::lock_guard lock(tls_->mutex);
  if (!tls_->share) {
    auto made = make_tls_share(endpoint_.trusted_roots_pem);
    if (!made.share) return base::fail(std::move(made.failure));
    tls_->share = std::move(made.share);
  }
  return tls_->share;
}

asio::awaitable<Outcome> async_exchange(const Client& client, Request request, Limits limits) {
  const bool plain = client.endpoint().scheme == Scheme::http;
  std::optional<Proxy> proxy;
  if (!plain && client.proxy() == ProxySource::environment) {
    auto named = proxy_from_environment(client.endpoint().host);
    if (!named.ok()) {
      co_return Outcome(base::fail(Failure{Step::connect, false, named.error().message}));
    }
    proxy = std::move(named).value();
  }
  std::shared_ptr<TlsShare> share;
  if (!plain) {
    auto shared = client.tls_share();
    if (!shared) co_return Outcome(base::fail(Failure{Step::trust, false, shared.error().message}));
    share = std::move(shared).value();
  }
  const auto executor = co_await asio::this_coro::executor;
  auto& idle =
      asio::use_service<IdleConnections>(asio::query(executor, asio::execution::context));
  // A tunnel through a proxy is not kept: the proxy decides how long it stays open.
  const bool keep = !proxy;
  const auto owner = client.connections_owner();
  std::unique_ptr<Transport> transport = keep ? idle.take(owner) : nullptr;
  ClientBounds bounds = client.bounds();
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    const bool reused = transport != nullptr;
    if (!reused) {
      transport = plain ? make_tcp_transport(executor) : make_tls_transport(executor, share, proxy);
      if (client.wrap()) transport = client.wrap()(std::move(transport));
    }
    Progress progress;
    Outcome outcome =
        co_await run(*transport, client.endpoint(), request, limits, bounds, reused, progress);
    if (outcome.ok()) {
      if (keep && progress.reusable) idle.keep(owner, std::move(transport));
      co_return outcome;
    }
    // A kept connection that the server closed while it was idle fails the request before a
    // byte of the answer: the request goes again, once, over a new connection, within what is
    // left of its time. Any other failure is the exchange's.
    const Failure& failure = outcome.error();
    const bool unanswered = !failure.timed_out && !progress.answered &&
                            (failure.step == Step::send || failure.step == Step::receive);
    transport.reset();
    if (!reused || !unanswered || co_await cancelled_between_steps()) co_return outcome;
    const auto spent = std::chrono::steady_clock::now() - started;
    limits.deadline -= spent;
    if (bounds.request) *bounds.request -= spent;
    if (limits.deadline <= std::chrono::nanoseconds::zero() ||
        (bounds.request && *bounds.request <= std::chrono::nanoseconds::zero())) {
      co_return outcome;
    }
  }
}

Outcome Client::exchange(const Request& request, const Limits& limits) const {
  asio::io_context io;
  std::optional<Outcome> outcome;
  // A cancelled caller ends the pending step with an error; nothing throws.
  auto exchange = [&]() -> asio::awaitable<void> {
    co_await asio::this_coro::throw_if_cancelled(false);
    outcome.emplace(co_await async_exchange(*this, request, limits));
  };
  asio::co_spawn(io, exchange(), [](std::exception_ptr) {});
  io.run();
  if (!outcome) return base::fail(Failure{Step::connect, false, "backend exchange failed"});
  return std::move(*outcome);
}

}  // namespace quorvan::backend_client
