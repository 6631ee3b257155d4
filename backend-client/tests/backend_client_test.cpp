/*
 * Runs the client mostly against a local fixture server, and near the end against scripted
 * replies, and checks what each exchange returns: the reply, or the step it stopped at and whether
 * time ran out. Routes are registered before the exchange; those that record what the server saw
 * do so under a mutex that the test takes again to read it. Failures and delays that a real
 * connection does not give on demand come from transports wrapped around the real one, handed to
 * the client as a function from the inner transport to the outer.
 */
#include "backend_client/backend_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <mutex>
#include <utility>
#include <optional>
#include <vector>

#include "backend_client/async.hpp"
#include "backend_client/transport.hpp"
#include "support/scripted_reply.hpp"
#include "testing/fixtures/fixture_backend.hpp"
#include "testing/machine/step_faults.hpp"

namespace quorvan::backend_client {
namespace {

using quorvan::testing::FixtureBackend;
using quorvan::testing::FixtureRequest;
using quorvan::testing::FixtureResponse;
using quorvan::testing::StepKind;

// The third member holds the trusted roots. Giving the fixture's own CA lets its certificate pass
// the check without the system's store.
Endpoint endpoint_of(const FixtureBackend& backend) {
  return {backend.host(), backend.port(), backend.ca_pem()};
}

TEST(BackendClient, SendsTheRequestAsGivenAndHandsARedirectBack) {
  FixtureBackend backend;
  std::mutex mutex;
  FixtureRequest seen;
  backend.route("POST", "/v1/thing", [&](const FixtureRequest& request) {
    std::lock_guard lock(mutex);
    seen = request;
    FixtureResponse r;
    r.status = 307;
    // A client that followed this would not hand back the 307 and its body, which the checks below
    // expect.
    r.headers["location"] = "https://127.0.0.1:1/elsewhere";
    r.body = "moved";
    return r;
  });
  Request request;
  request.method = "POST";
  request.target = "/v1/thing?x=1";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = R"({"a":1})";
  // The limits are the time for the exchange and the largest body to hold, here 64 bytes; "moved"
  // takes 5.
  auto got = Client(endpoint_of(backend)).exchange(request, {std::chrono::seconds(10), 64});
  ASSERT_TRUE(got.ok()) << got.error().detail;
  EXPECT_EQ(got->status, 307u);
  // The header was set in lower case and is asked for in capitals: the lookup ignores case.
  EXPECT_EQ(got->header("LOCATION"), "https://127.0.0.1:1/elsewhere");
  EXPECT_EQ(got->body, "moved");
  EXPECT_EQ(backend.requests_served(), 1u);  // not followed
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen.target, "/v1/thing?x=1");
  EXPECT_EQ(seen.headers["host"], "127.0.0.1");
  EXPECT_EQ(seen.headers["content-type"], "application/json");
  // The body {"a":1} is 7 bytes long. The request gave only Content-Type, so this header is the
  // client's own addition.
  EXPECT_EQ(seen.headers["content-length"], "7");
  EXPECT_EQ(seen.body, R"({"a":1})");
}

// A client's later connections resume the TLS session of its earlier one (so a run of permits
// does not check the server's certificate chain for each); a client of its own starts afresh.
TEST(BackendClient, AClientsLaterConnectionsResumeItsTlsSession) {
  FixtureBackend backend;
  std::mutex mutex;
  std::vector<bool> resumed;
  backend.route("GET", "/v1/thing", [&](const FixtureRequest& request) {
    std::lock_guard lock(mutex);
    resumed.push_back(request.tls_resumed);
    return FixtureResponse{};
  });
  Request request;
  request.method = "GET";
  request.target = "/v1/thing";
  const Client client(endpoint_of(backend));
  // A copy shares the TLS state of the client it was made from; the third exchange below shows it
  // by resuming.
  const Client copy = client;
  // A TLS transport stores its session when it is destroyed, so the end of one exchange is what
  // gives the next something to offer.
  for (const Client* used : {&client, &client, &copy, &client}) {
    auto got = used->exchange(request, {std::chrono::seconds(10), 64});
    ASSERT_TRUE(got.ok()) << got.error().detail;
  }
  auto fresh = Client(endpoint_of(backend)).exchange(request, {std::chrono::seconds(10), 64});
  ASSERT_TRUE(fresh.ok()) << fresh.error().detail;
  std::lock_guard lock(mutex);
  // In order: the first connection has no session to offer, the next three resume, and the client
  // built separately knows nothing of the others.
  EXPECT_EQ(resumed, (std::vector<bool>{false, true, true, true, false}));
}

// Exchanges in a row on one runtime, as a game's permits go: each reply is given in each row's
// step; the client's exchanges (and a copy's) go over the connection the last one left open, a
// reply that closes its connection makes the next exchange open one, and a kept connection the
// backend drops when the request comes is given up for a new one, the request answered.
TEST(BackendClient, ExchangesInARowReuseTheConnectionTheLastOneLeftOpen) {
  enum class Answer { keep, close_after, drop };
  struct Case {
    const char* name;
    std::vector<Answer> answers;  // what the backend does with each request it receives
    std::size_t exchanges;
    std::uint64_t connections;
  };
  // Answers outnumber exchanges in the last case because the second exchange is sent twice:
  // dropped on the kept connection, then answered on a new one. That makes 4 requests for 3
  // exchanges over 2 connections. In the case before it, the second reply closes the first
  // connection, and the third and fourth exchanges share the second.
  const Case cases[] = {
      {"kept open", {Answer::keep, Answer::keep, Answer::keep, Answer::keep}, 4, 1},
      {"closed by a reply", {Answer::keep, Answer::close_after, Answer::keep, Answer::keep}, 4, 2},
      {"dropped when reused", {Answer::keep, Answer::drop, Answer::keep, Answer::keep}, 3, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureBackend backend;
    std::mutex mutex;
    std::size_t received = 0;
    backend.route("GET", "/v1/thing", [&](const FixtureRequest&) {
      std::lock_guard lock(mutex);
      // at() throws if more requests come than the case lists, rather than reading past the end.
      const Answer answer = c.answers.at(received++);
      FixtureResponse r;
      r.body = "thing";
      r.close_connection = answer == Answer::close_after;
      r.close_early = answer == Answer::drop;
      return r;
    });
    Request request;
    // The method is left at its default, which reaches the GET route.
    request.target = "/v1/thing";
    const Client client(endpoint_of(backend));
    const Client copy = client;
    std::vector<std::string> bodies;
    // One io_context serves all the exchanges of a case, since a connection is tied to the
    // executor it was made with.
    boost::asio::io_context io;
    auto run = [&]() -> boost::asio::awaitable<void> {
      for (std::size_t i = 0; i < c.exchanges; ++i) {
        // Turns alternate between the client and its copy, so the single connection expected of
        // the first case also shows that copies share the kept one.
        auto got = co_await async_exchange(i % 2 == 0 ? client : copy, request,
                                           {std::chrono::seconds(10), 64});
        bodies.push_back(got.ok() ? got->body : "failed: " + got.error().detail);
      }
    };
    // An exception leaving the coroutine is dropped here; the bodies it failed to add then make
    // the comparison below fail.
    boost::asio::co_spawn(io, run(), [](std::exception_ptr) {});
    io.run();
    EXPECT_EQ(bodies, std::vector<std::string>(c.exchanges, "thing"));
    EXPECT_EQ(backend.connections_accepted(), c.connections);
    std::lock_guard lock(mutex);
    // This counts requests that were dropped as well, so a request sent too often or too seldom
    // shows up even when the bodies are right.
    EXPECT_EQ(received, c.answers.size());
  }
}

// The limit is inclusive: under a limit of 1000, a body of 1000 bytes passes and one of 1001
// overflows. With a declared length the excess is known from the header; a chunked body announces
// no total, so the excess shows only as the pieces add up. The two Overflow values tell these
// apart.
TEST(BackendClient, BodyBoundTellsADeclaredLengthFromAGrowingBody) {
  struct Case {
    const char* name;
    std::size_t size;
    bool chunked;
    Overflow overflow;
  };
  const Case cases[] = {
      {"declared at the limit", 1000, false, Overflow::none},
      {"declared over the limit", 1001, false, Overflow::declared},
      {"chunked at the limit", 1000, true, Overflow::none},
      {"chunked over the limit", 1001, true, Overflow::received},
  };
  for (const Case& c : cases) {
    FixtureBackend backend;
    backend.route("GET", "/b", [&](const FixtureRequest&) {
      FixtureResponse r;
      r.body.assign(c.size, 'b');
      r.chunked = c.chunked;
      return r;
    });
    Request request;
    request.target = "/b";
    auto got = Client(endpoint_of(backend)).exchange(request, {std::chrono::seconds(10), 1000});
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().detail;
    EXPECT_EQ(got->overflow, c.overflow) << c.name;
    // An overflow is a completed exchange without a body, not a shortened one: the cases of 1001
    // bytes give size 0.
    EXPECT_EQ(got->body.size(), c.overflow == Overflow::none ? c.size : 0u) << c.name;
  }
}

TEST(BackendClient, ASinkTakesTheBodyPieceByPieceAndKeepsWhatCameBeforeACut) {
  const std::string body(100'000, 'q');
  struct Case {
    const char* name;
    bool cut;
    bool refuse_head;
    std::size_t expected;
  };
  const Case cases[] = {
      {"whole", false, false, body.size()},
      {"cut halfway", true, false, body.size() / 2},
      {"head refused", false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureBackend backend;
    backend.route("GET", "/big", [&](const FixtureRequest&) {
      FixtureResponse r;
      r.status = 206;
      r.headers["content-range"] = "bytes 0-99999/100000";
      r.body = body;
      r.cut_body = c.cut;
      return r;
    });
    unsigned head_status = 0;
    std::string received;
    std::size_t pieces = 0;
    // The body limit of 0 does not bound what goes to a sink: the whole case passes 100,000 bytes
    // through it.
    Limits limits{std::chrono::seconds(10), 0};
    // The first function gets the head before any of the body and decides by its result whether
    // the body is delivered; the second is called for each piece. Both write to locals of this
    // loop, which outlive the exchange.
    limits.sink = BodySink{[&](const Response& head) {
                             head_status = head.status;
                             if (!c.cut) {
                               EXPECT_EQ(head.header("content-range"), "bytes 0-99999/100000");
                             }
                             return !c.refuse_head;
                           },
                           [&](std::string_view piece) {
                             received.append(piece);
                             ++pieces;
                             return true;
                           }};
    Request request;
    request.target = "/big";
    auto got = Client(endpoint_of(backend)).exchange(request, limits);
    EXPECT_EQ(head_status, 206u);
    EXPECT_EQ(received.size(), c.expected);
    EXPECT_EQ(received, body.substr(0, c.expected));
    // A cut body is a failure at receive, although the 50,000 bytes that came before it have
    // already gone to the sink. A refused head is no failure: the exchange succeeds and nothing is
    // delivered.
    if (c.cut) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().step, Step::receive);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().detail;
      EXPECT_TRUE(got->body.empty());
    }
    if (!c.cut && !c.refuse_head) {
      // More than one piece shows that the body is handed on as it arrives and not gathered whole
      // first.
      EXPECT_GT(pieces, 1u);
    }
  }
}

// Fails the n-th step of one kind for n = 1, 2 and so on, until an exchange ends without meeting
// the fault. Every step of the kind is covered without the test having to know how many there are,
// and the last round shows that the same set-up succeeds when nothing fails.
TEST(BackendClient, EachFailedStepStopsTheExchangeThere) {
  FixtureBackend backend;
  backend.route("GET", "/b", [](const FixtureRequest&) {
    FixtureResponse r;
    r.body.assign(50'000, 'b');
    return r;
  });
  const auto broken = make_error_code(boost::asio::error::connection_reset);
  struct Case {
    StepKind kind;
    Step step;  // where the exchange must report it stopped
    bool timed_out;
  };
  // The timer is the odd case: its fault must be reported as a time-out at the connect step, and
  // not with the message of the broken step, so the detail is not compared for it.
  const Case cases[] = {
      {StepKind::connect, Step::connect, false}, {StepKind::handshake, Step::handshake, false},
      {StepKind::write, Step::send, false},      {StepKind::read, Step::receive, false},
      {StepKind::timer, Step::connect, true},
  };
  Request request;
  request.target = "/b";
  for (const Case& c : cases) {
    std::size_t met = 0;
    // The loop has no bound of its own; it ends at the break below, once n is greater than the
    // number of steps taken.
    for (std::size_t n = 1;; ++n) {
      auto log = std::make_shared<quorvan::testing::StepLog>();
      // Each round gets a new client, so no kept session or connection changes the number of steps
      // from one n to the next.
      Client client(endpoint_of(backend), quorvan::testing::fail_step({c.kind, n, broken}, log));
      auto got = client.exchange(request, {std::chrono::seconds(10), 50'000});
      if (!log->fault_met) {
        ASSERT_TRUE(got.ok()) << got.error().detail;
        EXPECT_EQ(got->body.size(), 50'000u);
        break;
      }
      ++met;
      ASSERT_FALSE(got.ok()) << static_cast<int>(c.kind) << " n=" << n;
      EXPECT_EQ(got.error().step, c.step) << static_cast<int>(c.kind) << " n=" << n;
      EXPECT_EQ(got.error().timed_out, c.timed_out) << static_cast<int>(c.kind) << " n=" << n;
      if (!c.timed_out) {
        EXPECT_EQ(got.error().detail, broken.message());
      }
    }
    // A body of 50,000 bytes takes more than one read; every other kind is taken once.
    EXPECT_EQ(met > 1, c.kind == StepKind::read) << static_cast<int>(c.kind);
  }
}

// A plain-HTTP endpoint gets the same exchange without TLS: the request as given and the reply's
// body within its bound; a TLS server does not take it for its own.
TEST(BackendClient, PlainHttpEndpointSpeaksTheSameExchangeWithoutTls) {
  FixtureBackend local(quorvan::testing::FixtureScheme::http);
  local.route("POST", "/v1/command", [](const FixtureRequest& request) {
    FixtureResponse r;
    // The header is sent as "X-Token" and found as "x-token": the fixture holds names in lower
    // case.
    r.body = request.headers.at("x-token") + ":" + request.body;
    return r;
  });
  Request request;
  request.method = "POST";
  request.target = "/v1/command";
  request.headers = {{"X-Token", "abc"}};
  request.body = "{}";
  // The roots stay empty, since plain HTTP has no certificate to check.
  Endpoint plain{local.host(), local.port(), {}, Scheme::http};
  auto got = Client(plain).exchange(request, {std::chrono::seconds(10), 64});
  ASSERT_TRUE(got.ok()) << got.error().detail;
  EXPECT_EQ(got->status, 200u);
  EXPECT_EQ(got->body, "abc:{}");
  // The reply "abc:{}" is 6 bytes, so it fits the bound of 64 above and is over the 3 given here.
  auto small = Client(plain).exchange(request, {std::chrono::seconds(10), 3});
  ASSERT_TRUE(small.ok());
  EXPECT_EQ(small->overflow, Overflow::declared);

  FixtureBackend tls;
  tls.route("POST", "/v1/command", [](const FixtureRequest&) { return FixtureResponse{}; });
  auto refused = Client({tls.host(), tls.port(), {}, Scheme::http})
                     .exchange(request, {std::chrono::seconds(10), 64});
  // The TLS server closes on the plain request: a failure at the reply, not a crash.
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().step, Step::receive);
  // The plain bytes were never taken for a request, so the route did not run.
  EXPECT_EQ(tls.requests_served(), 0u);
}

// A route whose reply never comes: the backend holds the request open.
void route_stalled(FixtureBackend& backend, const std::string& path) {
  backend.route("GET", path, [](const FixtureRequest&) {
    FixtureResponse r;
    r.stall = true;
    return r;
  });
}

TEST(BackendClient, DeadlineEndsAStalledExchange) {
  FixtureBackend backend;
  route_stalled(backend, "/b");
  Request request;
  request.target = "/b";
  // The 200 ms cover the whole exchange. Connecting and sending go through, so it is the wait for
  // the reply that they cut.
  auto got = Client(endpoint_of(backend)).exchange(request, {std::chrono::milliseconds(200), 10});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().step, Step::receive);
  EXPECT_TRUE(got.error().timed_out);
}

// Every step passed on to the real transport; the wrappers below change only theirs.
class PassThrough : public Transport {
 public:
  // Takes over the real transport, which lives as long as the wrapper.
  explicit PassThrough(std::unique_ptr<Transport> inner) : inner_(std::move(inner)) {}
  // Hands back the inner awaitable without awaiting it, so the wrapper adds no coroutine of its
  // own. The methods below do the same.
  boost::asio::awaitable<error_code> connect(const std::string& host, std::uint16_t port) override {
    return inner_->connect(host, port);
  }
  boost::asio::awaitable<error_code> handshake(const std::string& host) override {
    return inner_->handshake(host);
  }
  boost::asio::awaitable<error_code> write_some(boost::asio::const_buffer data,
                                                std::size_t& written) override {
    return inner_->write_some(data, written);
  }
  boost::asio::awaitable<error_code> read_some(boost::asio::mutable_buffer data,
                                               std::size_t& read) override {
    return inner_->read_some(data, read);
  }
  boost::asio::awaitable<error_code> wait_deadline(time_point until) override {
    return inner_->wait_deadline(until);
  }
  void cancel_deadline() override { inner_->cancel_deadline(); }
  void close() override { inner_->close(); }

 protected:
  // Open to derived wrappers, which call the real transport directly from the steps they change.
  std::unique_ptr<Transport> inner_;
};

// A transport that calls `after` once its chosen step has completed, before the client takes
// the next one: a cancel there finds no step pending.
class AfterStep : public PassThrough {
 public:
  AfterStep(std::unique_ptr<Transport> inner, StepKind kind, std::function<void()> after)
      : PassThrough(std::move(inner)), kind_(kind), after_(std::move(after)) {}
  boost::asio::awaitable<error_code> connect(const std::string& host, std::uint16_t port) override {
    // The inner step is awaited to its end before done runs. Returning the inner awaitable, as
    // PassThrough does, would leave no point at which to call after_.
    co_return done(StepKind::connect, co_await inner_->connect(host, port));
  }
  boost::asio::awaitable<error_code> handshake(const std::string& host) override {
    co_return done(StepKind::handshake, co_await inner_->handshake(host));
  }
  boost::asio::awaitable<error_code> write_some(boost::asio::const_buffer data,
                                                std::size_t& written) override {
    co_return done(StepKind::write, co_await inner_->write_some(data, written));
  }

 private:
  // Reached from connect, handshake and write only. Reads and the deadline go straight through
  // PassThrough, so choosing one of those kinds would never call after_.
  error_code done(StepKind kind, error_code error) {
    // The function is taken out of after_ before it is called, so it runs at most once even if a
    // step of its kind is taken again.
    if (kind == kind_ && after_) std::exchange(after_, nullptr)();
    // The step's own result is passed on unchanged, so the client learns of the cancel only from
    // the cancellation itself.
    return error;
  }
  StepKind kind_;
  std::function<void()> after_;
};

// A cancel that comes between two steps ends the exchange before the next one, not at its
// deadline: the stalled reply would otherwise hold it until then.
TEST(BackendClient, ACancelBetweenStepsEndsTheExchangeBeforeTheNext) {
  FixtureBackend backend;
  route_stalled(backend, "/b");
  Request request;
  request.target = "/b";
  struct Case {
    StepKind after;
    Step ends_at;
  };
  // Each case pairs the step that has just finished with the one that must be reported as stopped.
  // The write case relies on the request going out in a single write, so that receiving is what
  // comes next.
  for (const Case c : {Case{StepKind::connect, Step::handshake}, Case{StepKind::handshake, Step::send},
                       Case{StepKind::write, Step::receive}}) {
    boost::asio::io_context io;
    boost::asio::cancellation_signal cancel;
    const Client client(endpoint_of(backend), [&](std::unique_ptr<Transport> inner) {
      return std::make_unique<AfterStep>(std::move(inner), c.after, [&] {
        // This runs inside the exchange's own coroutine, between two awaits, so there is no
        // pending operation for the signal to interrupt.
        cancel.emit(boost::asio::cancellation_type::terminal);
      });
    });
    // The optional stays empty if the coroutine ends without storing a result, which the check
    // after the run catches.
    std::optional<base::Result<Response, Failure>> got;
    // co_spawn takes the cancellation slot from its completion handler, so an emit on the signal
    // reaches this coroutine and the exchange it awaits.
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          // By default a cancelled coroutine throws at its next co_await. With that turned off,
          // the exchange's failure comes back as a value and can be stored in got.
          co_await boost::asio::this_coro::throw_if_cancelled(false);
          got.emplace(co_await async_exchange(client, request, {std::chrono::seconds(30), 10}));
        },
        boost::asio::bind_cancellation_slot(cancel.slot(), [](std::exception_ptr) {}));
    io.run();
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(got->ok());
    EXPECT_EQ(got->error().step, c.ends_at) << got->error().detail;
    // The deadline of 30 seconds would end the stalled exchange too; this flag tells the cancel
    // from it.
    EXPECT_FALSE(got->error().timed_out);
  }
}

// A transport whose connection attempt never completes; closing it ends the attempt.
class StalledConnect : public PassThrough {
 public:
  using PassThrough::PassThrough;
  boost::asio::awaitable<error_code> connect(const std::string&, std::uint16_t) override {
    // The timer needs an executor, which is taken from the running coroutine. It is therefore made
    // here and not in a constructor, and close has to allow for there being none yet.
    timer_.emplace(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
    error_code error;
    co_await timer_->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, error));
    // The attempt never reports success, whether the hour ran out or close cancelled the wait.
    co_return boost::asio::error::operation_aborted;
  }
  void close() override {
    // Cancelling completes the wait in connect. Without it the coroutine would stay suspended for
    // the rest of the hour, since closing the inner transport does not touch this timer.
    if (timer_) timer_->cancel();
    inner_->close();
  }

 private:
  std::optional<boost::asio::steady_timer> timer_;
};

// The client's own bounds cut an exchange that its limits (an hour here) would let run: the
// connection attempt by the connect bound, the whole exchange by the request bound; an exchange
// within both runs as usual.
TEST(BackendClient, TheClientsBoundsCutWhatTheExchangesLimitsWouldLetRun) {
  FixtureBackend backend;
  route_stalled(backend, "/stall");
  backend.route("GET", "/ok", [](const FixtureRequest&) {
    FixtureResponse r;
    r.body = "ok";
    return r;
  });
  // Both bounds are far below the hour allowed by the limits, so a time-out in this test comes
  // from the bounds.
  const ClientBounds bounds{std::chrono::milliseconds(100), std::chrono::milliseconds(300)};
  const Limits hour{std::chrono::hours(1), 10};
  Request stalled;
  stalled.target = "/stall";

  // The wrapper keeps the attempt from completing, so the time-out must be reported at connect and
  // not at a later step.
  auto unconnected = Client(
                         endpoint_of(backend),
                         [](std::unique_ptr<Transport> inner) -> std::unique_ptr<Transport> {
                           return std::make_unique<StalledConnect>(std::move(inner));
                         },
                         bounds)
                         .exchange(stalled, hour);
  ASSERT_FALSE(unconnected.ok());
  EXPECT_EQ(unconnected.error().step, Step::connect);
  EXPECT_TRUE(unconnected.error().timed_out);

  // No wrapper is given, so the real transport connects and the stalled route holds up the reply.
  const Client bounded(endpoint_of(backend), {}, bounds);
  auto unanswered = bounded.exchange(stalled, hour);
  ASSERT_FALSE(unanswered.ok());
  EXPECT_EQ(unanswered.error().step, Step::receive);
  EXPECT_TRUE(unanswered.error().timed_out);

  Request fine;
  fine.target = "/ok";
  // The same client is used again after its time-out: an exchange cut by a bound must not spoil
  // the ones after it.
  auto answered = bounded.exchange(fine, hour);
  ASSERT_TRUE(answered.ok()) << answered.error().detail;
  EXPECT_EQ(answered->body, "ok");
}

// A transport whose reads each take at most 64 bytes, 120 ms after they were asked for.
class SlowReads : public PassThrough {
 public:
  using PassThrough::PassThrough;
  boost::asio::awaitable<error_code> read_some(boost::asio::mutable_buffer data,
                                               std::size_t& read) override {
    // Each pause of 120 ms is well below the read bound of 400 ms set in the test, so no single
    // read trips it.
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor,
                                    std::chrono::milliseconds(120));
    error_code ignored;
    co_await pause.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    // The inner read writes straight into the caller's memory but sees 64 bytes of it at most; a
    // smaller buffer keeps its own size.
    co_return co_await inner_->read_some(
        boost::asio::buffer(data.data(), std::min<std::size_t>(data.size(), 64)), read);
  }
};

