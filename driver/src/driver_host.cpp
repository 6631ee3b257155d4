#include "driver/driver_host.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <variant>

#include "api_types/demo_loopback.hpp"
#include "base/block_on.hpp"
#include "base/channel.hpp"
#include "base/little_endian.hpp"
#include "base/run_blocking.hpp"
#include "base/runtime.hpp"
#include "base/task_set.hpp"
#include "base/try.hpp"
#include "dev_driver.hpp"
#include "driver/dev_device.hpp"
#include "driver/native_codes.hpp"
#include "platform/model/async_device_channel.hpp"
#include "platform/security/caller_identity.hpp"
#include "platform/model/classify_channel.hpp"
#include "platform/model/device_channel.hpp"
#include "platform/model/event_log.hpp"
#include "platform/processes/executable_identity.hpp"
#include "platform/network/network_interfaces.hpp"
#include "platform/processes/process_identity.hpp"
#include "platform/processes/process_watch.hpp"

namespace quorvan::driver {

namespace asio = boost::asio;
namespace kernel = platform::kernel;
namespace filtering = platform::filtering;

platform::kernel::Token host_token(const HostSettings& settings, std::uint32_t uid) {
  if (auto found = settings.service_accounts.find(uid); found != settings.service_accounts.end()) {
    return {kernel::kLocalSystemSid, 0, {{found->second, 0x4}}, {found->second}};
  }
  // Any other process holds the groups every logged-on token has (enabled, mandatory), the
  // same the caller identity gives a peer: a token without groups reads as malformed.
  kernel::Token token;
  token.user_sid = platform::sid_to_string(platform::account_sid_for_uid(uid));
  token.session = uid == 0 ? 0 : 1;
  for (const auto& group : {platform::everyone_sid(), platform::authenticated_users_sid()}) {
    token.groups.push_back({platform::sid_to_string(group), 0x7});
  }
  return token;
}

namespace {

// The token the process itself holds, as the kernel reads it; none when it cannot be read.
std::optional<kernel::Token> own_process_token(std::uint32_t pid) {
  auto process = platform::ProcessHandle::open(pid);
  if (!process) return std::nullopt;
  auto facts = platform::query_process_token(process.value());
  if (!facts) return std::nullopt;
  kernel::Token token;
  token.user_sid = platform::sid_to_string(facts->user);
  token.session = facts->session_id;
  for (const auto& group : facts->groups) {
    token.groups.push_back({platform::sid_to_string(group.sid), group.attributes});
  }
  for (const auto& group : facts->restricted) {
    token.restricted_sids.push_back(platform::sid_to_string(group.sid));
  }
  return token;
}

bool loopback(std::uint32_t family, const filtering::IpAddress& address) {
  if (family == 4) return address[0] == 127;
  filtering::IpAddress one{};
  one[15] = 1;
  return address == one;
}

}  // namespace

platform::ConnectVerdict connect_verdict(const filtering::FilterEngine& engine,
                                         filtering::ClassifyValues values, std::uint32_t family,
                                         std::optional<RedirectedConnect>* redirected) {
  const bool v4 = family == 4;
  values.layer = v4 ? filtering::Layer::connect_redirect_v4 : filtering::Layer::connect_redirect_v6;
  const auto redirect = engine.classify(values);
  platform::ConnectVerdict verdict;
  if (!redirect.permitted) {
    verdict.kind = platform::ConnectVerdict::Kind::block;
    return verdict;
  }
  if (redirect.redirect) {
    // The authorization sees the redirected connect with what the redirect recorded.
    values.original_remote = values.remote;
    values.original_port = values.remote_port;
    values.remote = redirect.redirect->address;
    values.remote_port = redirect.redirect->port;
    // A socket not bound to an address gets its source from the route to the new destination:
    // for the service's loopback listener that is the listener's own loopback address.
    if (values.local == filtering::IpAddress{} && loopback(family, values.remote)) {
      values.local = values.remote;
    }
    values.redirect_pid = redirect.redirect->target_pid;
    values.flags |= filtering::kConditionFlagIsConnectionRedirected;
    values.redirected_by = filtering::ClassifyValues::RedirectedBy::self;
  }
  values.layer = v4 ? filtering::Layer::auth_connect_v4 : filtering::Layer::auth_connect_v6;
  if (!engine.classify(values).permitted) {
    verdict.kind = platform::ConnectVerdict::Kind::block;
  } else if (redirect.redirect) {
    verdict.kind = platform::ConnectVerdict::Kind::redirect;
    verdict.address = redirect.redirect->address;
    verdict.port = redirect.redirect->port;
    if (redirected != nullptr)
      redirected->emplace(RedirectedConnect{*redirect.redirect, values.local});
  }
  return verdict;
}

namespace {

// An I/O error-log entry as the System event log records it: under the driver's service name,
// its error code as the event id (the low 16 bits the event number), the code's severity as the
// event type, its category, and the whole packet as the data. The driver is never told of a
// failure here (as on Windows), so the host says it.
void log_error_entry(std::string_view service, std::span<const std::uint8_t> packet) {
  if (packet.size() < kernel::kErrorLogCodeAt + 4) {
    std::fprintf(stderr, "quorvan-driver-host: an error-log entry of %.*s is too short to log\n",
                 static_cast<int>(service.size()), service.data());
    return;
  }
  const auto code = base::load_le<std::uint32_t>(packet.data() + kernel::kErrorLogCodeAt);
  const auto category = base::load_le<std::uint16_t>(packet.data() + kernel::kErrorLogCategoryAt);
  const std::uint32_t severity = code >> 30;
  const std::uint16_t type = severity == 3   ? platform::event_type::kError
                             : severity == 2 ? platform::event_type::kWarning
                                             : platform::event_type::kInformation;
  auto source = platform::register_event_source(service);
  std::optional<platform::Win32Error> refused;
  if (!source) {
    refused = source.error();
  } else {
    const auto reported = platform::report_event(*source, type, category, code, {}, packet);
    if (!reported) refused = reported.error();
    platform::deregister_event_source(*source);
  }
  if (refused) {
    std::fprintf(stderr,
                 "quorvan-driver-host: the System event log refused an error-log entry of %.*s: "
                 "%s\n",
                 static_cast<int>(service.size()), service.data(), refused->display().c_str());
  }
}

std::uint32_t layer_family(std::uint32_t family) {
  return family == 6 ? 6 : 4;
}

// The UDP header the stack puts in front of a payload, as the datagram layers carry it (the
// checksum left zero).
std::vector<std::uint8_t> udp_packet(std::uint16_t source, std::uint16_t destination,
                                     const std::vector<std::uint8_t>& payload) {
  const auto length = static_cast<std::uint16_t>(payload.size() + 8);
  std::vector<std::uint8_t> packet = {
      static_cast<std::uint8_t>(source >> 8),      static_cast<std::uint8_t>(source & 0xFF),
      static_cast<std::uint8_t>(destination >> 8), static_cast<std::uint8_t>(destination & 0xFF),
      static_cast<std::uint8_t>(length >> 8),      static_cast<std::uint8_t>(length & 0xFF),
      0,                                           0};
  packet.insert(packet.end(), payload.begin(), payload.end());
  return packet;
}

// The address a datagram of `query`'s socket to its peer carries as its local one: a socket
// bound to the wildcard sends from the address the routing gives the peer, as the stack's
// datagram layers see it (the wildcard itself names no sender).
filtering::IpAddress datagram_local(const platform::ConnectQuery& query) {
  if (query.local != filtering::IpAddress{}) return query.local;
  return platform::route_source_address(layer_family(query.family), query.remote)
      .value_or(query.local);
}

}  // namespace

ProgramSockets::ProgramSockets(filtering::FilterEngine& engine, Identify identify)
    : engine_(engine), identify_(std::move(identify)) {}

base::Result<std::unique_ptr<ProgramSockets>, std::uint32_t> ProgramSockets::serve(
    filtering::FilterEngine& engine, Identify identify) {
  std::unique_ptr<ProgramSockets> sockets(new ProgramSockets(engine, std::move(identify)));
  ProgramSockets* raw = sockets.get();
  auto door = platform::ClassifyServer::serve(
      [raw](const platform::ConnectQuery& query) { return raw->connect(query); },
      [raw](const platform::DatagramQuery& query) { return raw->datagram(query); },
      [raw](const platform::ConnectQuery& query) { raw->closed(query); },
      [raw](const platform::SocketEvent& event) { return raw->socket_event(event); },
      [raw](const platform::ConnectQuery& query)
          -> base::Result<std::vector<std::uint8_t>, std::uint32_t> {
        // Only the process the redirect names reads it, on the listener it was sent to.
        auto record = raw->engine_.redirect_record(layer_family(query.family), query.local_port);
        if (!record || record->target_pid != query.pid || record->port != query.remote_port) {
          return base::fail(platform::win32::kNotFound);
        }
        return record->context;
      });
  QUORVAN_TRY(door);
  sockets->door_ = std::move(door).value();
  engine.set_datagram_sink([raw](const filtering::ClassifyValues& received) {
    if (received.packet.size() < 8) return;
    const std::uint32_t family =
        received.layer == filtering::Layer::datagram_data_v6 ? 6 : 4;
    const std::span<const std::uint8_t> payload(received.packet.data() + 8,
                                                received.packet.size() - 8);
    raw->door_->deliver(family, received.local, received.local_port, received.remote,
                        received.remote_port, payload);
  });
  return sockets;
}

ProgramSockets::~ProgramSockets() {
  engine_.set_datagram_sink({});
  door_.reset();
}

ProgramSockets::SocketOwner ProgramSockets::owner_of(const platform::ConnectQuery& query) {
  SocketOwner owner;
  if (auto process = identify_(query.pid, query.uid)) {
    // Named as the service names applications to the driver, or the driver could not match the
    // service's own sockets nor a selected game's to what they were enrolled and admitted as.
    auto app_id = platform::wfp_app_id_from_executable(process->image_path);
    if (app_id) owner.app_id = std::move(app_id).value();
    if (auto user = platform::sid_from_string(process->token.user_sid)) owner.sids.push_back(*user);
    for (const auto& group : process->token.groups) {
      if ((group.attributes & 0x4) == 0 || (group.attributes & 0x10) != 0) continue;
      if (auto sid = platform::sid_from_string(group.sid)) owner.sids.push_back(*sid);
    }
  }
  return owner;
}

filtering::ClassifyValues ProgramSockets::values(const platform::ConnectQuery& query) {
  return values(query, owner_of(query));
}

filtering::ClassifyValues ProgramSockets::values(const platform::ConnectQuery& query,
                                                 const SocketOwner& owner) {
  filtering::ClassifyValues values;
  values.protocol = query.protocol;
  values.local = query.local;
  values.local_port = query.local_port;
  values.remote = query.remote;
  values.remote_port = query.remote_port;
  values.process_id = query.pid;
  values.app_id = owner.app_id;
  values.sids = owner.sids;
  return values;
}

platform::ConnectVerdict ProgramSockets::connect(const platform::ConnectQuery& query) {
  if (query.protocol == 17) {
    const auto flow = udp_peers_.udp_flow(query);
    platform::ConnectVerdict verdict;
    if (!flow) {
      verdict.kind = platform::ConnectVerdict::Kind::block;
    } else {
      verdict.held = flow->second.held;
    }
    return verdict;
  }
  // Every TCP connect is a new socket to the engine: its own ALE endpoint id, which the
  // callouts key their receipts and journal on. The endpoint lives until the program closes
  // the socket or ends.
  filtering::ClassifyValues v = values(query);
  {
    std::lock_guard guard(mutex_);
    v.endpoint_id = ++next_endpoint_;
    tcp_[v.endpoint_id] = TcpEndpoint{query.pid, query, {}, {v.app_id, v.sids}};
  }
  engine_.add_endpoint(
      {v.endpoint_id, 6, query.family, query.local, query.local_port, v.app_id, query.pid});
  std::optional<RedirectedConnect> redirected;
  const std::uint64_t endpoint = v.endpoint_id;
  const auto verdict = connect_verdict(engine_, std::move(v), query.family, &redirected);
  if (redirected) tcp_events_.remember_redirect(query, *redirected, endpoint);
  return verdict;
}

std::optional<std::pair<std::uint64_t, ProgramSockets::UdpFlow>> ProgramSockets::UdpPeers::udp_flow(
    const platform::ConnectQuery& query) {
  const SocketKey key{query.pid, query.family, query.local, query.local_port};
  const std::pair<filtering::IpAddress, std::uint16_t> peer{query.remote, query.remote_port};
  filtering::ClassifyValues v = s_.values(query);
  {
    std::lock_guard guard(s_.mutex_);
    auto found = s_.udp_.find(key);
    if (found == s_.udp_.end()) {
      UdpSocket socket;
      socket.endpoint = ++s_.next_endpoint_;
      socket.socket = query;
      socket.owner = {v.app_id, v.sids};
      found = s_.udp_.emplace(key, std::move(socket)).first;
    }
    if (auto flow = found->second.flows.find(peer); flow != found->second.flows.end()) {
      return std::pair{found->second.endpoint, flow->second};
    }
    v.endpoint_id = found->second.endpoint;
    v.flow_handle = ++s_.next_flow_;
  }
  v.local = datagram_local(query);
  // The stack authorizes a UDP socket's first datagram to each peer at the connect layer; a
  // blocked one keeps no flow, so its next datagram is asked about again.
  if (connect_verdict(s_.engine_, v, query.family).kind == platform::ConnectVerdict::Kind::block) {
    return std::nullopt;
  }
  const std::uint32_t family = layer_family(query.family);
  s_.engine_.add_datagram_flow({v.flow_handle, v.endpoint_id, family, v.local, query.local_port,
                             query.remote, query.remote_port, 1});
  const UdpFlow flow{
      v.flow_handle,
      s_.engine_.flow_held(v.flow_handle, family == 4 ? filtering::Layer::datagram_data_v4
                                                   : filtering::Layer::datagram_data_v6),
      v.local};
  std::lock_guard guard(s_.mutex_);
  auto found = s_.udp_.find(key);
  if (found == s_.udp_.end()) return std::nullopt;  // the process ended meanwhile
  found->second.flows[peer] = flow;
  return std::pair{v.endpoint_id, flow};
}

platform::ConnectVerdict ProgramSockets::UdpPeers::datagram(const platform::DatagramQuery& query) {
  const platform::ConnectQuery& q = query.socket;
  platform::ConnectVerdict verdict;
  filtering::ClassifyValues v = s_.values(q);
  if (query.direction == 0) {
    const auto flow = udp_flow(q);
    if (!flow) {
      verdict.kind = platform::ConnectVerdict::Kind::block;
      return verdict;
    }
    v.endpoint_id = flow->first;
    v.flow_handle = flow->second.flow;
    v.local = flow->second.local;
    verdict.held = flow->second.held;
    v.packet = udp_packet(q.local_port, q.remote_port, query.payload);
  } else {
    // A datagram received from a peer the socket never sent to belongs to no flow yet.
    std::optional<filtering::IpAddress> local;
    {
      std::lock_guard guard(s_.mutex_);
      if (auto found = s_.udp_.find({q.pid, q.family, q.local, q.local_port});
          found != s_.udp_.end()) {
        v.endpoint_id = found->second.endpoint;
        if (auto flow = found->second.flows.find({q.remote, q.remote_port});
            flow != found->second.flows.end()) {
          v.flow_handle = flow->second.flow;
          verdict.held = flow->second.held;
          local = flow->second.local;
        }
      }
    }
    v.local = local ? *local : datagram_local(q);
    v.packet = udp_packet(q.remote_port, q.local_port, query.payload);
  }
  v.layer = layer_family(q.family) == 4 ? filtering::Layer::datagram_data_v4
                                        : filtering::Layer::datagram_data_v6;
  v.direction = query.direction;
  const auto result = s_.engine_.classify(v);
  if (result.absorbed) {
    verdict.kind = platform::ConnectVerdict::Kind::absorb;
  } else if (!result.permitted) {
    verdict.kind = platform::ConnectVerdict::Kind::block;
  }
  return verdict;
}

void ProgramSockets::exited(std::uint32_t pid) {
  tcp_events_.release_tcp(pid);
  std::vector<std::pair<std::uint32_t, UdpSocket>> ended;
  {
    std::lock_guard guard(mutex_);
    for (auto it = udp_.begin(); it != udp_.end();) {
      if (std::get<0>(it->first) != pid) {
        ++it;
        continue;
      }
      ended.emplace_back(pid, std::move(it->second));
      it = udp_.erase(it);
    }
  }
  for (const auto& [owner, socket] : ended) udp_peers_.release(owner, socket);
}

void ProgramSockets::closed(const platform::ConnectQuery& query) {
  if (query.protocol == 6) {
    // The connect's socket, known by the port it left from.
    std::optional<std::pair<std::uint64_t, TcpEndpoint>> socket;
    {
      std::lock_guard guard(mutex_);
      for (auto it = tcp_.begin(); it != tcp_.end(); ++it) {
        if (it->second.pid == query.pid && it->second.socket.family == query.family &&
            it->second.socket.local_port == query.local_port) {
          socket.emplace(it->first, it->second);
          tcp_.erase(it);
          break;
        }
      }
    }
    if (socket) tcp_events_.close_tcp(socket->first, socket->second);
    return;
  }
  std::optional<UdpSocket> socket;
  {
    std::lock_guard guard(mutex_);
    auto found = udp_.find({query.pid, query.family, query.local, query.local_port});
    if (found == udp_.end()) return;
    socket = std::move(found->second);
    udp_.erase(found);
  }
  udp_peers_.release(query.pid, *socket);
}

void ProgramSockets::UdpPeers::release(std::uint32_t pid, const UdpSocket& socket) {
  for (const auto& [peer, flow] : socket.flows) s_.engine_.remove_datagram_flow(flow.flow);
  filtering::ClassifyValues v;
  v.layer = layer_family(socket.socket.family) == 4 ? filtering::Layer::resource_release_v4
                                                    : filtering::Layer::resource_release_v6;
  v.protocol = 17;
  v.local = socket.socket.local;
  v.local_port = socket.socket.local_port;
  v.app_id = socket.owner.app_id;
  v.sids = socket.owner.sids;
  v.process_id = pid;
  v.endpoint_id = socket.endpoint;
  s_.engine_.classify(v);
}

struct DriverHost::State {
  HostSettings settings;
  kernel::Kernel kernel;
  std::unique_ptr<Driver> driver;
  std::optional<platform::DeviceListener> listener;
  // The development driver beside the product's, on the same kernel and engine.
  std::unique_ptr<DevDriver> dev_driver;
  std::optional<platform::DeviceListener> dev_listener;
  std::unique_ptr<platform::ProcessWatch> watch;
  std::unique_ptr<ProgramSockets> sockets;
  std::mutex mutex;  // guards `known`
  std::condition_variable registered;
  // Each process the kernel knows of: true once its creation is over.
  std::map<std::uint32_t, bool> known;

