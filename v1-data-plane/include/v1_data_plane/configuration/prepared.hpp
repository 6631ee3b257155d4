#pragma once

// Relay connections prepared ahead of need: at most four TLS connections to relays, each for one
// key (TLS name, interface choice, ingress address), handed out only to a caller asking with an
// equal key and only while under three seconds old. Preparing never sends the relay hello; the
// taker does. Everything is best effort: a failed preparation leaves no trace.

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api_types/net_address.hpp"
#include "v1_data_plane/routing/netif.hpp"
#include "v1_data_plane/relays/relay_connection.hpp"
#include "v1_data_plane/route_sets/route_set_types.hpp"

namespace quorvan::v1_data_plane {

struct PreparedKey {
  std::string tls_name;
  InterfaceChoice choice;
  api_types::SocketAddress ingress;
};

bool same_prepared_key(const PreparedKey& a, const PreparedKey& b);

class PreparedConnections {
 public:
  using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

  // Preparations run on `executor`; `now` is the monotonic clock (tests give their own).
  PreparedConnections(boost::asio::any_io_executor executor, std::vector<api_types::Bytes> roots,
                      RelayConnectionLimits limits = {}, MonotonicClock now = {});
  ~PreparedConnections();
  PreparedConnections(const PreparedConnections&) = delete;
  PreparedConnections& operator=(const PreparedConnections&) = delete;

  // True when a preparation was started: none pending or ready for an equal key, fewer than four
  // entries. Never waits.
  bool prepare(const PreparedKey& key);
  // The ready connection for an equal key, removed from the pool; none when pending, absent or
  // three seconds old.
  std::unique_ptr<RelayConnection> take(const PreparedKey& key);
  // Aborts pending preparations and closes ready connections.
  void clear();

  // Connections made ready, handed out, and closed by the sweep for their age, since the pool
  // was made.
  IngressLinkCounters counters() const;

  std::size_t size() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quorvan::v1_data_plane