// The read bound counts the answer's silence, not its length: an answer that stops after its
// header fails at the bound, one that keeps arriving in small pieces takes longer than the bound
// and succeeds.
TEST(BackendClient, TheReadBoundRestartsWithEveryPieceReceived) {
  FixtureBackend backend;
  backend.route("GET", "/silent", [](const FixtureRequest&) {
    FixtureResponse r;
    // The header declares 10 bytes and none follow, which leaves the client waiting for a body
    // that does not come.
    r.declared_length_only = 10;
    return r;
  });
  backend.route("GET", "/pieces", [](const FixtureRequest&) {
    FixtureResponse r;
    // At 64 bytes a read, 300 bytes take at least 5 reads, and 5 * 120 ms = 600 ms is longer than
    // the 400 ms bound.
    r.body = std::string(300, 'p');
    return r;
  });
  ClientBounds bounds;
  // Only the read bound is set; the others keep their defaults, and the limits allow an hour.
  bounds.read = std::chrono::milliseconds(400);
  const Limits hour{std::chrono::hours(1), 1000};
  Request silent;
  silent.target = "/silent";
  auto cut = Client(endpoint_of(backend), {}, bounds).exchange(silent, hour);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().step, Step::receive);
  EXPECT_TRUE(cut.error().timed_out);

  Request pieces;
  pieces.target = "/pieces";
  const auto started = std::chrono::steady_clock::now();
  auto slow = Client(
                  endpoint_of(backend),
                  [](std::unique_ptr<Transport> inner) -> std::unique_ptr<Transport> {
                    return std::make_unique<SlowReads>(std::move(inner));
                  },
                  bounds)
                  .exchange(pieces, hour);
  ASSERT_TRUE(slow.ok()) << slow.error().detail;
  EXPECT_EQ(slow->body, std::string(300, 'p'));
  // Longer than one read bound in all: only the pauses between reads are bounded.
  EXPECT_GT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(400));
}