  // The kernel learns of a process the first time it shows itself; its creation is over
  // (image hash included) before its first request, as on a real machine. A second sign of the
  // same new process (a device open racing one of its sockets) waits for that creation, or it
  // would be judged before the kernel knew it.
  void know(std::uint32_t pid, std::uint32_t uid) {
    {
      std::unique_lock guard(mutex);
      if (!known.try_emplace(pid, false).second) {
        registered.wait(guard, [&] {
          const auto found = known.find(pid);
          return found == known.end() || found->second;
        });
        return;
      }
    }
    std::optional<kernel::Token> own;
    if (settings.tokens_from_processes && !settings.service_accounts.contains(uid)) {
      own = own_process_token(pid);
    }
    kernel.processes.start({pid, platform::process_image_path(pid).value_or(std::string()),
                            own ? std::move(*own) : host_token(settings, uid)});
    kernel.work.wait_idle();
    watch->watch(pid);
    {
      std::lock_guard guard(mutex);
      if (auto found = known.find(pid); found != known.end()) found->second = true;
    }
    registered.notify_all();
  }
  void exited(std::uint32_t pid) {
    {
      std::lock_guard guard(mutex);
      if (known.erase(pid) == 0) return;
    }
    registered.notify_all();
    if (sockets) sockets->exited(pid);
    kernel.processes.exit(pid);
  }

