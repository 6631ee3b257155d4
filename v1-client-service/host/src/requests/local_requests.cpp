#include "v1_client_service/local_requests.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <unordered_set>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "acknowledgement_assembly.hpp"
#include "api_types/pipe/gen2_diagnostics.hpp"
#include "base/async_wait.hpp"
#include "base/first_of.hpp"
#include "base/json/record.hpp"
#include "base/task_set.hpp"
#include "platform/ipc/async_named_pipe.hpp"
#include "request_input_wait.hpp"
#include "v1_gen2_control/request_pipe.hpp"
#include "v1_gen2_control/request_pipe_io.hpp"

namespace quorvan::v1_client_service {

namespace at = api_types;
namespace gc = v1_gen2_control;

namespace {

bool all_zero(std::span<const std::uint8_t> bytes) {
  for (auto b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

base::Result<void, ServiceError> refuse(const char* text) {
  return base::fail(ServiceError::message(text));
}

}  // namespace

base::Result<void, ServiceError> check_local_request_shape(const at::V1Gen2ClientCommand& command) {
  if (auto* c = std::get_if<at::V1Gen2CredentialsRequest>(&command.value)) {
    if (c->assertion.size() > kMostAssertionBytes || c->bearer.empty() ||
        c->bearer.size() > kMostBearerBytes) {
      return refuse("local credential shape");
    }
  } else if (auto* s = std::get_if<at::V1Gen2Selection>(&command.value)) {
    if (base::json::json_size(*s) > kMostSelectionBytes) {
      return refuse("local selection shape");
    }
  } else if (auto* d = std::get_if<at::V1Gen2Direct>(&command.value)) {
    if (all_zero(d->application) || d->selection_revision == 0 || d->selection_generation == 0 ||
        d->intent_revision == 0) {
      return refuse("local Direct shape");
    }
  } else if (auto* g = std::get_if<at::V1Gen2DiagnosticRequest>(&command.value)) {
    if (!at::is_valid_gen2_diagnostic_request(*g)) return refuse("local diagnostic shape");
  }
  return {};
}

// The connections of one pipe whose requests have not been read whole, oldest first, shared by
// its listeners.
class PendingOpens : public std::enable_shared_from_this<PendingOpens> {
 public:
  // A place given up for a newcomer, to be taken over by it.
  struct Admission {
    std::shared_ptr<PendingOpen> open;
    std::shared_ptr<PendingOpen> giving_up;  // none when a free place was taken
  };
  // The newcomer's claim (from client process `process`), given its account's own bound and,
  // when `full`, the oldest open past its grace that has sent nothing; none when the newcomer is
  // to be dropped.
  std::optional<Admission> admit(platform::Sid account, std::uint32_t process, bool full,
                                 Clock::time_point now);
  // The connection task runs on `executor` and reads `pipe`: false when its place was given up
  // already.
  bool start(PendingOpen& open, const boost::asio::any_io_executor& executor,
             platform::NamedPipeServer& pipe);
  // Its request was read whole: false when its place was given up meanwhile.
  bool settle(PendingOpen& open);
  // It ended before its request was read.
  void leave(PendingOpen& open);
  // Whether it gave its place up, so that its task has none to give back as it ends.
  bool place_given_up(const PendingOpen& open);

 private:
  void give_up(const std::shared_ptr<PendingOpen>& open);
  // The oldest open that has sent nothing so far: of `account` alone, when given; past its grace
  // at `past_grace`, when given; of a process that held a silent open before, when `known`.
  std::shared_ptr<PendingOpen> oldest_silent(const platform::Sid* account,
                                             const Clock::time_point* past_grace, bool known);
  // Owns the opens and the silent processes: the four request-pipe lanes admit and settle their
  // connections on their own threads, and an idle lane runs each such job on its caller's
  // thread at once, with no wake-up.
  ScopeLane lane_;
  // The processes whose opens gave their places up having sent nothing, the latest last.
  std::deque<std::uint32_t> silent_order_;
  std::unordered_set<std::uint32_t> silent_processes_;
  std::deque<std::shared_ptr<PendingOpen>> opens_;
};

struct PendingOpen {
  PendingOpen(std::shared_ptr<PendingOpens> of, platform::Sid client, std::uint32_t from,
              Clock::time_point at)
      : owner(std::move(of)), account(std::move(client)), process(from), since(at) {}
  std::shared_ptr<PendingOpens> owner;
  const platform::Sid account;  // empty when the client's process could not be asked
  const std::uint32_t process;  // 0 when not known
  const Clock::time_point since;
  // Owned by the owner's lane. Whether the client has sent bytes: its request is under way,
  // so it never gives its place up to a newcomer. The pipe whose read the give up ends, named
  // once the task runs on `executor` and only ever touched there.
  bool heard = false;
  bool given_up = false;
  // Touched only by its own task: its request was read whole and its place kept, so it left the
  // opens then and no give up can reach it any more; its end asks the owner's lane nothing.
  bool settled = false;
  boost::asio::any_io_executor executor;
  platform::NamedPipeServer* reading = nullptr;
};

std::optional<PendingOpens::Admission> PendingOpens::admit(platform::Sid account,
                                                           std::uint32_t process, bool full,
                                                           Clock::time_point now) {
  return lane_.call([&]() -> std::optional<PendingOpens::Admission> {
    Admission admission;
    const std::size_t mine = static_cast<std::size_t>(std::count_if(
        opens_.begin(), opens_.end(), [&](const auto& o) { return o->account == account; }));
    // Whether an open was heard matters only when one is to give its place up: the opens are
    // looked at then, not at every newcomer (a look is a system call per open). An open whose
    // client has written since it was last looked at is heard from now on: its request is under
    // way. Its pipe is only read here while its task, on this lane, names it.
    // A pipe a read has taken bytes from needs no look at all.
    if (mine >= kMostPendingOpensPerAccount || full) {
      for (const auto& open : opens_) {
        if (open->heard || !open->reading) continue;
        if (open->reading->any_bytes_read()) {
          open->heard = true;
        } else if (auto waiting = open->reading->bytes_available();
                   waiting.ok() && waiting.value() > 0) {
          open->heard = true;
        }
      }
    }
    // An account at its bound gives up an open that has sent nothing: first one of a process that
    // held a silent open before (a client that comes back to stay silent again), then its oldest.
    // A newcomer of the account that is about to send its request is thus not given up for the
    // account's silent clients coming back, however fast they come; when every open of the
    // account is sending, the newcomer comes in beside them.
    if (mine >= kMostPendingOpensPerAccount) {
      admission.giving_up = oldest_silent(&account, nullptr, true);
      if (!admission.giving_up) admission.giving_up = oldest_silent(&account, nullptr, false);
    }
    if (full && !admission.giving_up) {
      admission.giving_up = oldest_silent(nullptr, &now, false);
      if (!admission.giving_up) return std::nullopt;
    }
    if (admission.giving_up) give_up(admission.giving_up);
    admission.open =
        std::make_shared<PendingOpen>(shared_from_this(), std::move(account), process, now);
    opens_.push_back(admission.open);
    return admission;
  });
}

std::shared_ptr<PendingOpen> PendingOpens::oldest_silent(const platform::Sid* account,
                                                         const Clock::time_point* past_grace,
                                                         bool known) {
  for (const auto& open : opens_) {
    // Oldest first: once one is within its grace, so is every later one.
    if (past_grace && *past_grace - open->since < kPendingOpenGrace) break;
    if (open->heard || (account && open->account != *account)) continue;
    if (known && !silent_processes_.contains(open->process)) continue;
    return open;
  }
  return nullptr;
}

void PendingOpens::give_up(const std::shared_ptr<PendingOpen>& open) {
  open->given_up = true;
  std::erase(opens_, open);
  if (!open->heard && open->process != 0 && silent_processes_.insert(open->process).second) {
    silent_order_.push_back(open->process);
    if (silent_order_.size() > kSilentProcessesKept) {
      silent_processes_.erase(silent_order_.front());
      silent_order_.pop_front();
    }
  }
  // Its read is ended on the task's own executor, where it runs, unless the request came whole
  // meanwhile; a task not yet running sees the mark when it starts. Ending the pipe's I/O, not a
  // race of the read against a signal, keeps every connection's read as cheap as a plain one.
  if (open->executor) {
    boost::asio::post(open->executor, [open] {
      open->owner->lane_.call([&open] {
        if (open->reading) platform::cancel_pipe_io(*open->reading);
      });
    });
  }
}

bool PendingOpens::start(PendingOpen& open, const boost::asio::any_io_executor& executor,
                         platform::NamedPipeServer& pipe) {
  return lane_.call([&]() -> bool {
    if (open.given_up) return false;
    // Whether it has been heard is asked of the pipe only when a place is to be given up (see
    // `admit`), not at every start: by then its read has taken what the client sent, or the
    // bytes wait on the pipe.
    open.executor = executor;
    open.reading = &pipe;
    return true;
  });
}

bool PendingOpens::settle(PendingOpen& open) {
  return lane_.call([&]() -> bool {
    open.reading = nullptr;
    if (open.given_up) return false;
    std::erase_if(opens_, [&](const auto& o) { return o.get() == &open; });
    return true;
  });
}

bool PendingOpens::place_given_up(const PendingOpen& open) {
  return lane_.call([&]() -> bool {
    return open.given_up;
  });
}

void PendingOpens::leave(PendingOpen& open) {
  return lane_.call([&]() {
    open.reading = nullptr;
    std::erase_if(opens_, [&](const auto& o) { return o.get() == &open; });
  });
}

namespace {

// The connection's request, or none when it fails or the connection gives its place up first.
boost::asio::awaitable<std::optional<gc::LocalRequestFrame>> read_request(
    platform::NamedPipeServer& pipe, Clock::time_point deadline,
    const std::shared_ptr<PendingOpen>& pending) {
  if (!pending) {
    auto frame = co_await gc::read_local_request_frame(pipe, deadline);
    if (!frame.ok()) co_return std::nullopt;
    co_return std::move(frame).value();
  }
  struct Leave {
    PendingOpen& open;
    ~Leave() {
      if (!open.settled) open.owner->leave(open);
    }
  } leave{*pending};
  if (!pending->owner->start(*pending, co_await boost::asio::this_coro::executor, pipe)) {
    co_return std::nullopt;
  }
  auto reading = gc::read_local_request_frame(pipe, deadline);
  auto frame = co_await std::move(reading);
  if (!frame.ok() || !pending->owner->settle(*pending)) co_return std::nullopt;
  pending->settled = true;
  co_return std::move(frame).value();
}

}  // namespace

boost::asio::awaitable<void> handle_local_connection(
    platform::NamedPipeServer pipe, std::shared_ptr<RequestChannel::Sender> requests,
    Bytes16 epoch, std::shared_ptr<ConnectionCounts> counts,
    std::shared_ptr<PrincipalDirectory> directory, std::shared_ptr<PendingOpen> pending) {
  const auto started = Clock::now();
  auto frame = co_await read_request(pipe, started + kReadBudget, pending);
  if (!frame) co_return;
  auto body = std::move(frame->body);
  auto parsed = at::read_v1_gen2_client_request_json(
      std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (!parsed.ok()) co_return;
  auto request = std::move(parsed).value();
  if (!check_local_request_shape(request.request).ok()) co_return;

  const bool credentials =
      std::holds_alternative<at::V1Gen2CredentialsRequest>(request.request.value);
  const auto echo = revision_echo(request.request);
  const auto request_id = request.request_id;
  const auto shaped = Clock::now();
  const auto host_deadline = credentials ? started + kCredentialsHostBudget : shaped + kHostBudget;
  const auto reply_deadline = credentials ? started + kCredentialsReplyBudget : host_deadline;

  const auto key = account_route_key(frame->principal);
  auto slot = acquire_principal_connection_slot(counts, key);

  std::optional<HostAcknowledgement> ack;
  // A signed-in principal's status needs nothing of the host but its actor's snapshot.
  std::optional<PrincipalDirectory::Listing> listed;
  if (slot && directory && is_status_for_principal(request, epoch)) listed = directory->find(key);
  if (listed) {
    listed->status_use->store(directory->next_use(), std::memory_order_relaxed);
    const auto& status = std::get<at::V1Gen2StatusRequest>(request.request.value);
    ack = co_await read_principal_status(std::move(listed->entry), request_id,
                                         status.selection_revision, host_deadline, epoch);
  } else {
    // Made only for a request the host answers: a status answered here needs no reply channel.
    auto [reply_sender, reply_receiver] = OneShot<HostAcknowledgement>::make();
    bool queued = false;
    if (slot && !(credentials && Clock::now() >= started + kCredentialsHostBudget)) {
      auto here = co_await boost::asio::this_coro::executor;
      PrincipalRequest message{std::move(frame->principal), std::move(request),
                               std::move(reply_sender), host_deadline, std::move(here)};
      queued = requests->try_send(message) == SendOutcome::accepted;
    }
    if (!queued) {
      ack = plain_acknowledgement(request_id, echo, epoch, at::V1Gen2Refusal::request_refused);
    }
    if (!ack) {
      boost::asio::steady_timer bound(co_await boost::asio::this_coro::executor, reply_deadline);
      auto replying = base::receive(reply_receiver);
      auto expiry = bound.async_wait(boost::asio::use_awaitable);
      auto replied = co_await base::first_of(std::move(replying), std::move(expiry));
      if (replied.index() == 0) {
        ack = std::move(std::get<0>(replied));
      } else {
        // A reply that came by the deadline still counts: the lost wait left it.
        (void)reply_receiver.try_take(ack);
      }
      if (!ack) co_return;  // the host dropped the request, or the deadline passed
    }
  }
  finish_acknowledgement(*ack);
  auto encoded = at::encode_v1_gen2_acknowledgement_reply(ack->wire);
  if (!encoded.ok()) co_return;
  const auto& text = encoded.value();
  const auto write_deadline =
      credentials ? started + kCredentialsReplyBudget : Clock::now() + kWriteBudget;
  (void)co_await gc::write_local_reply_frame(
      pipe,
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                    text.size()),
      write_deadline);
}

namespace {

// What the listeners of one pipe share: the connections running on all of them (the cap is the
// pipe's, not a worker's), each principal's connection slots, the host's principals and the
// sender of requests to the host.
struct PipeServing {
  std::atomic<std::size_t> running{0};
  std::shared_ptr<RequestChannel::Sender> requests;
  std::shared_ptr<ConnectionCounts> counts = std::make_shared<ConnectionCounts>();
  std::shared_ptr<PrincipalDirectory> directory;
  std::shared_ptr<PendingOpens> pending = std::make_shared<PendingOpens>();

  // Takes a place when one is free; when none is, `waker` (a listener's) is woken once one
  // frees. The count never goes past the cap here, so a listener that finds none takes nothing
  // it would have to give back.
  bool take_place(const std::shared_ptr<Waker>& waker) {
    if (take_if_free()) return true;
    waiting_lane.call([&] {
      if (std::find(waiting.begin(), waiting.end(), waker) == waiting.end()) {
        waiting.push_back(waker);
      }
      any_waiting.store(true);
    });
    // A place freed before the waker was left is taken here; one freed after it wakes it.
    return take_if_free();
  }
  // A place was given back: the listeners waiting for one look again.
  void place_freed() {
    if (!any_waiting.load()) return;
    auto woken = waiting_lane.call([&] {
      any_waiting.store(false);
      return std::exchange(waiting, {});
    });
    for (auto& waker : woken) waker->notify();
  }

 private:
  bool take_if_free() {
    auto now = running.load();
    while (now < kMostConnections) {
      if (running.compare_exchange_weak(now, now + 1)) return true;
    }
    return false;
  }
  // Owns `waiting`, reached the same way as `PendingOpens::lane_`; only when every place is in
  // use.
  ScopeLane waiting_lane;
  std::vector<std::shared_ptr<Waker>> waiting;
  std::atomic<bool> any_waiting{false};
};

// How long a listener leaves the clients that have come unanswered while every place is taken:
// under load a place frees within tens of microseconds, and a client served then costs less than
// one whose open is answered, dropped and made again; a cap held by connections that do not end
// drops the newcomer after this short hold, as it would at once.
inline constexpr auto kHoldAtTheCap = std::chrono::milliseconds(2);

// One of the running connections, given back when its task ends however it ends.
class RunningConnection {
 public:
  explicit RunningConnection(std::shared_ptr<PipeServing> serving) : serving_(std::move(serving)) {}
  RunningConnection(RunningConnection&& other) noexcept : serving_(std::move(other.serving_)) {}
  RunningConnection& operator=(RunningConnection&&) = delete;
  ~RunningConnection() {
    if (serving_) give_back(*serving_);
  }

  // A place among the connections, or none when all of them are taken.
  static std::optional<RunningConnection> take(const std::shared_ptr<PipeServing>& serving) {
    if (serving->running.fetch_add(1) >= kMostConnections) {
      give_back(*serving);
      return std::nullopt;
    }
    return RunningConnection(serving);
  }
  // A place taken for this connection before its client was taken.
  static RunningConnection taken(const std::shared_ptr<PipeServing>& serving) {
    return RunningConnection(serving);
  }
  // A place taken for a client that did not come.
  static void give_back_unused(PipeServing& serving) { give_back(serving); }
  // The place of a connection that gives it up for this one, when every place was taken: the
  // one giving it up counts it no more (see `given_up`).
  static RunningConnection take_over(const std::shared_ptr<PipeServing>& serving) {
    return RunningConnection(serving);
  }
  // A place given up while others were free, given back to the pipe at once.
  static void give_back_given_up(const std::shared_ptr<PipeServing>& serving) {
    give_back(*serving);
  }
  // This connection's place was given up, so it is counted no more: nothing to give back.
  void given_up() { serving_.reset(); }

 private:
  static void give_back(PipeServing& serving) {
    serving.running.fetch_sub(1);
    serving.place_freed();
  }
  std::shared_ptr<PipeServing> serving_;
};

boost::asio::awaitable<PipeConnectionEnd> connection_task(
    platform::NamedPipeServer pipe, Bytes16 epoch, std::shared_ptr<const PipeServing> serving,
    RunningConnection place, std::shared_ptr<PendingOpen> pending) {
  RunningConnection held(std::move(place));  // given back as the task ends
  // However the task ends: a place given up was given back then, not again now.
  struct GivenUp {
    RunningConnection& held;
    const std::shared_ptr<PendingOpen>& pending;
    ~GivenUp() {
      if (pending && !pending->settled && pending->owner->place_given_up(*pending)) {
        held.given_up();
      }
    }
  } given_up{held, pending};
  co_await handle_local_connection(std::move(pipe), serving->requests, epoch, serving->counts,
                                   serving->directory, pending);
  co_return PipeConnectionEnd{};
}

// The account a client opened the pipe as. Its bound on unread connections is the account's,
// not the process's, so that one account's many silent processes share a few places and leave
// the rest to every other account. Taken from the connection itself, as the kernel gave it at
// connect: a process that ends or changes its user afterwards stays on its account's bound, and
// no reads of the process are made for every client.
platform::Sid client_account(const platform::NamedPipeServer& client) {
  auto account = client.client_account();
  return account.ok() ? std::move(account).value() : platform::Sid{};
}

std::uint32_t client_process(const platform::NamedPipeServer& client) {
  auto pid = client.client_process_id();
  return pid.ok() ? pid.value() : 0;
}

// A place for a client that has just connected, and its claim while its request is unread; none
// when it is to be dropped (every place taken by connections whose requests were read, or are
// still within their grace).
std::optional<std::pair<RunningConnection, std::shared_ptr<PendingOpen>>> admit_client(
    const std::shared_ptr<PipeServing>& serving, const platform::NamedPipeServer& client,
    bool place_taken) {
  auto place = place_taken ? std::optional(RunningConnection::taken(serving))
                           : RunningConnection::take(serving);
  auto admitted =
      serving->pending->admit(client_account(client), client_process(client), !place.has_value(),
                              Clock::now());
  if (!admitted) return std::nullopt;
  // A connection on its way out after giving its place up holds it no more: counted until its
  // task ended, a program that opens, says nothing and opens again at once would keep every
  // place taken under load, and a well-formed request would be dropped.
  if (!place) {
    place.emplace(RunningConnection::take_over(serving));
  } else if (admitted->giving_up) {
    RunningConnection::give_back_given_up(serving);
  }
  return std::pair{std::move(*place), std::move(admitted->open)};
}

// A listener's value: none, as for a connection.
struct ListenerEnd {};

// One worker's listener: takes clients on its own instance and serves each on this worker,
// until the stop flag is raised or it is cancelled; then it cancels its connection tasks and
// waits for them.
boost::asio::awaitable<ListenerEnd> listen_on_worker(platform::NamedPipeServer first,
                                                     StopFlag::Receiver stop, Bytes16 epoch,
                                                     PipeInstanceFactory next_instance,
                                                     std::shared_ptr<PipeServing> serving,
                                                     base::TaskExecutor worker_kind) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto waker = std::make_shared<Waker>();
  // The listener looks at the stop itself: a client ready beside the stop is not taken.
  stop.add_waker(waker);
  auto current = std::make_unique<platform::NamedPipeServer>(std::move(first));
  // An ended connection wakes the listener, which takes its end before it waits again.
  base::TaskSet<PipeConnectionEnd> connections(executor, waker, worker_kind);
  platform::PipeArrivals arrivals(executor, *current, waker);
  ListenerBackoff backoff;
  std::optional<Clock::time_point> retry_at;
  const ConnectionPlaces places{
      [serving](const std::shared_ptr<Waker>& wanting) { return serving->take_place(wanting); },
      [serving] { RunningConnection::give_back_unused(*serving); }, kHoldAtTheCap};

  // Its cancellation (the host gave up waiting) ends the loop like the stop: the connection
  // tasks are still cancelled and awaited below.
  try {
    bool stopped = false;
    while (!stopped) {
      auto next =
          co_await wait_request_input(stop, connections, retry_at, arrivals, *current, waker,
                                      &places);
      switch (next.event) {
        case RequestInputEvent::stop:
          stopped = true;
          break;
        case RequestInputEvent::connection_ended:
          break;
        case RequestInputEvent::pause_over:
          retry_at.reset();
          backoff.paused();
          break;
        case RequestInputEvent::client:
          if (next.client_failure) {
            // The wait for a client failed.
            auto fresh = next_instance();
            if (fresh.ok()) {
              current = std::make_unique<platform::NamedPipeServer>(std::move(fresh).value());
            } else {
              current->disconnect();
            }
            retry_at = Clock::now() + backoff.current();
            break;
          }
          auto fresh = next_instance();
          if (!fresh.ok()) {
            if (next.place_taken) places.give_back();
            current->disconnect();
            retry_at = Clock::now() + backoff.current();
            break;
          }
          auto client = std::move(current);
          current = std::make_unique<platform::NamedPipeServer>(std::move(fresh).value());
          backoff.reset();
          while (!connections.empty() && connections.take_finished()) {
          }
          if (auto admitted = admit_client(serving, *client, next.place_taken)) {
            connections.spawn(connection_task(std::move(*client), epoch, serving,
                                              std::move(admitted->first),
                                              std::move(admitted->second)));
          } else {
            client.reset();  // dropped without a reply
          }
          // The next client is taken after what this worker already has queued (the
          // connections just started, the host's answers): a backlog of clients is served in
          // turn with the work that ends connections, not ahead of all of it, or every client
          // beyond the sixteenth would be connected and dropped over and over.
          co_await boost::asio::post(executor, boost::asio::use_awaitable);
          break;
      }
    }
  } catch (const boost::system::system_error&) {
  }
  co_await boost::asio::this_coro::reset_cancellation_state();
  current.reset();
  connections.cancel_all();
  co_await connections.drain();
  co_return ListenerEnd{};
}

// Until every listener has ended, their ends dropped.
boost::asio::awaitable<void> drain_listeners(
    std::vector<std::unique_ptr<base::TaskSet<ListenerEnd>>>& listeners) {
  for (auto& set : listeners) co_await set->drain();
}

}  // namespace

boost::asio::awaitable<RequestInputWait> wait_request_input(
    const StopFlag::Receiver& stop, base::TaskSet<PipeConnectionEnd>& connections,
    const std::optional<Clock::time_point>& retry_at, platform::PipeArrivals& arrivals,
    platform::NamedPipeServer& current, std::shared_ptr<Waker> waker,
    const ConnectionPlaces* places) {
  // Since when the clients have been left waiting for a place, in this wait.
  std::optional<Clock::time_point> held_since;
  while (true) {
    // Looked at on every pass, not only at a wait: a listener that clients keep busy never
    // waits.
    auto state = co_await boost::asio::this_coro::cancellation_state;
    if (stop_seen(stop) || state.cancelled() != boost::asio::cancellation_type::none) {
      co_return RequestInputWait{RequestInputEvent::stop};
    }
    if (!connections.empty() && connections.take_finished()) {
      co_return RequestInputWait{RequestInputEvent::connection_ended};
    }
    if (retry_at) {
      if (Clock::now() >= *retry_at) co_return RequestInputWait{RequestInputEvent::pause_over};
      co_await base::wait_notified(waker, *retry_at);
      continue;
    }
    // Every client whose open has arrived is taken, one a pass; the wait sleeps only when none
    // is ready, on one waker for clients, ended connections and the stop alike. A listener that
    // serves no connection keeps watching for the next client (one client's requests stay on
    // this worker, with no hand-off between workers per connection); one that serves others
    // hands the watch on, so that the next client wakes a free worker.
    // Held from here to the return or the wait below, with no suspension between.
    bool place_taken = false;
    if (places) {
      place_taken = places->take(waker);
      const auto now = Clock::now();
      if (!place_taken && !held_since) held_since = now;
      if (!place_taken && now < *held_since + places->hold) {
        co_await base::wait_notified(waker, *held_since + places->hold);
        continue;
      }
    }
    const auto on_take = connections.empty() ? platform::PipeArrivals::OnTake::keep
                                             : platform::PipeArrivals::OnTake::hand_on;
    auto connected = arrivals.try_connect(current, on_take);
    if (connected.ok() && !connected.value()) {
      if (place_taken) places->give_back();
      co_await arrivals.wait();
      continue;
    }
    if (connected.ok() || connected.error() == platform::pipe_error::kPipeConnected) {
      co_return RequestInputWait{RequestInputEvent::client, std::nullopt, place_taken};
    }
    if (place_taken) places->give_back();
    co_return RequestInputWait{RequestInputEvent::client, connected.error()};
  }
}

boost::asio::awaitable<void> serve_local_request_pipe(
    platform::NamedPipeServer first, StopFlag::Receiver stop, RequestChannel::Sender requests,
    Bytes16 epoch, std::shared_ptr<PrincipalDirectory> directory, PipeInstanceFactory next_instance,
    std::vector<boost::asio::any_io_executor> workers, base::TaskExecutor worker_kind) {
  auto executor = co_await boost::asio::this_coro::executor;
  if (workers.empty()) {
    // The task's own executor: what else it serves is not known here.
    workers.push_back(executor);
    worker_kind = base::TaskExecutor::shared;
  }
  auto serving = std::make_shared<PipeServing>();
  serving->directory = std::move(directory);
  serving->requests = std::make_shared<RequestChannel::Sender>(std::move(requests));
  // A listener per worker, each with an instance of its own (the first goes to the first); a
  // worker whose instance cannot be made has none, and the others serve.
  std::vector<std::unique_ptr<base::TaskSet<ListenerEnd>>> listeners;
  std::optional<platform::NamedPipeServer> instance(std::move(first));
  for (const auto& worker : workers) {
    if (!instance) {
      auto made = next_instance();
      if (!made.ok()) continue;
      instance.emplace(std::move(made).value());
    }
    auto& set = listeners.emplace_back(
        std::make_unique<base::TaskSet<ListenerEnd>>(worker, worker_kind));
    set->spawn(listen_on_worker(std::move(*instance), stop, epoch, next_instance, serving,
                                worker_kind));
    instance.reset();
  }
  // Until the stop, or until every listener has ended. A cancellation of this task (the host
  // gave up waiting for it) ends the wait like the stop flag: the listeners are still cancelled
  // and awaited below.
  try {
    auto stopping = base::until_stopped(stop);
    auto ending = drain_listeners(listeners);
    (void)co_await base::first_of(std::move(stopping), std::move(ending));
  } catch (const boost::system::system_error&) {
  }
  co_await boost::asio::this_coro::reset_cancellation_state();
  for (auto& set : listeners) set->cancel_all();
  for (auto& set : listeners) co_await set->drain();
}

}  // namespace quorvan::v1_client_service