// Each bad request is a copy of the good one with a single part changed: a header's value, a
// header's name, or the target. The good one is sent first to show that the route and the
// unchanged parts are accepted.
TEST(BackendClient, RequestThatCouldSplitIsNeverSent) {
  FixtureBackend backend;
  backend.route("GET", "/b", [](const FixtureRequest&) { return FixtureResponse{}; });
  Request good;
  good.target = "/b";
  // The value holds a space on purpose: the check must not refuse ordinary text.
  good.headers = {{"Authorization", "Bearer a b"}};
  auto with_crlf = good;
  // Written out as given, this value would end its line and start a second header.
  with_crlf.headers[0].value = "Bearer x\r\nX-Injected: 1";
  auto bad_name = good;
  // A colon in the name would move the split: the server would read the name "A" and count the
  // rest as part of the value.
  bad_name.headers[0].name = "A:b";
  auto bad_target = good;
  // This target would end the request line early, and the client's own version text would land on
  // the next line.
  bad_target.target = "/b HTTP/1.1\r\n";
  const Client client(endpoint_of(backend));
  ASSERT_TRUE(client.exchange(good, {std::chrono::seconds(10), 10}).ok());
  for (const Request& request : {with_crlf, bad_name, bad_target}) {
    auto got = client.exchange(request, {std::chrono::seconds(10), 10});
    ASSERT_FALSE(got.ok());
    // The refusal counts as a send failure although nothing was written, and its detail does not
    // repeat the offending text.
    EXPECT_EQ(got.error().step, Step::send);
    EXPECT_EQ(got.error().detail, "request line or header not allowed");
  }
  // Only the good request reached the server.
  EXPECT_EQ(backend.requests_served(), 1u);
}