  // Handles of a device whose opener has let go (closed it, or its process ended) while the
  // kernel's cleanup and close of them still run, per device link. On Windows both run inside
  // the closing call or the ending process's teardown, so no open made after it meets them; here
  // they run after the opener is gone, so an open of the same device waits for them first (at
  // most a while: past it the kernel judges the open as it stands).
  static constexpr auto kCloseRundown = std::chrono::seconds(10);
  std::mutex closing_mutex;
  std::condition_variable closes_done;
  std::map<std::string, int> closing;

  int* closing_count(const std::string& link) {
    std::lock_guard guard(closing_mutex);
    return &closing[link];
  }
  void close_begins(int* count) {
    std::lock_guard guard(closing_mutex);
    ++*count;
  }
  void close_ends(int* count) {
    {
      std::lock_guard guard(closing_mutex);
      --*count;
    }
    closes_done.notify_all();
  }
  void await_closes(const std::string& link) {
    std::unique_lock guard(closing_mutex);
    closes_done.wait_for(guard, kCloseRundown, [&] { return closing[link] == 0; });
  }

  // The host's one runtime: every opener's connection is a coroutine on a strand of its own.
  // What may wait (a process's creation, the driver's dispatch, an owner's cleanup) runs on the
  // runtime's blocking pool, holding one of its threads and never a worker.
  std::unique_ptr<base::Runtime> runtime;

