// The route service's own TCP sockets as the engine sees them, told through the classify door:
// each event is classified at its layer for the socket's endpoint, so the driver's callouts
// observe the service's listeners and accepted connections as the stack would report them; and
// the records of the connections the engine redirected to a listener, readable by the listener's
// process for as long as the accepted socket lives, as the stack keeps them.

#include <algorithm>

#include "driver/driver_host.hpp"
#include "platform/model/classify_wire.hpp"

namespace quorvan::driver {

namespace filtering = platform::filtering;
namespace wire = platform::classify_wire;

namespace {

// A connection redirected but never told accepted leaves its record behind until its process
// ends; past this many the oldest go first.
constexpr std::size_t kMostRedirectRecords = 256;

filtering::Layer layer_of(std::uint32_t family, filtering::Layer v4, filtering::Layer v6) {
  return family == 6 ? v6 : v4;
}

bool wildcard(const filtering::IpAddress& address) {
  return address == filtering::IpAddress{};
}

}  // namespace

void ProgramSockets::TcpEvents::remember_redirect(const platform::ConnectQuery& query,
                                                  const RedirectedConnect& redirected,
                                                  std::uint64_t endpoint) {
  RedirectRecord r;
  r.family = query.family;
  r.listener = redirected.redirect.address;
  r.listener_port = redirected.redirect.port;
  r.source = redirected.source;
  r.source_port = query.local_port;
  r.target_pid = redirected.redirect.target_pid;
  r.record = redirected.redirect.context;
  r.game = query;
  r.game.local = redirected.source;
  r.game.remote = redirected.redirect.address;
  r.game.remote_port = redirected.redirect.port;
  r.game_endpoint = endpoint;
  std::lock_guard guard(s_.mutex_);
  // A new connection from the same source port to the same listener: the earlier one is gone.
  std::erase_if(s_.redirects_, [&r](const RedirectRecord& old) {
    return old.target_pid == r.target_pid && old.family == r.family && old.listener == r.listener &&
           old.listener_port == r.listener_port && old.source == r.source &&
           old.source_port == r.source_port;
  });
  if (s_.redirects_.size() >= kMostRedirectRecords) s_.redirects_.pop_front();
  s_.redirects_.push_back(std::move(r));
}

void ProgramSockets::TcpEvents::establish(const platform::ConnectQuery& socket,
                                          std::uint64_t endpoint) {
  filtering::ClassifyValues v = s_.values(socket);
  v.endpoint_id = endpoint;
  {
    std::lock_guard guard(s_.mutex_);
    v.flow_handle = ++s_.next_flow_;
    if (const auto found = s_.tcp_.find(endpoint); found != s_.tcp_.end()) {
      found->second.flows.push_back(v.flow_handle);
    }
  }
  v.layer = layer_of(socket.family, filtering::Layer::flow_established_v4,
                     filtering::Layer::flow_established_v6);
  s_.engine_.classify(v);
}

void ProgramSockets::TcpEvents::close_tcp(std::uint64_t endpoint, const TcpEndpoint& socket) {
  {
    // An accepted socket's redirect record goes with it.
    std::lock_guard guard(s_.mutex_);
    std::erase_if(s_.redirects_,
                  [endpoint](const RedirectRecord& r) { return r.accepted == endpoint; });
  }
  // The connection's flows end with it, which lets go of every context a callout gave them.
  for (const std::uint64_t flow : socket.flows) s_.engine_.end_flow(flow);
  // Named as it was when first seen: the process may have ended already.
  filtering::ClassifyValues v = s_.values(socket.socket, socket.owner);
  v.endpoint_id = endpoint;
  v.layer = layer_of(socket.socket.family, filtering::Layer::endpoint_closure_v4,
                     filtering::Layer::endpoint_closure_v6);
  s_.engine_.classify(v);
  v.layer = layer_of(socket.socket.family, filtering::Layer::resource_release_v4,
                     filtering::Layer::resource_release_v6);
  s_.engine_.classify(v);
  s_.engine_.remove_endpoint(endpoint);
}

void ProgramSockets::TcpEvents::release_tcp(std::uint32_t pid) {
  std::vector<std::pair<std::uint64_t, TcpEndpoint>> ended;
  {
    std::lock_guard guard(s_.mutex_);
    for (auto it = s_.tcp_.begin(); it != s_.tcp_.end();) {
      if (it->second.pid != pid) {
        ++it;
        continue;
      }
      ended.emplace_back(it->first, it->second);
      it = s_.tcp_.erase(it);
    }
    std::erase_if(s_.redirects_, [pid](const RedirectRecord& r) { return r.target_pid == pid; });
  }
  for (const auto& [endpoint, socket] : ended) close_tcp(endpoint, socket);
}

bool ProgramSockets::TcpEvents::redirected_here(const RedirectRecord& r,
                                                const platform::ConnectQuery& q) {
  return r.target_pid == q.pid && r.family == q.family && r.listener == q.local &&
         r.listener_port == q.local_port && r.source_port == q.remote_port &&
         (wildcard(r.source) || r.source == q.remote);
}

std::optional<ProgramSockets::TcpEndpoint> ProgramSockets::TcpEvents::owned_endpoint(
    std::uint64_t endpoint, std::uint32_t pid) {
  std::lock_guard guard(s_.mutex_);
  const auto found = s_.tcp_.find(endpoint);
  if (found == s_.tcp_.end() || found->second.pid != pid) return std::nullopt;
  return found->second;
}

platform::SocketEventAnswer ProgramSockets::TcpEvents::read_redirect(
    const platform::ConnectQuery& q) {
  // Only the process the redirect names reads the record; it reads the same bytes each time.
  platform::SocketEventAnswer answer;
  std::optional<platform::ConnectQuery> game;
  std::uint64_t game_endpoint = 0;
  std::unique_lock guard(s_.mutex_);
  const auto found = std::find_if(s_.redirects_.begin(), s_.redirects_.end(),
                                  [&](const RedirectRecord& r) { return redirected_here(r, q); });
  if (found == s_.redirects_.end()) return {};
  answer.taken = true;
  answer.record = found->record;
  if (!found->read) {
    found->read = true;
    game = found->game;
    game_endpoint = found->game_endpoint;
  }
  guard.unlock();
  // The listener has the connection: the game's side of it is established, once.
  if (game) establish(*game, game_endpoint);
  return answer;
}

platform::SocketEventAnswer ProgramSockets::TcpEvents::open_tcp(const platform::SocketEvent& event,
                                                                filtering::ClassifyValues v) {
  const platform::ConnectQuery& q = event.socket;
  const std::uint32_t pid = q.pid;
  TcpEndpoint socket{pid, q, {}, {v.app_id, v.sids}};
  {
    std::lock_guard guard(s_.mutex_);
    v.endpoint_id = ++s_.next_endpoint_;
  }
  s_.engine_.add_endpoint({v.endpoint_id, 6, q.family, q.local, q.local_port, v.app_id, pid});
  if (event.event == wire::kEventBind) {
    v.layer = layer_of(q.family, filtering::Layer::resource_assignment_v4,
                       filtering::Layer::resource_assignment_v6);
  } else {
    v.layer = layer_of(q.family, filtering::Layer::auth_recv_accept_v4,
                       filtering::Layer::auth_recv_accept_v6);
    v.parent_endpoint = event.parent;
  }
  if (!s_.engine_.classify(v).permitted) {
    close_tcp(v.endpoint_id, socket);
    return {};
  }
  {
    std::lock_guard guard(s_.mutex_);
    s_.tcp_[v.endpoint_id] = socket;
    // The accepted socket of a redirected connection holds its record from now on.
    if (event.event == wire::kEventAccept) {
      for (auto& r : s_.redirects_) {
        if (r.accepted == 0 && redirected_here(r, q)) r.accepted = v.endpoint_id;
      }
    }
  }
  // An accepted connection is established as it is accepted.
  if (event.event == wire::kEventAccept) establish(q, v.endpoint_id);
  return {true, v.endpoint_id, {}};
}

platform::SocketEventAnswer ProgramSockets::TcpEvents::socket_event(
    const platform::SocketEvent& event) {
  const platform::ConnectQuery& q = event.socket;
  const std::uint32_t pid = q.pid;
  platform::SocketEventAnswer refused;
  if (q.protocol != 6 || (q.family != 4 && q.family != 6)) return refused;
  if (event.event == wire::kEventRedirectRecord) return read_redirect(q);

  // Every other event but a bind names an endpoint of the asker's own.
  const auto owned = [&](std::uint64_t endpoint) { return owned_endpoint(endpoint, pid); };
  filtering::ClassifyValues v = s_.values(q);
  switch (event.event) {
    case wire::kEventBind:
    case wire::kEventAccept:
      if (event.event == wire::kEventAccept && !owned(event.parent)) return refused;
      return open_tcp(event, v);
    case wire::kEventListen: {
      const auto socket = owned(event.endpoint);
      if (!socket) return refused;
      v = s_.values(socket->socket);
      v.endpoint_id = event.endpoint;
      v.layer =
          layer_of(q.family, filtering::Layer::auth_listen_v4, filtering::Layer::auth_listen_v6);
      if (!s_.engine_.classify(v).permitted) return refused;
      return {true, event.endpoint, {}};
    }
    case wire::kEventConnect: {
      // The service's own outbound socket, known by the endpoint its bind was given: the stack
      // authorizes its connect under that endpoint, which is how the callouts tie the relay leg
      // to the endpoint it redeemed. A redirect of it would not be followed: refused.
      const auto socket = owned(event.endpoint);
      if (!socket || socket->socket.family != q.family ||
          socket->socket.local_port != q.local_port) {
        return refused;
      }
      v.endpoint_id = event.endpoint;
      if (connect_verdict(s_.engine_, v, q.family).kind != platform::ConnectVerdict::Kind::permit) {
        return refused;
      }
      std::unique_lock guard(s_.mutex_);
      if (const auto found = s_.tcp_.find(event.endpoint); found != s_.tcp_.end()) {
        found->second.socket.remote = q.remote;
        found->second.socket.remote_port = q.remote_port;
        if (!wildcard(q.local)) found->second.socket.local = q.local;
      }
      guard.unlock();
      establish(q, event.endpoint);
      return {true, event.endpoint, {}};
    }
    case wire::kEventClose: {
      std::optional<TcpEndpoint> socket;
      {
        std::lock_guard guard(s_.mutex_);
        const auto found = s_.tcp_.find(event.endpoint);
        if (found == s_.tcp_.end() || found->second.pid != pid) return refused;
        socket = found->second;
        s_.tcp_.erase(found);
      }
      close_tcp(event.endpoint, *socket);
      return {true, event.endpoint, {}};
    }
    default:
      return refused;
  }
}

}  // namespace quorvan::driver