// The roots are not PEM text, so building the TLS context fails. Nothing connects to port 1, and
// the failure carries a step of its own, trust.
TEST(BackendClient, UnreadableRootsFailBeforeAnyStep) {
  Client client({"127.0.0.1", 1, "not a certificate"});
  Request request;
  request.target = "/";
  auto got = client.exchange(request, {std::chrono::seconds(1), 10});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().step, Step::trust);
}

// What an exchange read, for comparing two deliveries of one reply.
std::string read_as(const base::Result<Response, Failure>& got) {
  if (!got.ok()) {
    // The step is written as its number, which gives the "failed at 4" in the table below.
    return "failed at " + std::to_string(static_cast<int>(got.error().step)) + ": " +
           got.error().detail;
  }
  std::string text = std::to_string(got->status) + "\n";
  for (const auto& h : got->headers) text += h.name + ": " + h.value + "\n";
  return text + "overflow " + std::to_string(static_cast<int>(got->overflow)) + "\n" + got->body;
}

// The last piece may be shorter: 5 bytes in pieces of 2 give 2, 2 and 1. The size must be above 0,
// or the loop would not advance; an empty reply gives no pieces.
std::vector<std::string> cut_every(const std::string& reply, std::size_t size) {
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < reply.size(); at += size) pieces.push_back(reply.substr(at, size));
  return pieces;
}