  // `job`'s value, computed on the blocking pool. The pool lives as long as the host serves, so
  // a job's value always comes back.
  template <class Job, class R = std::invoke_result_t<Job&>>
  asio::awaitable<std::conditional_t<std::is_void_v<R>, std::monostate, R>> on_blocking_pool(
      Job job) {
    auto running = base::run_blocking(runtime->blocking(), std::move(job));
    auto value = co_await std::move(running);
    if (!value) throw std::runtime_error("the blocking pool ended before a job ran");
    co_return std::move(*value);
  }

  // Opens of one exclusive device until the process ends. The openers' connections are tasks
  // of the device's serving, each on a strand of its own.
  asio::awaitable<void> serve_device(platform::DeviceListener& from, std::string link) {
    auto ended = std::make_shared<base::Waker>();
    base::TaskSet<int> connections(co_await asio::this_coro::executor, ended);
    auto take = [this, &link, &connections](platform::DeviceListener::PendingOpen pending) {
      return take_open(std::move(pending), link, connections);
    };
    co_await platform::async_serve_opens(from, take);
    throw std::runtime_error("the device " + link + " can no longer be waited on");
  }

  // A device served until its loop fails, which ends the host there and then.
  asio::awaitable<void> serve_or_stop(platform::DeviceListener& from, std::string link) {
    try {
      co_await serve_device(from, std::move(link));
    } catch (...) {
      stop_on_failure(std::current_exception());
    }
  }
  // The devices served, each on a strand of its own.
  asio::awaitable<int> serve_devices() {
    using namespace asio::experimental::awaitable_operators;
    auto& io = runtime->io();
    auto product = asio::co_spawn(asio::make_strand(io),
                                  serve_or_stop(*listener, std::string(kDeviceLinkName)),
                                  asio::use_awaitable);
    if (!dev_listener) {
      co_await std::move(product);
      co_return 0;
    }
    co_await (std::move(product) &&
              asio::co_spawn(asio::make_strand(io),
                             serve_or_stop(*dev_listener, std::string(dev::kDeviceLinkName)),
                             asio::use_awaitable));
    co_return 0;
  }

