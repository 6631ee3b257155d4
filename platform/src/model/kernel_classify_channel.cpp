#include "platform/model/classify_channel.hpp"

#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "base/async_wait.hpp"
#include "base/little_endian.hpp"
#include "base/task_set.hpp"
#include "door_arrivals.hpp"
#include "platform/model/classify_wire.hpp"
#include "platform/files/file_handle.hpp"
#include "platform/files/machine_root.hpp"
#include "platform/win32_error.hpp"
#include "served_name.hpp"
#include "socket_io.hpp"

namespace quorvan::platform {

namespace asio = boost::asio;
namespace wire = classify_wire;

namespace {

// A query that does not arrive whole in this time is dropped: the asker is stuck, not us.
constexpr auto kQueryTime = std::chrono::seconds(2);
// A connection whose socket event was taken stays open for the asker's next event, for as long
// as this without one: the route service tells several events for each connection it carries,
// and a new connection to the door for each cost it more than the event itself.
constexpr auto kKeptIdleTime = std::chrono::seconds(10);
// Connections kept open at once for the askers of one account; beyond them each event has a
// connection of its own, as before, so no account can hold the door's descriptors.
constexpr int kKeptPerAccount = 16;

detail::SteadyDeadline query_deadline() {
  return std::chrono::steady_clock::now() + kQueryTime;
}

// The socket fields a connect and a datagram query share.
std::optional<ConnectQuery> read_query(const std::uint8_t* q) {
  ConnectQuery query;
  query.family = q[4];
  if (query.family != 4 && query.family != 6) return std::nullopt;
  query.protocol = q[5];
  query.local_port = base::load_le<std::uint16_t>(q + 6);
  std::copy(q + 8, q + 24, query.local.begin());
  query.remote_port = base::load_le<std::uint16_t>(q + 24);
  std::copy(q + 28, q + 44, query.remote.begin());
  return query;
}

// A UDP socket on the family's loopback address with a port of its own: the injector.
FileHandle open_injector(std::uint32_t family, std::uint16_t& port) {
  FileHandle fd(::socket(family == 4 ? AF_INET : AF_INET6,
                         SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return fd;
  sockaddr_storage address{};
  socklen_t length = 0;
  if (family == 4) {
    auto* in = reinterpret_cast<sockaddr_in*>(&address);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    length = sizeof(sockaddr_in6);
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return FileHandle();
  }
  port = ntohs(family == 4 ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                           : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  return fd;
}

}  // namespace

struct ClassifyServer::State {
  Decide decide;
  DecideDatagram datagram;
  Release release;
  TakeSocketEvent socket_events;
  LookupRedirect lookup;
  FileHandle lock;
  FileHandle socket;
  // The injectors of IPv4 and IPv6 (either may be missing on a machine without that loopback).
  FileHandle injector[2];
  std::uint16_t injector_port[2] = {};
  std::string path;
  std::thread thread;
  // Ends the accepting task, which then ends and awaits every answer still running.
  asio::cancellation_signal stop_accepting;
  // The door's own runtime, on `thread`: every asker's connection is a coroutine of its own, so
  // one that is silent or slow delays nobody else's query. Declared last: its coroutines, which
  // use the members above, end first.
  asio::io_context io{1};

  // Takes every connection as it comes, none waiting behind another's query, and owns their
  // answers: at its end it asks those still running to end and awaits them.
  asio::awaitable<void> accept_all() {
    auto ended = std::make_shared<base::Waker>();
    base::TaskSet<int> answers(io.get_executor(), ended, base::TaskExecutor::serial);
    detail::DoorArrivals arrivals(socket.get());
    for (;;) {
      while (answers.take_finished()) {
      }
      std::vector<FileHandle> accepted;
      bool listening = false;
      try {
        listening = co_await arrivals.next(ended, accepted);
      } catch (const boost::system::system_error& e) {
        if (e.code() != asio::error::operation_aborted) throw;
      }
      if (!listening) break;  // stopped, or the door failed
      for (auto& connection : accepted) answers.spawn(answer(std::move(connection)));
    }
    // Stopped (or the door failed): the answers are asked to end, then awaited.
    co_await asio::this_coro::reset_cancellation_state();
    answers.cancel_all();
    co_await answers.drain();
  }

  asio::awaitable<int> answer(FileHandle connection) {
    co_await answer_query(std::move(connection));
    co_return 0;
  }

  // The connections kept open between socket events, by the asker's account.
  std::map<uid_t, int> kept;

  // A kept connection's place among its account's, given back when the connection ends.
  class KeptPlace {
   public:
    KeptPlace(State& state, uid_t uid) : state_(state), uid_(uid) {}
    ~KeptPlace() {
      if (held_ && --state_.kept[uid_] == 0) state_.kept.erase(uid_);
    }
    KeptPlace(const KeptPlace&) = delete;
    KeptPlace& operator=(const KeptPlace&) = delete;
    bool take() {
      if (held_) return true;
      int& count = state_.kept[uid_];
      if (count >= kKeptPerAccount) return false;
      ++count;
      held_ = true;
      return true;
    }

   private:
    State& state_;
    uid_t uid_;
    bool held_ = false;
  };

  asio::awaitable<void> answer_query(FileHandle connection) {
    const int fd = connection.get();
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) co_return;
    // Socket events, one after another while each is taken and the connection keeps its place;
    // any other query is the connection's last.
    KeptPlace place(*this, peer.uid);
    std::uint8_t query[wire::kQueryBytes];
    for (bool first = true;; first = false) {
      const auto deadline =
          first ? query_deadline() : std::chrono::steady_clock::now() + kKeptIdleTime;
      if (co_await detail::async_recv_all(fd, query, sizeof query, deadline) != 0) co_return;
      if (!std::equal(wire::kSocketEventTag.begin(), wire::kSocketEventTag.end(), query)) break;
      if (!co_await answer_socket_event(fd, peer, query) || !place.take()) co_return;
    }
    const bool is_datagram =
        std::equal(wire::kDatagramTag.begin(), wire::kDatagramTag.end(), query);
    const bool is_connect = std::equal(wire::kQueryTag.begin(), wire::kQueryTag.end(), query);
    if (std::equal(wire::kRedirectQueryTag.begin(), wire::kRedirectQueryTag.end(), query)) {
      co_await answer_redirect(fd, peer, query);
      co_return;
    }
    const bool is_release = std::equal(wire::kReleaseTag.begin(), wire::kReleaseTag.end(), query);
    DatagramQuery asked;
    if (is_datagram) {
      const auto length = base::load_le<std::uint16_t>(query + wire::kPayloadLengthAt);
      if (length > wire::kMaxPayload) co_return;
      asked.payload.resize(length);
      if (length != 0 && co_await detail::async_recv_all(fd, asked.payload.data(), length,
                                                         query_deadline()) != 0) {
        co_return;
      }
      asked.direction = query[wire::kDirectionAt];
    }
    std::uint8_t reply[wire::kVerdictBytes] = {};
    std::copy(wire::kVerdictTag.begin(), wire::kVerdictTag.end(), reply);
    auto parsed = is_datagram || is_connect || is_release ? read_query(query) : std::nullopt;
    if (!parsed || (is_datagram && parsed->protocol != IPPROTO_UDP) ||
        (is_release && parsed->protocol != IPPROTO_UDP && parsed->protocol != IPPROTO_TCP) ||
        (is_datagram && asked.direction > 1)) {
      reply[4] = wire::kBlock;  // a query we cannot read gets no way through
    } else {
      parsed->pid = static_cast<std::uint32_t>(peer.pid);
      parsed->uid = peer.uid;
      ConnectVerdict verdict;
      if (is_release) {
        if (release) release(*parsed);
      } else if (is_connect) {
        verdict = decide(*parsed);
      } else if (datagram) {
        asked.socket = *parsed;
        verdict = datagram(asked);
      }
      reply[4] = static_cast<std::uint8_t>(verdict.kind);
      reply[5] = static_cast<std::uint8_t>(parsed->family);
      base::store_le<std::uint16_t>(reply + 6, verdict.port);
      std::copy(verdict.address.begin(), verdict.address.end(), reply + 8);
      if (parsed->protocol == IPPROTO_UDP) {
        reply[wire::kHeldAt] = verdict.held ? 1 : 0;
        base::store_le<std::uint16_t>(reply + wire::kInjectorPortAt,
                                      injector_port[parsed->family == 6 ? 1 : 0]);
      }
    }
    co_await detail::async_send_all(fd, reply, sizeof reply, query_deadline());
  }

  // The rest of a socket event after its first 48 bytes, and its answer; an event that cannot
  // be read, or that nobody takes, is refused. True when the event was taken and its answer
  // sent whole.
  asio::awaitable<bool> answer_socket_event(int fd, const ucred& peer, const std::uint8_t* head) {
    std::uint8_t event[wire::kSocketEventBytes];
    std::copy(head, head + wire::kQueryBytes, event);
    if (co_await detail::async_recv_all(fd, event + wire::kQueryBytes,
                                        sizeof event - wire::kQueryBytes, query_deadline()) != 0) {
      co_return false;
    }
    SocketEventAnswer taken;
    auto parsed = read_query(event);
    if (parsed && parsed->protocol == IPPROTO_TCP && socket_events) {
      parsed->pid = static_cast<std::uint32_t>(peer.pid);
      parsed->uid = peer.uid;
      SocketEvent asked{*parsed, event[wire::kEventAt],
                        base::load_le<std::uint64_t>(event + wire::kEndpointAt),
                        base::load_le<std::uint64_t>(event + wire::kParentAt)};
      taken = socket_events(asked);
    }
    if (!taken.taken || taken.record.size() > wire::kMaxRecord) taken = SocketEventAnswer{};
    std::vector<std::uint8_t> reply(wire::kSocketAnswerBytes + taken.record.size(), 0);
    std::copy(wire::kSocketAnswerTag.begin(), wire::kSocketAnswerTag.end(), reply.begin());
    reply[4] = taken.taken ? 0 : 1;
    base::store_le<std::uint64_t>(reply.data() + wire::kAnswerEndpointAt, taken.endpoint);
    base::store_le<std::uint16_t>(reply.data() + wire::kRecordLengthAt,
                                  static_cast<std::uint16_t>(taken.record.size()));
    std::copy(taken.record.begin(), taken.record.end(), reply.begin() + wire::kSocketAnswerBytes);
    const int sent = co_await detail::async_send_all(fd, reply.data(), reply.size(), query_deadline());
    co_return taken.taken && sent == 0;
  }

  asio::awaitable<void> answer_redirect(int fd, const ucred& peer, const std::uint8_t* query) {
    std::uint8_t head[wire::kRedirectAnswerBytes] = {};
    std::copy(wire::kRedirectAnswerTag.begin(), wire::kRedirectAnswerTag.end(), head);
    std::vector<std::uint8_t> context;
    std::uint32_t error = win32::kNotSupported;
    auto parsed = read_query(query);
    if (parsed && lookup) {
      parsed->pid = static_cast<std::uint32_t>(peer.pid);
      parsed->uid = peer.uid;
      auto found = lookup(*parsed);
      if (found.ok() && found.value().size() <= wire::kMaxRedirectContext) {
        context = std::move(found).value();
        error = 0;
      } else {
        error = found.ok() ? win32::kInvalidData : found.error();
      }
    }
    base::store_le<std::uint32_t>(head + 4, error);
    base::store_le<std::uint16_t>(head + 8, static_cast<std::uint16_t>(context.size()));
    std::vector<std::uint8_t> reply(head, head + sizeof head);
    reply.insert(reply.end(), context.begin(), context.end());
    co_await detail::async_send_all(fd, reply.data(), reply.size(), query_deadline());
  }
};

ClassifyServer::ClassifyServer(std::unique_ptr<State> state) : state_(std::move(state)) {
  // The door's thread runs until the accepting task, and every answer it owns, has ended.
  asio::co_spawn(state_->io, state_->accept_all(),
                 asio::bind_cancellation_slot(state_->stop_accepting.slot(),
                                              [](const std::exception_ptr&) {}));
  state_->thread = std::thread([raw = state_.get()] { raw->io.run(); });
}

ClassifyServer::~ClassifyServer() {
  asio::post(state_->io, [raw = state_.get()] {
    raw->stop_accepting.emit(asio::cancellation_type::terminal);
  });
  state_->thread.join();
  ::unlink(state_->path.c_str());
}

bool ClassifyServer::deliver(std::uint32_t family, const filtering::IpAddress& to,
                             std::uint16_t to_port, const filtering::IpAddress& from,
                             std::uint16_t from_port, std::span<const std::uint8_t> payload) const {
  const int slot = family == 6 ? 1 : 0;
  if ((family != 4 && family != 6) || !state_->injector[slot].valid() ||
      payload.size() > wire::kMaxPayload) {
    return false;
  }
  std::vector<std::uint8_t> envelope(wire::kEnvelopeBytes + payload.size(), 0);
  std::copy(wire::kEnvelopeTag.begin(), wire::kEnvelopeTag.end(), envelope.begin());
  envelope[4] = static_cast<std::uint8_t>(family);
  base::store_le<std::uint16_t>(envelope.data() + 6, from_port);
  std::copy(from.begin(), from.end(), envelope.begin() + 8);
  std::copy(payload.begin(), payload.end(), envelope.begin() + wire::kEnvelopeBytes);
  const bool wildcard = std::all_of(to.begin(), to.end(), [](std::uint8_t b) { return b == 0; });
  sockaddr_storage address{};
  socklen_t length = 0;
  if (family == 4) {
    auto* in = reinterpret_cast<sockaddr_in*>(&address);
    in->sin_family = AF_INET;
    in->sin_port = htons(to_port);
    if (wildcard) {
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else {
      std::memcpy(&in->sin_addr, to.data(), 4);
    }
    length = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(to_port);
    if (wildcard) {
      in6->sin6_addr = in6addr_loopback;
    } else {
      std::memcpy(&in6->sin6_addr, to.data(), 16);
    }
    length = sizeof(sockaddr_in6);
  }
  return ::sendto(state_->injector[slot].get(), envelope.data(), envelope.size(), MSG_NOSIGNAL,
                  reinterpret_cast<const sockaddr*>(&address),
                  length) == static_cast<ssize_t>(envelope.size());
}

base::Result<std::unique_ptr<ClassifyServer>, std::uint32_t> ClassifyServer::serve(
    Decide decide, DecideDatagram datagram, Release release, TakeSocketEvent socket_events,
    LookupRedirect lookup) {
  auto path = object_socket_path(wire::kFolder, wire::kLeaf);
  if (!path) return base::fail(path.error());
  auto state = std::make_unique<State>();
  state->decide = std::move(decide);
  state->datagram = std::move(datagram);
  state->release = std::move(release);
  state->socket_events = std::move(socket_events);
  state->lookup = std::move(lookup);
  state->injector[0] = open_injector(4, state->injector_port[0]);
  state->injector[1] = open_injector(6, state->injector_port[1]);
  state->path = *path;
  auto lock = take_server_lock(*path + ".lock");
  if (!lock) {
    return base::fail(lock.error() == EWOULDBLOCK ? win32::kAlreadyExists : win32::kAccessDenied);
  }
  state->lock = std::move(lock).value();
  state->socket = FileHandle(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!state->socket.valid()) return base::fail(win32::kAccessDenied);
  ::unlink(path->c_str());
  if (const int err = bind_unix(state->socket.get(), *path); err != 0) {
    return base::fail(err == ENAMETOOLONG ? win32::kFilenameExcedRange : win32::kAccessDenied);
  }
  if (::listen(state->socket.get(), 64) != 0) return base::fail(win32::kAccessDenied);
  // Any program of the machine may ask; the answer depends on who it is.
  ::chmod(path->c_str(), 0666);
  return std::make_unique<ClassifyServer>(std::move(state));
}

}  // namespace quorvan::platform