// A reply reads the same however the connection cuts it into reads: whole, a byte at a time (a
// final chunk taken so tripped an assertion inside the parser), or split at any one byte.
TEST(BackendClient, NoSplitOfAReplyIntoReadsChangesWhatIsRead) {
  struct Case {
    std::string reply;
    std::string read;  // what the whole reply reads as
  };
  // The replies cover each way a body can end. In the second, the chunk extension is ignored, the
  // chunks of 5 and 6 bytes join to "hello world", and the trailer T is read as a header. With
  // neither length nor chunks, the body runs to the close, blank line included. The failures must
  // also stay the same under every cut.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "200\nTransfer-Encoding: chunked\noverflow 0\n"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n6\r\n world\r\n"
       "0\r\nT: v\r\n\r\n",
       "200\nTransfer-Encoding: chunked\nT: v\noverflow 0\nhello world"},
      {"HTTP/1.1 201 Created\r\nContent-Length: 5\r\nA: b\r\n\r\nhello",
       "201\nContent-Length: 5\nA: b\noverflow 0\nhello"},
      {"HTTP/1.1 200 OK\r\n\r\nto the end\r\n\r\n", "200\noverflow 0\nto the end\r\n\r\n"},
      {"HTTP/1.1 204 No Content\r\n\r\n", "204\noverflow 0\n"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\ncut", "failed at 4: partial message"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", "failed at 4: partial message"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nz\r\n\r\n", "failed at 4: bad chunk"},
      {"HTTP/1.1 200", "failed at 4: partial message"},
  };
  // Ties the number written in the table to its step; a change in the order of Step fails here
  // first, with a plain cause.
  ASSERT_EQ(static_cast<int>(Step::receive), 4);
  for (const Case& c : cases) {
    // The whole reply in one read is the reference. Comparing it with the table first keeps the
    // cuts from merely agreeing on a wrong reading.
    const std::string whole = read_as(test::exchange_over({c.reply}));
    EXPECT_EQ(whole, c.read) << c.reply;
    for (std::size_t size = 1; size <= 4; ++size) {
      EXPECT_EQ(read_as(test::exchange_over(cut_every(c.reply, size))), whole)
          << c.reply << " in reads of " << size;
    }
    // The split runs from 1 to one below the length, so neither piece is empty.
    for (std::size_t at = 1; at < c.reply.size(); ++at) {
      EXPECT_EQ(read_as(test::exchange_over({c.reply.substr(0, at), c.reply.substr(at)})), whole)
          << c.reply << " split at " << at;
    }
  }
}