  // One open heard on a device: the kernel's open, then the opener's connection served on its
  // own, or the kernel's refusal.
  asio::awaitable<void> take_open(platform::DeviceListener::PendingOpen pending, std::string link,
                                  base::TaskSet<int>& connections) {
    // The connections that ended are reaped; one that failed leaves the host unsound.
    while (auto end = connections.take_finished()) {
      if (const auto* failure = std::get_if<std::string>(&end->outcome)) {
        throw std::runtime_error("a connection of the device " + link + " failed: " + *failure);
      }
    }
    const auto pid = static_cast<std::uint32_t>(pending.open.pid);
    const auto uid = pending.open.uid;
    auto open = [this, pid, uid, link] {
      know(pid, uid);
      await_closes(link);
      return kernel.io.open(link, {pid});
    };
    auto opening = on_blocking_pool(std::move(open));
    const auto opened = co_await std::move(opening);
    if (opened.status != status::STATUS_SUCCESS) {
      platform::DeviceListener::refuse(pending, platform::win32_error_from_ntstatus(opened.status));
      co_return;
    }
    // The device is exclusive: the kernel admitted this open only once the previous opener's
    // handle was closed, so at most one connection of the device runs at a time.
    connections.spawn(serve_connection(platform::DeviceListener::accept(pending), opened.file,
                                       pid, closing_count(link)));
  }

