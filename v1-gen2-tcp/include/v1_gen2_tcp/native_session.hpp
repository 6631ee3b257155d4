#pragma once

// The driver side of one relayed connection: the native endpoint lease, the session deadline it
// allows (only a committed renewal moves it later), the lease's identity word and a stopped
// mark; a session task that re-reads the lease about once a second on the blocking pool; and the
// stop that shuts both of the connection's sockets down. The parts own the session task: the stop
// ends it, and `native_session_ended` awaits its end. Include only in the transport's sources and
// tests.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <variant>

#include "base/blocking_spawner.hpp"
#include "base/channel.hpp"
#include "base/result.hpp"
#include "base/task_group.hpp"
#include "platform/network/socket_handles.hpp"
#include "v1_gen2_control/native_endpoint_lease.hpp"
#include "v1_gen2_tcp/endpoint_lifetime.hpp"

namespace quorvan::v1_gen2_tcp {

using base::BlockingSpawner;

// A driver lease renewal on the blocking pool is waited for at most this long, and never past
// the lease's own deadline.
inline constexpr std::chrono::seconds kNativePrepareBound{5};

struct NativeLeaseHolder {
  std::mutex mutex;
  v1_gen2_control::NativeEndpointLease lease;
};

struct SessionState {
  Instant session_deadline{};
  Instant native_deadline{};
  std::uint64_t identity = 0;
  bool stopped = false;
  bool renewal_in_progress = false;
};

struct SessionCell {
  std::mutex mutex;
  SessionState state;
};

// Every part shared, so that a native renewal carries its own references.
struct NativeSessionParts {
  std::shared_ptr<NativeLeaseHolder> lease;
  std::shared_ptr<SessionCell> cell;
  std::shared_ptr<platform::SocketDuplicate> accepted;
  std::shared_ptr<platform::SocketDuplicate> prepared;
  std::shared_ptr<base::StopFlag::Sender> stop;
  std::shared_ptr<base::Broadcast<std::uint64_t>::Sender> change;
  std::array<std::uint8_t, 448> record{};
  // The session task: the stop ends it; it holds these parts until then.
  std::shared_ptr<base::TaskGroup> task;
};

// The lease's identity word: its renewal sequence, so a reading taken before a renewal is told
// apart from one taken after it.
std::uint64_t native_identity(const v1_gen2_control::NativeEndpointLease& lease);

struct NativeSideOpened {
  NativeSessionParts parts;
  Instant lease_deadline{};
};

// `prepared` is the outbound socket the endpoint's relay connection will use.
base::Result<NativeSideOpened> open_native_session(boost::asio::any_io_executor executor,
                                                   BlockingSpawner blocking,
                                                   boost::asio::ip::tcp::socket& accepted,
                                                   boost::asio::ip::tcp::socket& prepared,
                                                   v1_gen2_control::NativeEndpointLease lease,
                                                   StopSignal caller_stop);

struct LeaseBusy {};
struct LeaseReading {
  Instant deadline{};
  std::uint64_t identity = 0;
};
// Never waits for the lease's lock: busy when another holds it.
base::Result<std::variant<LeaseBusy, LeaseReading>> read_native_lease_deadline(
    NativeLeaseHolder& lease);

base::Status cap_session_deadline(const NativeSessionParts& parts, Instant deadline);
void stop_native_session(const NativeSessionParts& parts);
// Until the session task has ended (at once after a stop); the caller runs on a strand.
boost::asio::awaitable<void> native_session_ended(const NativeSessionParts& parts);
// Closes the session's handles of both sockets, for every holder of the parts, so that the
// connections end with their owners' sockets; a stop after it shuts nothing down. Only once the
// session has ended.
void release_native_session(const NativeSessionParts& parts);
// What an owner does that gives the connection up before carrying it: stops the session, awaits
// its end and closes its handles. The caller runs on a strand.
boost::asio::awaitable<void> end_native_session(NativeSessionParts parts);
NativeSessionParts clone_native_session(const NativeSessionParts& parts);

// A renewal the driver granted that is not committed yet. Released while armed, it stops the
// session, which ends the connection.
class NativeRenewal {
 public:
  NativeRenewal(NativeSessionParts parts, std::array<std::uint8_t, 448> record, Instant granted)
      : parts_(std::move(parts)), record_(record), granted_(granted) {}
  NativeRenewal(NativeRenewal&& other) noexcept
      : parts_(std::move(other.parts_)),
        record_(other.record_),
        granted_(other.granted_),
        armed_(std::exchange(other.armed_, false)) {}
  NativeRenewal& operator=(NativeRenewal&&) = delete;
  NativeRenewal(const NativeRenewal&) = delete;
  ~NativeRenewal();

  const std::array<std::uint8_t, 448>& record() const { return record_; }
  Instant granted() const { return granted_; }
  bool armed() const { return armed_; }

 private:
  friend base::Result<Instant> commit_native_renewal(NativeRenewal& renewal, Instant requested);
  NativeSessionParts parts_;
  std::array<std::uint8_t, 448> record_;
  Instant granted_;
  bool armed_ = true;
};

base::Result<Instant> commit_native_renewal(NativeRenewal& renewal, Instant requested);

// The renewal work's two native steps around the driver's renewal: mark it in progress, then
// record what the driver granted.
base::Status begin_native_renewal(const NativeSessionParts& parts);
base::Result<NativeRenewal> grant_native_renewal(const NativeSessionParts& parts,
                                                 std::array<std::uint8_t, 448> record,
                                                 Instant granted, std::uint64_t identity);

}  // namespace quorvan::v1_gen2_tcp