// A status is three digits from 100 to 599: the parser takes "020" for 20, which callers would
// read as a success.
TEST(BackendClient, AStatusOutsideTheThreeDigitRangeIsRefused) {
  struct Case {
    const char* status_line;
    bool read;
  };
  // Both edges are covered: 099 and 600 lie just outside the range, 100 and 599 just inside.
  for (const Case& c : {Case{"HTTP/1.1 020 OK", false}, Case{"HTTP/1.1 099 X", false},
                        Case{"HTTP/1.1 600 X", false}, Case{"HTTP/1.1 000 X", false},
                        Case{"HTTP/1.1 100 Continue", true}, Case{"HTTP/1.1 599 X", true},
                        Case{"HTTP/1.1 200 OK", true}}) {
    // The rest of the reply is well formed, so the status line alone decides the outcome.
    const std::string reply = std::string(c.status_line) + "\r\nContent-Length: 2\r\n\r\nhi";
    auto got = test::exchange_over({reply});
    EXPECT_EQ(got.ok(), c.read) << c.status_line;
    if (!got.ok()) {
      EXPECT_EQ(got.error().step, Step::receive) << c.status_line;
      EXPECT_EQ(got.error().detail, "malformed status line") << c.status_line;
    }
  }
}

}  // namespace
}  // namespace quorvan::backend_client