  // A loop of the host that fails leaves a device nobody serves: the host ends, and its restart
  // policy starts it again.
  static void stop_on_failure(std::exception_ptr failure) {
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "quorvan-driver-host: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "quorvan-driver-host: a device loop failed\n");
    }
    std::exit(1);
  }

  // One opener's requests until it closes its handle. Requests are dispatched in the order they
  // arrive; they complete in whatever order the driver completes them.
  asio::awaitable<int> serve_connection(platform::DeviceConnection link, kernel::FileId file,
                                        std::uint32_t pid, int* closing_of_device) {
    static constexpr std::uint32_t kUdpReadCode = native_code(function::kUdpRead);
    struct Shared {
      std::mutex mutex;  // one completion on the socket at a time
      platform::DeviceConnection link;
      bool open = true;
      std::map<std::uint64_t, std::shared_ptr<kernel::Request>> running;
      explicit Shared(platform::DeviceConnection l) : link(std::move(l)) {}
    };
    auto shared = std::make_shared<Shared>(std::move(link));
    const kernel::Caller caller{pid};
    for (;;) {
      auto message = co_await platform::async_next(shared->link);
      if (std::holds_alternative<platform::DeviceClosed>(message)) break;
      if (auto* cancel = std::get_if<platform::DeviceCancel>(&message)) {
        std::shared_ptr<kernel::Request> running;
        {
          std::lock_guard guard(shared->mutex);
          if (auto found = shared->running.find(cancel->id); found != shared->running.end()) {
            running = found->second;
          }
        }
        if (running) kernel.io.cancel(running);
        continue;
      }
      auto request = std::get<platform::DeviceRequest>(std::move(message));
      const std::uint64_t id = request.id;
      const std::uint32_t code = request.code;
      auto dispatch = [this, file, caller, shared, request = std::move(request)] {
        return kernel.io.device_control(
            file, caller, request.code, request.input, request.output_capacity,
            [shared, id = request.id](const kernel::Completion& done) {
              std::lock_guard guard(shared->mutex);
              shared->running.erase(id);
              if (shared->open) {
                shared->link.complete(id, done.status, done.output, done.information);
              }
            });
      };
      std::shared_ptr<kernel::Request> irp;
      if (code == kUdpReadCode) {
        // A capture read never waits: it queues itself for the UDP worker, which answers with
        // the scope's oldest datagram or that there is none. Handing it to the pool would cost a
        // thread's wake-up per read, and the route service reads every few milliseconds.
        irp = dispatch();
      } else {
        auto dispatching = on_blocking_pool(std::move(dispatch));
        irp = co_await std::move(dispatching);
      }
      std::lock_guard guard(shared->mutex);
      if (irp && !irp->completed()) shared->running[id] = irp;
    }
    close_begins(closing_of_device);
    auto end = [this, file, caller, closing_of_device] {
      kernel.io.cleanup(file, caller);
      kernel.io.close(file, caller);
      close_ends(closing_of_device);
    };
    auto ending = on_blocking_pool(std::move(end));
    co_await std::move(ending);
    std::lock_guard guard(shared->mutex);
    shared->open = false;
    co_return 0;
  }
};

DriverHost::DriverHost(std::unique_ptr<State> state) : state_(std::move(state)) {}

DriverHost::~DriverHost() {
  state_->runtime.reset();
  state_->sockets.reset();
  state_->dev_driver.reset();
  state_->watch.reset();
  state_->driver.reset();
}

base::Result<std::unique_ptr<DriverHost>> DriverHost::start(HostSettings settings) {
  auto state = std::make_unique<State>();
  State& s = *state;
  auto runtime = base::Runtime::build();
  if (!runtime) return base::fail(std::move(runtime).error());
  s.runtime = std::move(runtime).value();
  s.settings = std::move(settings);
  s.kernel.error_log_writer = log_error_entry;
  if (const auto status = s.settings.engine_store.empty()
                              ? s.kernel.wfp.share_machine_store()
                              : s.kernel.wfp.attach_store(s.settings.engine_store);
      status != filtering::error::kSuccess) {
    return base::fail("filtering engine store refused with " + std::to_string(status));
  }
  s.watch = std::make_unique<platform::ProcessWatch>([raw = &s](std::uint32_t pid) {
    raw->exited(pid);
  });
  if (const auto status = Driver::load(s.kernel, s.settings.driver, s.driver);
      status != status::STATUS_SUCCESS) {
    char text[64];
    std::snprintf(text, sizeof text, "driver start refused with NTSTATUS 0x%08X", status);
    return base::fail(std::string(text));
  }
  auto listener = platform::DeviceListener::listen(kDeviceName);
  if (!listener) return base::fail("device name refused with " + std::to_string(listener.error()));
  s.listener.emplace(std::move(listener).value());
  if (s.settings.development_device) {
    s.dev_driver = std::make_unique<DevDriver>(s.kernel);
    if (const auto status = s.dev_driver->start(); status != status::STATUS_SUCCESS) {
      char text[80];
      std::snprintf(text, sizeof text, "development driver start refused with 0x%08X", status);
      return base::fail(std::string(text));
    }
    auto dev_listener = platform::DeviceListener::listen(dev::kDeviceName);
    if (!dev_listener) {
      return base::fail("development device name refused with " +
                        std::to_string(dev_listener.error()));
    }
    s.dev_listener.emplace(std::move(dev_listener).value());
  } else {
    // The engine weighs loopback as the development driver has it do, with or without it.
    s.kernel.wfp.take_loopback_as_public([] { return api_types::demo_loopback_routes_allowed(); });
  }
  auto sockets = ProgramSockets::serve(
      s.kernel.wfp, [raw = &s](std::uint32_t pid, std::uint32_t uid) {
        raw->know(pid, uid);
        return raw->kernel.processes.find(pid);
      });
  if (!sockets) {
    return base::fail("classify door refused with " + std::to_string(sockets.error()));
  }
  s.sockets = std::move(sockets).value();
  return std::unique_ptr<DriverHost>(new DriverHost(std::move(state)));
}

void DriverHost::serve() {
  State& s = *state_;
  // The devices' loops end only by failing, which ends the host.
  try {
    (void)base::block_on(*s.runtime, s.serve_devices());
    throw std::runtime_error("the devices are no longer served");
  } catch (...) {
    State::stop_on_failure(std::current_exception());
  }
  std::exit(1);
}

}  // namespace quorvan::driver
