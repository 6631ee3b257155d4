// A relay session through the test relay on loopback, against the same work without the relay:
// the stream pump (the game's 16 KiB writes to a destination) against a plain TLS 1.3 copy and a
// bare socket-to-TLS forwarder, one relay hop's added round-trip latency against plain loopback
// TCP and bare one-thread forwarders (a pair of them also with TLS between them), a datagram's
// added round trip against plain loopback UDP and a bare UDP forwarder, and datagrams carried per
// second. Each prints its ratio, and each latency bench the machine's load, since the floors move
// with it.
#include <benchmark/benchmark.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <pthread.h>
#include <time.h>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <linux/perf_event.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "testing/fixtures/test_relay.hpp"
#include "base/async_wait.hpp"
#include "base/runtime.hpp"
#include "bench_tls.hpp"
#include "v1_data_plane/relays/relay_session.hpp"
#include "v1_data_plane/relays/tcp_relay_pipe.hpp"

namespace {

namespace asio = boost::asio;
namespace dp = quorvan::v1_data_plane;
namespace at = quorvan::api_types;
using asio::ip::tcp;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kWrite = 16'384;
constexpr int kRuntimeThreads = 1;
// How long the datagram run waits with nothing coming back before it counts a datagram lost.
constexpr auto kDatagramSilence = std::chrono::seconds(5);

const asio::ip::address kLoopback = asio::ip::make_address("127.0.0.1");

// CPU seconds the calling thread has used so far.
double this_thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// CPU seconds another thread of the process has used so far; zero when its clock is unreadable.
double thread_cpu_seconds(pthread_t thread) {
  clockid_t cpu_clock{};
  timespec t{};
  if (::pthread_getcpuclockid(thread, &cpu_clock) != 0 || ::clock_gettime(cpu_clock, &t) != 0) {
    return 0;
  }
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// System calls one thread makes, counted by the kernel's tracepoints (a tracer would stop it at
// every call and change the pace it is measured at): all of them, the readiness waits, and the
// receives. While any such counter is open every system call of the process takes the kernel's
// slower traced path, so the counters are opened only for a transfer of their own, never for
// the timed ones. Counts nothing (all zero) where the tracepoints are not readable, as without
// the trace file system or the rights to it.
class ThreadSyscalls {
 public:
  struct Counts {
    std::uint64_t all = 0;
    std::uint64_t waits = 0;
    std::uint64_t receives = 0;
    // Of the waits, those that did not block (a look for ready work); and the offers of the core.
    std::uint64_t looks = 0;
    std::uint64_t yields = 0;
    Counts operator-(const Counts& before) const {
      return {all - before.all, waits - before.waits, receives - before.receives,
              looks - before.looks, yields - before.yields};
    }
    Counts operator+(const Counts& more) const {
      return {all + more.all, waits + more.waits, receives + more.receives, looks + more.looks,
              yields + more.yields};
    }
  };
  // `thread`: the kernel's id of the thread counted (0 for the calling one).
  explicit ThreadSyscalls(pid_t thread) {
    all_ = open_counter(thread, "raw_syscalls/sys_enter");
    for (const char* wait : {"syscalls/sys_enter_epoll_wait", "syscalls/sys_enter_epoll_pwait"}) {
      waits_.push_back(open_counter(thread, wait));
      looks_.push_back(open_counter(thread, wait, "timeout == 0"));
    }
    yields_ = open_counter(thread, "syscalls/sys_enter_sched_yield");
    for (const char* receive : {"syscalls/sys_enter_recvfrom", "syscalls/sys_enter_recvmsg",
                                "syscalls/sys_enter_read", "syscalls/sys_enter_readv"}) {
      receives_.push_back(open_counter(thread, receive));
    }
  }
  ThreadSyscalls(const ThreadSyscalls&) = delete;
  ThreadSyscalls& operator=(const ThreadSyscalls&) = delete;
  ~ThreadSyscalls() {
    for (const int fd : fds_) ::close(fd);
  }
  Counts now() const {
    Counts out;
    out.all = read_counter(all_);
    for (const int fd : waits_) out.waits += read_counter(fd);
    for (const int fd : receives_) out.receives += read_counter(fd);
    for (const int fd : looks_) out.looks += read_counter(fd);
    out.yields = read_counter(yields_);
    return out;
  }

 private:
  // `filter`: counts only the calls whose arguments pass it (the tracepoint's own filter).
  int open_counter(pid_t thread, const std::string& event, const char* filter = nullptr) {
    std::ifstream id_file("/sys/kernel/tracing/events/" + event + "/id");
    std::uint64_t id = 0;
    if (!(id_file >> id)) return -1;
    perf_event_attr attr{};
    attr.size = sizeof attr;
    attr.type = PERF_TYPE_TRACEPOINT;
    attr.config = id;
    const long fd = ::syscall(SYS_perf_event_open, &attr, thread, -1, -1, PERF_FLAG_FD_CLOEXEC);
    if (fd < 0) return -1;
    fds_.push_back(static_cast<int>(fd));
    if (filter != nullptr &&
        ::ioctl(static_cast<int>(fd), PERF_EVENT_IOC_SET_FILTER, filter) != 0) {
      return -1;  // an unfiltered count would pass for the filtered one
    }
    return static_cast<int>(fd);
  }
  static std::uint64_t read_counter(int fd) {
    std::uint64_t value = 0;
    if (fd < 0 || ::read(fd, &value, sizeof value) != static_cast<ssize_t>(sizeof value)) return 0;
    return value;
  }
  std::vector<int> fds_;
  int all_ = -1;
  std::vector<int> waits_;
  std::vector<int> receives_;
  std::vector<int> looks_;
  int yields_ = -1;
};

// Each thread of the rig is named, so that a profile of the bench tells the session's work from
// its neighbours'.
void name_this_thread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

// How a bare forwarder waits for its sockets: blocking in epoll_wait at once, or first asking
// without blocking for a moment after its last byte, by the runtime's rule for a forwarding
// thread (quorvan::base::kForwardingPolling), so a reply that comes back within it finds the
// thread awake, while an idle forwarder still blocks and costs nothing.
enum class Waiting { blocking, polling_first };

sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

sockaddr* as_sockaddr(sockaddr_in& address) { return reinterpret_cast<sockaddr*>(&address); }

// A socket of `type` bound to a free loopback port, with that port; -1 when the system refuses.
std::pair<int, std::uint16_t> bound_loopback_socket(int type) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return {-1, 0};
  sockaddr_in address = loopback_address(0);
  socklen_t length = sizeof address;
  if (::bind(fd, as_sockaddr(address), sizeof address) != 0 ||
      ::getsockname(fd, as_sockaddr(address), &length) != 0) {
    ::close(fd);
    return {-1, 0};
  }
  return {fd, ntohs(address.sin_port)};
}

void set_no_delay(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Blocks until all of `data` is written; false once the peer is gone.
bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// One thread's readiness loop over the sockets it watches, until stopped.
class ReadinessLoop {
 public:
  explicit ReadinessLoop(Waiting waiting)
      : waiting_(waiting),
        epoll_(::epoll_create1(EPOLL_CLOEXEC)),
        stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    watch(stop_);
  }
  ReadinessLoop(const ReadinessLoop&) = delete;
  ReadinessLoop& operator=(const ReadinessLoop&) = delete;
  ~ReadinessLoop() {
    ::close(stop_);
    ::close(epoll_);
  }

  void watch(int fd) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
  }
  void stop() {
    const std::uint64_t one = 1;
    if (::write(stop_, &one, sizeof one) < 0) std::abort();  // the loop would never end
  }

  template <class OnReadable>
  void run(OnReadable on_readable) {
    std::array<epoll_event, 16> events{};
    quorvan::base::PollingWaits waits(quorvan::base::kForwardingPolling);
    bool look = false;  // whether the next wait is a look that does not block
    for (;;) {
      const int n =
          ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), look ? 0 : -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return;
      if (n == 0) {
        look = waits.look_again();
        continue;
      }
      if (!look) waits.woke();
      for (int i = 0; i < n; ++i) {
        if (events[static_cast<std::size_t>(i)].data.fd == stop_) return;
        on_readable(events[static_cast<std::size_t>(i)].data.fd);
      }
      waits.found_work();
      look = waiting_ == Waiting::polling_first && waits.polling();
    }
  }

 private:
  Waiting waiting_;
  int epoll_;
  int stop_;
};

// Which of a bare forwarder's two connections carries TLS 1.3: neither, the one it opens (it
// seals what it reads into records and opens the answers, in the session's place), or the one it
// accepts (in the relay's place).
enum class TlsLeg : std::uint8_t { none, outgoing, incoming };

// A bare forwarder's TLS end on `fd`: the handshake runs on the blocking socket, which then reads
// without blocking. Null when the handshake fails.
SSL* tls_handshake(SSL_CTX* context, TlsLeg leg, int fd) {
  SSL* tls = SSL_new(context);
  if (tls == nullptr) return nullptr;
  const bool done = SSL_set_fd(tls, fd) == 1 &&
                    (leg == TlsLeg::outgoing ? SSL_connect(tls) : SSL_accept(tls)) == 1 &&
                    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) == 0;
  if (!done) {
    SSL_free(tls);
    return nullptr;
  }
  SSL_set_read_ahead(tls, 1);  // a record in one read, not its header and then its body
  return tls;
}

// A TCP forwarder with nothing but sockets (and the TLS library on its TLS leg): one thread
// carries each connection accepted on its loopback port to `to_port` and back, both directions, a
// read at a time.
class BareStreamForwarder {
 public:
  BareStreamForwarder(std::uint16_t to_port, Waiting waiting, TlsLeg leg = TlsLeg::none,
                      SSL_CTX* context = nullptr)
      : to_port_(to_port), leg_(leg), context_(context), loop_(waiting) {
    std::tie(listener_, port_) = bound_loopback_socket(SOCK_STREAM | SOCK_NONBLOCK);
    if (listener_ >= 0 && ::listen(listener_, 16) == 0) loop_.watch(listener_);
    thread_ = std::thread([this] {
      name_this_thread("bare-forwarder");
      loop_.run([this](int fd) { readable(fd); });
    });
  }
  BareStreamForwarder(const BareStreamForwarder&) = delete;
  BareStreamForwarder& operator=(const BareStreamForwarder&) = delete;
  ~BareStreamForwarder() {
    loop_.stop();
    thread_.join();
    for (const auto& [fd, peer] : peers_) ::close(fd);
    for (const auto& [fd, tls] : tls_) SSL_free(tls);
    if (listener_ >= 0) ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  // CPU seconds the forwarder's thread has used so far.
  double cpu_seconds() { return thread_cpu_seconds(thread_.native_handle()); }
  // The suite the TLS leg's last connection agreed on; empty before one.
  std::string cipher() const {
    const char* name = cipher_.load();
    return name != nullptr ? name : "";
  }

 private:
  SSL* tls_of(int fd) const {
    const auto found = tls_.find(fd);
    return found == tls_.end() ? nullptr : found->second;
  }
  // A write to the TLS leg seals one record; a record the socket cannot take at once ends the
  // connection, which one-byte round trips never meet.
  bool write_to(int fd, const char* data, std::size_t size) {
    if (SSL* tls = tls_of(fd)) {
      return SSL_write(tls, data, static_cast<int>(size)) == static_cast<int>(size);
    }
    return send_all(fd, data, size);
  }
  void readable(int fd) {
    if (fd == listener_) {
      accept_one();
      return;
    }
    const auto found = peers_.find(fd);
    if (found == peers_.end()) return;
    const int peer = found->second;
    bool ok = true;
    if (SSL* tls = tls_of(fd)) {
      // Every record the library already holds is carried before the loop waits again: the
      // socket no longer shows them.
      do {
        const int n = SSL_read(tls, buffer_.data(), static_cast<int>(buffer_.size()));
        if (n <= 0) {
          ok = SSL_get_error(tls, n) == SSL_ERROR_WANT_READ;
          break;
        }
        ok = write_to(peer, buffer_.data(), static_cast<std::size_t>(n));
      } while (ok && SSL_has_pending(tls) == 1);
    } else {
      const ssize_t n = ::recv(fd, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
      ok = n > 0 && write_to(peer, buffer_.data(), static_cast<std::size_t>(n));
    }
    if (!ok) {
      for (const int end : {fd, peer}) {
        peers_.erase(end);
        if (SSL* tls = tls_of(end)) SSL_free(tls);
        tls_.erase(end);
        ::close(end);
      }
    }
  }
  // The loop asks the TLS leg only when the socket is readable, and a record may be all it held.
  SSL* handshake(int fd) {
    SSL* tls = tls_handshake(context_, leg_, fd);
    if (tls != nullptr) cipher_.store(SSL_get_cipher_name(tls));
    return tls;
  }
  void accept_one() {
    const int in = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (in < 0) return;
    const int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = loopback_address(to_port_);
    SSL* tls = nullptr;
    const bool connected = out >= 0 && ::connect(out, as_sockaddr(to), sizeof to) == 0;
    const int tls_fd = leg_ == TlsLeg::outgoing ? out : in;
    if (connected && leg_ != TlsLeg::none) tls = handshake(tls_fd);
    if (!connected || (leg_ != TlsLeg::none && tls == nullptr)) {
      ::close(in);
      if (out >= 0) ::close(out);
      return;
    }
    if (tls != nullptr) tls_[tls_fd] = tls;
    set_no_delay(in);
    set_no_delay(out);
    peers_[in] = out;
    peers_[out] = in;
    loop_.watch(in);
    loop_.watch(out);
  }

  std::uint16_t to_port_;
  TlsLeg leg_;
  SSL_CTX* context_;
  std::atomic<const char*> cipher_{nullptr};
  std::unordered_map<int, SSL*> tls_;  // the TLS leg's socket's session, owned here
  ReadinessLoop loop_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::unordered_map<int, int> peers_;  // each socket's other side
  std::array<char, 4096> buffer_{};
  std::thread thread_;
};

// A UDP forwarder with nothing but sockets: one thread sends each datagram that reaches its
// loopback port to `to_port` from a socket of its own, and each answer back to whoever sent last.
// With a TLS leg, a pair of them carries each datagram as one TLS 1.3 record over TCP between
// them: the near one (`outgoing`, in the session's place) seals what the game sends and opens
// the answers, the far one (`incoming`, in the relay's place) opens and sends on to `to_port`.
// Every socket is drained until it would block on each wake, as the relay's readers drain theirs.
class BareDatagramForwarder {
 public:
  BareDatagramForwarder(std::uint16_t to_port, Waiting waiting, TlsLeg leg = TlsLeg::none,
                        SSL_CTX* context = nullptr)
      : loop_(waiting), leg_(leg), context_(context) {
    const bool tls_front = leg == TlsLeg::incoming;
    std::tie(front_, port_) =
        bound_loopback_socket((tls_front ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK);
    if (tls_front && front_ >= 0 && ::listen(front_, 4) != 0) {
      ::close(front_);
      front_ = -1;
    }
    if (front_ >= 0) loop_.watch(front_);
    // The far end of a pair accepts on its own thread, so the near one's handshake runs on its.
    thread_ = std::thread([this, to_port] {
      name_this_thread("bare-forwarder");
      const bool open = front_ >= 0 && open_back(to_port);
      loop_.run([this, open](int fd) {
        if (open) readable(fd);
      });
    });
  }
  BareDatagramForwarder(const BareDatagramForwarder&) = delete;
  BareDatagramForwarder& operator=(const BareDatagramForwarder&) = delete;
  ~BareDatagramForwarder() {
    loop_.stop();
    thread_.join();
    end_tls();
    if (front_ >= 0) ::close(front_);
    if (back_ >= 0) ::close(back_);
  }
  std::uint16_t port() const { return port_; }

 private:
  bool open_back(std::uint16_t to_port) {
    const bool tls_back = leg_ == TlsLeg::outgoing;
    back_ = ::socket(AF_INET, (tls_back ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    sockaddr_in to = loopback_address(to_port);
    if (back_ < 0 || ::connect(back_, as_sockaddr(to), sizeof to) != 0) return false;
    if (tls_back) {
      set_no_delay(back_);
      tls_ = start_tls(back_);
      if (tls_ == nullptr) return false;
      tls_fd_ = back_;
    } else if (::fcntl(back_, F_SETFL, ::fcntl(back_, F_GETFL) | O_NONBLOCK) != 0) {
      return false;
    }
    loop_.watch(back_);
    return true;
  }
  SSL* start_tls(int fd) { return tls_handshake(context_, leg_, fd); }
  void accept_one() {
    const int in = ::accept4(front_, nullptr, nullptr, SOCK_CLOEXEC);
    if (in < 0) return;
    set_no_delay(in);
    SSL* tls = tls_ == nullptr ? start_tls(in) : nullptr;
    if (tls == nullptr) {
      ::close(in);
      return;
    }
    tls_ = tls;
    tls_fd_ = in;
    loop_.watch(in);
  }
  // A gone peer leaves nothing to watch: its socket would read as ready for ever.
  void end_tls() {
    if (tls_ != nullptr) SSL_free(tls_);
    tls_ = nullptr;
    if (tls_fd_ >= 0) ::close(tls_fd_);
    if (tls_fd_ == back_) back_ = -1;
    tls_fd_ = -1;
  }
  void readable(int fd) {
    if (leg_ == TlsLeg::incoming && fd == front_) {
      accept_one();
      return;
    }
    if (fd == tls_fd_) {
      // Each record is one datagram.
      for (;;) {
        const int n = SSL_read(tls_, buffer_.data(), static_cast<int>(buffer_.size()));
        if (n <= 0) {
          if (SSL_get_error(tls_, n) != SSL_ERROR_WANT_READ) end_tls();
          return;
        }
        if (leg_ == TlsLeg::outgoing) {
          to_front(static_cast<std::size_t>(n));
        } else {
          to_back(static_cast<std::size_t>(n));
        }
      }
    }
    for (;;) {
      if (fd == front_) {
        socklen_t length = sizeof sender_;
        const ssize_t n = ::recvfrom(front_, buffer_.data(), buffer_.size(), 0,
                                     as_sockaddr(sender_), &length);
        if (n < 0) return;
        have_sender_ = true;
        to_back(static_cast<std::size_t>(n));
      } else {
        const ssize_t n = ::recv(back_, buffer_.data(), buffer_.size(), 0);
        if (n < 0) return;
        to_front(static_cast<std::size_t>(n));
      }
    }
  }
  // A record the socket cannot take at once is lost, as a datagram would be.
  void to_back(std::size_t n) {
    if (leg_ == TlsLeg::outgoing) {
      if (tls_ != nullptr) (void)SSL_write(tls_, buffer_.data(), static_cast<int>(n));
      return;
    }
    ::send(back_, buffer_.data(), n, 0);
  }
  void to_front(std::size_t n) {
    if (leg_ == TlsLeg::incoming) {
      if (tls_ != nullptr) (void)SSL_write(tls_, buffer_.data(), static_cast<int>(n));
      return;
    }
    if (have_sender_) {
      ::sendto(front_, buffer_.data(), n, 0, as_sockaddr(sender_), sizeof sender_);
    }
  }

  ReadinessLoop loop_;
  TlsLeg leg_;
  SSL_CTX* context_;
  int front_ = -1;  // the game's UDP side, or the near end's TCP listener on the far one
  int back_ = -1;   // toward `to_port`
  SSL* tls_ = nullptr;
  int tls_fd_ = -1;  // the TLS leg's socket
  std::uint16_t port_ = 0;
  sockaddr_in sender_{};
  bool have_sender_ = false;
  std::array<char, 2048> buffer_{};
  std::thread thread_;
};

// The one-minute load average, printed beside each latency: the floors move with it.
double load_one_minute() {
  double load = 0;
  return ::getloadavg(&load, 1) == 1 ? load : -1;
}

// One bulk transfer: its wall-clock seconds and the sending thread's CPU seconds within them.
struct Transfer {
  double seconds = 0;
  double cpu = 0;
  ThreadSyscalls::Counts syscalls;  // the same thread's system calls within them
  // The bare forwarder's seconds inside its receives from the game, waits for the game's bytes
  // included: while the forwarder is busy throughout (its `busy` near 1), its receives' share of
  // its CPU; on a loaded machine, more.
  double receive_seconds = 0;
  // Summed over transfers (the system calls apart).
  void add(const Transfer& other) {
    seconds += other.seconds;
    cpu += other.cpu;
    receive_seconds += other.receive_seconds;
  }
};

// A relay session with one path through the test relay on one runtime thread; the game's side of
// each flow is a loopback TCP connection the bench opens on that thread, and the pump's bulk
// writes and the round trips run on a thread of their own as the game's process would: the
// game's system calls are not the session's work (the endpoint bench keeps its game apart the
// same way). The
// destinations (sink, echoes) run on a thread of their own, as the far hosts they stand for
// would: their work is not charged to the session's thread, and the plain baselines reach the
// same echo the same way.
struct Rig {
  quorvan::testing::TestRelay relay;
  dp::TicketClock clock;
  asio::io_context io{kRuntimeThreads};
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  asio::strand<asio::io_context::executor_type> strand{io.get_executor()};  // the session's
  quorvan::base::TaskGroup loops;  // the session loop's owner
  asio::strand<asio::io_context::executor_type> driver{io.get_executor()};  // the game's side
  asio::io_context far{1};  // the destinations
  asio::executor_work_guard<asio::io_context::executor_type> far_guard{far.get_executor()};
  asio::io_context game_io{1};  // the pump's game writes
  asio::executor_work_guard<asio::io_context::executor_type> game_guard{game_io.get_executor()};
  tcp::acceptor sink{far, tcp::endpoint(kLoopback, 0)};
  tcp::acceptor echo{far, tcp::endpoint(kLoopback, 0)};
  tcp::acceptor games{io, tcp::endpoint(kLoopback, 0)};
  udp::socket udp_echo{far, udp::endpoint(kLoopback, 0)};
  // A bare TCP forwarder in the relay's place, on a thread of its own like the test relay, and
  // one on the session's thread in the session's place: the round trip through them crosses
  // loopback as often as the relay's and wakes the same threads, with no TLS, frames or session.
  // What the relay's round trip takes beyond it is the cost of the session and the test relay.
  asio::io_context hop{1};
  asio::executor_work_guard<asio::io_context::executor_type> hop_guard{hop.get_executor()};
  tcp::acceptor far_hop{hop, tcp::endpoint(kLoopback, 0)};
  tcp::acceptor near_hop{io, tcp::endpoint(kLoopback, 0)};
  // Bare one-thread forwarders to the same echo, each on a thread of its own: a pair stands in
  // the session's and the relay's places with nothing but sockets, and the far one alone is one
  // hop. Blocking at once, and polling briefly before blocking.
  BareStreamForwarder blocking_far{echo.local_endpoint().port(), Waiting::blocking};
  BareStreamForwarder blocking_near{blocking_far.port(), Waiting::blocking};
  BareStreamForwarder polling_far{echo.local_endpoint().port(), Waiting::polling_first};
  BareStreamForwarder polling_near{polling_far.port(), Waiting::polling_first};
  // The polling pair again with TLS 1.3 between them, as between the session and the relay: the
  // near one seals each read into a record and the far one opens it. What any hop over TLS pays
  // with nothing of the session, its frames or the relay's work.
  BenchTls tls;
  BareStreamForwarder tls_far{echo.local_endpoint().port(), Waiting::polling_first,
                              TlsLeg::incoming, tls.server.native_handle()};
  BareStreamForwarder tls_near{tls_far.port(), Waiting::polling_first, TlsLeg::outgoing,
                               tls.client.native_handle()};
  // The same TLS pair blocking at once, as the blocking pair: the fair floor of a hop whose relay
  // leg is TLS, for the paced trips, where the polling pair's near end stays awake through the
  // gap between its send and the answer and the blocking pair carries no records.
  BareStreamForwarder tls_blocking_far{echo.local_endpoint().port(), Waiting::blocking,
                                       TlsLeg::incoming, tls.server.native_handle()};
  BareStreamForwarder tls_blocking_near{tls_blocking_far.port(), Waiting::blocking,
                                        TlsLeg::outgoing, tls.client.native_handle()};
  BareDatagramForwarder udp_blocking{udp_echo.local_endpoint().port(), Waiting::blocking};
  BareDatagramForwarder udp_polling{udp_echo.local_endpoint().port(), Waiting::polling_first};
  // A pair of them with TLS 1.3 between them, blocking as the blocking one: the floor of any
  // datagram hop that goes through two carriers with a TLS leg between, with none of the
  // session, its frames or the relay's work.
  BareDatagramForwarder udp_tls_far{udp_echo.local_endpoint().port(), Waiting::blocking,
                                    TlsLeg::incoming, tls.server.native_handle()};
  BareDatagramForwarder udp_tls_near{udp_tls_far.port(), Waiting::blocking, TlsLeg::outgoing,
                                     tls.client.native_handle()};
  std::shared_ptr<quorvan::base::Waker> datagram_waker = std::make_shared<quorvan::base::Waker>();
  std::optional<dp::RelaySessionHandle> handle;
  std::optional<quorvan::base::BoundedQueue<dp::ReceivedDatagram>::Receiver> datagrams_in;
  std::atomic<std::uint64_t> sink_total{0};  // what the sink reads before it answers one byte
  std::uint64_t next_flow = 1;
  bool connected = false;
  // The runtime's pool: the session, each flow's game side and the destinations run in parallel.
  std::vector<std::thread> threads;
  // The session thread's kernel id, for counting its system calls.
  std::promise<pid_t> session_thread_id;
  pid_t session_thread = 0;
  std::thread far_thread;
  std::thread game_thread;
  std::thread hop_thread;

  Rig() {
    for (int i = 0; i < kRuntimeThreads; ++i) {
      threads.emplace_back([this, i] {
        name_this_thread("session");
        if (i == 0) session_thread_id.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
        quorvan::base::run_polling_first(io);
      });
    }
    session_thread = session_thread_id.get_future().get();
    asio::co_spawn(far, sink_loop(), asio::detached);
    asio::co_spawn(far, echo_loop(), asio::detached);
    asio::co_spawn(far, udp_echo_loop(), asio::detached);
    far_thread = std::thread([this] {
      name_this_thread("destinations");
      far.run();
    });
    game_thread = std::thread([this] {
      name_this_thread("game");
      game_io.run();
    });
    asio::co_spawn(hop, forward_loop(far_hop, echo.local_endpoint()), asio::detached);
    asio::co_spawn(io, forward_loop(near_hop, far_hop.local_endpoint()), asio::detached);
    hop_thread = std::thread([this] {
      name_this_thread("asio-hop");
      hop.run();
    });
    connected = on_strand(start());
  }
  ~Rig() {
    if (handle) on_strand(stop());
    handle.reset();
    datagrams_in.reset();
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
    far_guard.reset();
    far.stop();
    far_thread.join();
    game_guard.reset();
    game_io.stop();
    game_thread.join();
    hop_guard.reset();
    hop.stop();
    hop_thread.join();
  }

  // CPU seconds the session's runtime thread has used so far.
  double runtime_cpu_seconds() { return thread_cpu_seconds(threads.front().native_handle()); }

  // `T` need not be default-constructible (a future's value must be): the result is kept here.
  template <class T>
  T on_strand(asio::awaitable<T> task) {
    std::optional<T> out;
    auto body = [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); };
    asio::co_spawn(driver, body, asio::use_future).get();
    return std::move(*out);
  }

  asio::awaitable<bool> start() {
    std::vector<at::Bytes> roots;
    roots.push_back(relay.ca_der());
    auto offer = relay.offer(quorvan::testing::test_route_claims());
    auto connection =
        co_await dp::connect_relay_with_ticket(offer, dp::SystemRouting{}, clock, std::move(roots));
    if (!connection) co_return false;
    auto started = dp::start_relay_session(
        loops, strand, dp::RelaySessionConfig{}, dp::SessionApplication{},
        offer.ticket.claims.session_group, dp::relay_path_transport(std::move(*connection)),
        dp::describe_offer(offer), datagram_waker);
    if (!started) co_return false;
    handle = started->handle;
    datagrams_in.emplace(std::move(started->datagrams));
    co_return true;
  }
  asio::awaitable<bool> stop() {
    auto copy = *handle;
    co_return (co_await copy.shutdown()).ok();
  }

  // A game connection carried by a new flow to `destination`.
  asio::awaitable<std::optional<tcp::socket>> open_game(const tcp::acceptor& destination) {
    tcp::socket game(io);
    co_await game.async_connect(games.local_endpoint(), kTuple);
    auto accepted = co_await games.async_accept(kTuple);
    if (std::get<0>(accepted)) co_return std::nullopt;
    game.set_option(tcp::no_delay(true));
    tcp::socket side = std::move(std::get<1>(accepted));
    const auto to = address_of(destination.local_endpoint().port());
    auto copy = *handle;
    auto opened = co_await copy.open_flow(to, std::move(side), next_flow++);
    if (!opened) co_return std::nullopt;
    co_return std::optional<tcp::socket>(std::move(game));
  }

  asio::awaitable<void> sink_loop() {
    for (;;) {
      auto accepted = co_await sink.async_accept(kTuple);
      if (std::get<0>(accepted)) co_return;
      asio::co_spawn(far, drain(std::move(std::get<1>(accepted)), sink_total.load()),
                     asio::detached);
    }
  }
  static asio::awaitable<void> drain(tcp::socket socket, std::uint64_t total) {
    std::vector<char> buffer(65536);
    std::uint64_t got = 0;
    while (got < total) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kTuple);
      if (ec) co_return;
      got += n;
    }
    co_await asio::async_write(socket, asio::buffer("k", 1), kTuple);
    co_await socket.async_wait(tcp::socket::wait_error, kTuple);
  }
  asio::awaitable<void> echo_loop() {
    for (;;) {
      auto accepted = co_await echo.async_accept(kTuple);
      if (std::get<0>(accepted)) co_return;
      asio::co_spawn(far, echo_back(std::move(std::get<1>(accepted))), asio::detached);
    }
  }
  static asio::awaitable<void> echo_back(tcp::socket socket) {
    socket.set_option(tcp::no_delay(true));
    std::array<char, 4096> buffer{};
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kTuple);
      if (ec) co_return;
      auto [wec, w] = co_await asio::async_write(socket, asio::buffer(buffer.data(), n), kTuple);
      if (wec) co_return;
    }
  }
  // Answers every datagram already waiting on one wake, each sent at once while the socket has
  // room: the echo stands for far hosts, and its pace, not its turns of the runtime per
  // datagram, should bound the wall-clock rate.
  asio::awaitable<void> udp_echo_loop() {
    std::array<char, 2048> buffer{};
    boost::system::error_code ec;
    udp_echo.non_blocking(true, ec);
    if (ec) co_return;
    for (;;) {
      udp::endpoint from;
      auto [wait_ec] = co_await udp_echo.async_wait(udp::socket::wait_read, kTuple);
      if (wait_ec) co_return;
      for (;;) {
        const std::size_t n = udp_echo.receive_from(asio::buffer(buffer), from, 0, ec);
        if (ec == asio::error::would_block) break;
        if (ec) co_return;
        udp_echo.send_to(asio::buffer(buffer.data(), n), from, 0, ec);
        if (ec == asio::error::would_block) {
          co_await udp_echo.async_send_to(asio::buffer(buffer.data(), n), from, kTuple);
        }
      }
    }
  }

  // Each connection accepted on `from` is carried to `to` and back, a read at a time.
  static asio::awaitable<void> forward_loop(tcp::acceptor& from, tcp::endpoint to) {
    for (;;) {
      auto accepted = co_await from.async_accept(kTuple);
      if (std::get<0>(accepted)) co_return;
      auto in = std::make_shared<tcp::socket>(std::move(std::get<1>(accepted)));
      auto out = std::make_shared<tcp::socket>(from.get_executor());
      auto [ec] = co_await out->async_connect(to, kTuple);
      if (ec) continue;
      in->set_option(tcp::no_delay(true));
      out->set_option(tcp::no_delay(true));
      asio::co_spawn(from.get_executor(), forward(in, out), asio::detached);
      asio::co_spawn(from.get_executor(), forward(out, in), asio::detached);
    }
  }
  static asio::awaitable<void> forward(std::shared_ptr<tcp::socket> from,
                                       std::shared_ptr<tcp::socket> to) {
    std::array<char, 4096> buffer{};
    for (;;) {
      auto [ec, n] = co_await from->async_read_some(asio::buffer(buffer), kTuple);
      if (ec) break;
      auto [wec, w] = co_await asio::async_write(*to, asio::buffer(buffer.data(), n), kTuple);
      if (wec) break;
    }
    boost::system::error_code ignored;
    to->shutdown(tcp::socket::shutdown_send, ignored);
  }

  at::SocketAddress address_of(std::uint16_t port) const {
    return at::SocketAddress::ipv4({127, 0, 0, 1}, port);
  }

  // Writes `total` bytes as the game in 16 KiB writes, on the game's thread, and waits for the
  // sink's one-byte answer: the seconds taken and the session thread's CPU seconds in them (the
  // flow's opening before is in neither), and with `count_calls` its system calls.
  asio::awaitable<Transfer> pump(std::uint64_t total, bool count_calls = false) {
    sink_total = total;
    auto game = co_await open_game(sink);
    if (!game) co_return Transfer{};
    boost::system::error_code ec;
    const int native = game->release(ec);
    if (ec) co_return Transfer{};
    tcp::socket moved(game_io, tcp::v4(), native);
    co_return co_await asio::co_spawn(
        game_io, write_then_wait(std::move(moved), total, count_calls), asio::use_awaitable);
  }
  asio::awaitable<Transfer> write_then_wait(tcp::socket game, std::uint64_t total,
                                            bool count_calls) {
    const std::vector<char> chunk(kWrite, 0x42);
    std::optional<ThreadSyscalls> calls;
    if (count_calls) calls.emplace(session_thread);
    const auto calls_before = calls ? calls->now() : ThreadSyscalls::Counts{};
    const auto started = Clock::now();
    const double cpu_before = runtime_cpu_seconds();
    for (std::uint64_t sent = 0; sent < total; sent += kWrite) {
      co_await asio::async_write(game, asio::buffer(chunk), kTuple);
    }
    char done = 0;
    auto [ec, n] = co_await asio::async_read(game, asio::buffer(&done, 1), kTuple);
    if (ec) co_return Transfer{};
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const double cpu = runtime_cpu_seconds() - cpu_before;
    co_return Transfer{seconds, cpu, calls ? calls->now() - calls_before : ThreadSyscalls::Counts{}};
  }

  // A loopback TCP connection to `port`, opened on the runtime as the game's would be.
  asio::awaitable<std::optional<tcp::socket>> open_plain(std::uint16_t port) {
    tcp::socket socket(io);
    auto [ec] = co_await socket.async_connect(tcp::endpoint(kLoopback, port), kTuple);
    if (ec) co_return std::nullopt;
    socket.set_option(tcp::no_delay(true));
    co_return std::optional<tcp::socket>(std::move(socket));
  }

  // One path's round trips in microseconds, and the session thread's CPU seconds spent in them.
  // The trip that opens each block is kept apart: it wakes whatever threads of the path the other
  // paths' blocks left asleep (on a virtual machine whose idle cores halt, 60 to 180 µs more than
  // plain's), so it shows the machine's wake-up, not the hop's steady round trip.
  struct PathTrips {
    std::vector<double> trips;
    std::vector<double> first_trips;
    double session_cpu = 0;
    // The CPU seconds of the thread in the session's place on this path (its near forwarder's),
    // spent in its blocks; zero for a path given no clock.
    double near_cpu = 0;
    void add(const PathTrips& more) {
      trips.insert(trips.end(), more.trips.begin(), more.trips.end());
      first_trips.insert(first_trips.end(), more.first_trips.begin(), more.first_trips.end());
      session_cpu += more.session_cpu;
      near_cpu += more.near_cpu;
    }
  };
  // A clock of one thread's CPU seconds.
  using CpuClock = std::function<double()>;

  // Round trips of one byte over each connection, in blocks of `per_block` back to back after
  // the block's opening trip (kept apart), the paths taking turns block by block (which goes
  // first rotates), so that every path sees the same minutes of the machine's load. The game's
  // side runs on the game's thread, as the game's process would: the session's thread then
  // carries only the session, whose work after a delivery (acknowledgements, the game's write
  // reported) no longer holds up the game's read, and whose wake-ups by the game count. A path
  // whose connection fails comes back short.
  // `pace`: when each trip starts after the one before (a game's 60 Hz is 16 ms); zero, back to
  // back. `first_turn` shifts which path goes first. `near_clocks`: each path's clock of its near
  // thread (empty or missing for none).
  asio::awaitable<std::vector<PathTrips>> interleaved_trips(
      std::vector<tcp::socket> opened, int blocks, int per_block,
      std::chrono::microseconds pace = {}, std::size_t first_turn = 0,
      std::vector<CpuClock> near_clocks = {}) {
    std::vector<int> natives;
    for (auto& socket : opened) {
      boost::system::error_code ec;
      natives.push_back(socket.release(ec));
      if (ec) co_return std::vector<PathTrips>(opened.size());
    }
    co_return co_await asio::co_spawn(
        game_io,
        trips_in_turn(std::move(natives), blocks, per_block, pace, first_turn,
                      std::move(near_clocks)),
        asio::use_awaitable);
  }
  asio::awaitable<std::vector<PathTrips>> trips_in_turn(std::vector<int> natives, int blocks,
                                                        int per_block,
                                                        std::chrono::microseconds pace,
                                                        std::size_t first_turn,
                                                        std::vector<CpuClock> near_clocks) {
    std::vector<tcp::socket> sockets;
    for (const int native : natives) sockets.emplace_back(game_io, tcp::v4(), native);
    near_clocks.resize(sockets.size());
    std::vector<PathTrips> out(sockets.size());
    std::vector<bool> failed(sockets.size(), false);
    for (int block = 0; block < blocks; ++block) {
      for (std::size_t turn = 0; turn < sockets.size(); ++turn) {
        const std::size_t path =
            (turn + first_turn + static_cast<std::size_t>(block)) % sockets.size();
        if (failed[path]) continue;
        const auto& near_clock = near_clocks[path];
        const double near_before = near_clock ? near_clock() : 0;
        const double before = runtime_cpu_seconds();
        auto got = co_await trips(sockets[path], per_block + 1, pace);
        out[path].session_cpu += runtime_cpu_seconds() - before;
        if (near_clock) out[path].near_cpu += near_clock() - near_before;
        failed[path] = got.size() < static_cast<std::size_t>(per_block + 1);
        if (got.empty()) continue;
        out[path].first_trips.push_back(got.front());
        out[path].trips.insert(out[path].trips.end(), got.begin() + 1, got.end());
      }
    }
    co_return out;
  }
  static asio::awaitable<std::vector<double>> trips(tcp::socket& socket, int samples,
                                                    std::chrono::microseconds pace = {}) {
    std::vector<double> out;
    char byte = 7;
    asio::steady_timer next(socket.get_executor());
    for (int i = 0; i < samples; ++i) {
      if (i > 0 && pace.count() > 0) co_await next.async_wait(kTuple);
      const auto started = Clock::now();
      next.expires_at(started + pace);
      auto [wec, w] = co_await asio::async_write(socket, asio::buffer(&byte, 1), kTuple);
      if (wec) co_return out;
      auto [ec, n] = co_await asio::async_read(socket, asio::buffer(&byte, 1), kTuple);
      if (ec) co_return out;
      out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
    }
    co_return out;
  }

  // Round trips of one 64-byte datagram over a loopback UDP socket connected to `port`, on the
  // game's thread; short when one is lost (nothing would answer for it).
  std::vector<double> plain_datagram_trips(std::uint16_t port, int samples,
                                           std::chrono::microseconds pace = {}) {
    udp::socket socket(game_io, udp::endpoint(kLoopback, 0));
    socket.connect(udp::endpoint(kLoopback, port));
    auto body = [&]() -> asio::awaitable<std::vector<double>> {
      std::vector<double> out;
      std::array<char, 64> payload{};
      std::array<char, 2048> answer{};
      asio::steady_timer next(game_io);
      for (int i = 0; i < samples; ++i) {
        if (i > 0 && pace.count() > 0) co_await next.async_wait(kTuple);
        next.expires_after(pace);
        asio::steady_timer silence(game_io, kDatagramSilence);
        silence.async_wait([&socket](boost::system::error_code ec) {
          if (!ec) socket.cancel();
        });
        const auto started = Clock::now();
        auto [sec, sent] = co_await socket.async_send(asio::buffer(payload), kTuple);
        if (sec) co_return out;
        auto [ec, n] = co_await socket.async_receive(asio::buffer(answer), kTuple);
        silence.cancel();
        if (ec) co_return out;
        out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
      }
      co_return out;
    };
    return asio::co_spawn(game_io, body, asio::use_future).get();
  }

  // The same round trips as the session's own datagrams through the relay's exit to the UDP
  // echo, sent and awaited on the game's thread as the plain and forwarder trips are: a game's
  // datagram reaches the service's session from another thread (the capture's), so the session's
  // wake by it and the game side's wake by the answer are the relay path's own, as the
  // forwarder's wake by the game and the game's by the forwarder are the forwarder path's. Short
  // when one is lost.
  std::vector<double> relay_datagram_trips(std::uint64_t flow, int samples,
                                           std::chrono::microseconds pace = {}) {
    auto body = [&]() -> asio::awaitable<std::vector<double>> {
      std::vector<double> out;
      const at::Bytes payload(64, 0);
      const auto to = address_of(udp_echo.local_endpoint().port());
      auto& in = *datagrams_in;
      while (in.try_receive()) {
      }  // a late answer to an earlier run is not this one's
      asio::steady_timer next(game_io);
      for (int i = 0; i < samples; ++i) {
        if (i > 0 && pace.count() > 0) co_await next.async_wait(kTuple);
        const auto started = Clock::now();
        next.expires_at(started + pace);
        if (handle->send_relay_datagram(flow, 1, to, payload) != dp::DatagramSendResult::ok) {
          co_return out;
        }
        const auto silence_end = started + kDatagramSilence;
        while (!in.try_receive()) {
          if (in.ended() || Clock::now() >= silence_end) co_return out;
          co_await quorvan::base::wait_notified(datagram_waker, silence_end);
        }
        out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
      }
      co_return out;
    };
    return asio::co_spawn(game_io, body, asio::use_future).get();
  }

  // Datagrams to the UDP echo and back through the session, `depth` in flight; seconds taken.
  // UDP may drop one, and nothing would ever answer for it: a run that gets nothing back for
  // kDatagramSilence, or whose session ends, stops with why instead of waiting forever.
  asio::awaitable<quorvan::base::Result<double>> datagrams(int count, int depth) {
    const std::uint64_t flow = next_flow++;
    const at::Bytes payload(64, 0);
    const auto to = address_of(udp_echo.local_endpoint().port());
    const auto started = Clock::now();
    auto last_taken = started;
    int sent = 0;
    int received = 0;
    auto& in = *datagrams_in;
    // With what the session last showed, which tells a lost path from lost datagrams.
    const auto stopped = [&](std::string_view why) {
      const auto status = handle->snapshot_session_status();
      return quorvan::base::fail(std::string(why) + " with " + std::to_string(received) + " of " +
                                 std::to_string(count) + " datagrams back (session " +
                                 status.recovery_state + ", " +
                                 std::to_string(status.paths.size()) + " paths)");
    };
    while (received < count) {
      while (sent < count && sent - received < depth) {
        const auto result = handle->send_relay_datagram(flow, 1, to, payload);
        if (result == dp::DatagramSendResult::closed) co_return stopped("the relay session ended");
        if (result != dp::DatagramSendResult::ok) break;
        ++sent;
      }
      bool taken = false;
      while (in.try_receive()) {
        ++received;
        taken = true;
      }
      if (received >= count) break;
      // What came back opened room: it is filled before waiting, or a wait with nothing in
      // flight would only end at its time-out.
      if (taken) {
        last_taken = Clock::now();
        continue;
      }
      if (in.ended()) co_return stopped("the relay session ended");
      const auto silence_end = last_taken + kDatagramSilence;
      if (Clock::now() >= silence_end) {
        co_return stopped("nothing came back for " + std::to_string(kDatagramSilence.count()) +
                          " s");
      }
      co_await quorvan::base::wait_notified(datagram_waker, silence_end);
    }
    co_return std::chrono::duration<double>(Clock::now() - started).count();
  }
};

Rig& rig() {
  static Rig instance;
  return instance;
}

// A TLS 1.3 server that reads `total` bytes and answers one byte; the plain copy's far end, on a
// thread of its own like the rig's sink. The plain copy's sockets are read and written through
// the TLS stream's own buffers, which the heap places, not the bench: its rate follows their
// place (an allocation of 40 bytes made ahead of it moved its sender's CPU a MiB by a tenth), so
// the pump is judged against its rate in the same run, and against the bare forwarder, whose
// reads are on a line.
struct PlainTls {
  BenchTls contexts;
  asio::ssl::context& server = contexts.server;
  asio::ssl::context& client = contexts.client;
  asio::io_context io{kRuntimeThreads};
  asio::io_context far{1};
  tcp::acceptor acceptor{far, tcp::endpoint(kLoopback, 0)};

  // The receiving thread's CPU seconds from the handshake's end to the answer.
  double receiver_cpu = 0;

  asio::awaitable<void> serve(std::uint64_t total, double& receiver_cpu_out) {
    auto accepted = co_await acceptor.async_accept(kTuple);
    asio::ssl::stream<tcp::socket> stream(std::move(std::get<1>(accepted)), server);
    co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
    const double cpu_before = this_thread_cpu_seconds();  // `far` runs on one thread
    std::vector<char> buffer(65536);
    std::uint64_t got = 0;
    while (got < total) {
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), kTuple);
      if (ec) co_return;
      got += n;
    }
    co_await asio::async_write(stream, asio::buffer("k", 1), kTuple);
    receiver_cpu_out += this_thread_cpu_seconds() - cpu_before;
  }

  // The sending thread's CPU counts from the handshake's end, as the seconds do: with one
  // runtime thread the copy runs on the caller's thread throughout.
  asio::awaitable<Transfer> copy(std::uint64_t total) {
    asio::ssl::stream<tcp::socket> stream(io, client);
    co_await stream.next_layer().async_connect(acceptor.local_endpoint(), kTuple);
    stream.next_layer().set_option(tcp::no_delay(true));
    co_await stream.async_handshake(asio::ssl::stream_base::client, kTuple);
    copy_cipher = SSL_get_cipher_name(stream.native_handle());
    const std::vector<char> chunk(kWrite, 0x42);
    const auto started = Clock::now();
    const double cpu_before = this_thread_cpu_seconds();
    for (std::uint64_t sent = 0; sent < total; sent += kWrite) {
      co_await asio::async_write(stream, asio::buffer(chunk), kTuple);
    }
    char done = 0;
    co_await asio::async_read(stream, asio::buffer(&done, 1), kTuple);
    co_return Transfer{std::chrono::duration<double>(Clock::now() - started).count(),
                       this_thread_cpu_seconds() - cpu_before, ThreadSyscalls::Counts{}};
  }

  // The sending end on the same number of threads as the relay rig's runtime.
  Transfer run(std::uint64_t total) {
    asio::co_spawn(far, serve(total, receiver_cpu), asio::detached);
    auto result = asio::co_spawn(io, copy(total), asio::use_future);
    std::thread far_end([this] { far.run(); });
    std::vector<std::thread> helpers;
    for (int i = 1; i < kRuntimeThreads; ++i) helpers.emplace_back([this] { io.run(); });
    io.run();
    for (auto& t : helpers) t.join();
    far_end.join();
    io.restart();
    far.restart();
    return result.get();
  }

  // The cipher each way of sending negotiated, to show they match.
  std::string copy_cipher;
  std::string forwarder_cipher;
  // The bare forwarder's far end's CPU seconds, kept apart from the plain copy's.
  double forwarder_receiver_cpu = 0;

  // A bare socket-to-TLS forwarder in the session's place: one thread reads the game's loopback
  // TCP connection, up to a record's 16 KiB at a time, and writes each read as one TLS 1.3
  // record with the plain copy's own context to the same far end, then carries the one-byte
  // answer back. The game writes from the calling thread; the seconds count from its first write
  // to the answer, and the CPU is the forwarder thread's over its carrying (both after the
  // handshake). Nothing but the sockets, the TLS library and one thread: what the session adds
  // is the pump's time beyond this. With `count_calls`, the forwarder thread's system calls over
  // its carrying too. `read_size`: the most one receive from the game takes. Zero seconds when a
  // step fails.
  Transfer forward_bare(std::uint64_t total, bool count_calls = false,
                        std::size_t read_size = kWrite) {
    asio::co_spawn(far, serve(total, forwarder_receiver_cpu), asio::detached);
    std::thread far_end([this] { far.run(); });
    auto [listener, port] = bound_loopback_socket(SOCK_STREAM);
    // Listening before the game connects: a connection refused would leave the accept waiting.
    if (listener >= 0 && ::listen(listener, 1) != 0) {
      ::close(listener);
      listener = -1;
    }
    std::promise<bool> ready;
    auto handshaken = ready.get_future();
    double forwarder_cpu = 0;
    double receive_seconds = 0;
    ThreadSyscalls::Counts forwarder_calls;
    bool carried = false;
    std::thread forwarder([&, listener = listener] {
      name_this_thread("bare-forwarder");
      const int in = listener >= 0 ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
      const int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in to = loopback_address(acceptor.local_endpoint().port());
      SSL* tls = SSL_new(client.native_handle());
      const bool connected = in >= 0 && out >= 0 && tls != nullptr &&
                             ::connect(out, as_sockaddr(to), sizeof to) == 0 &&
                             SSL_set_fd(tls, out) == 1 && SSL_connect(tls) == 1;
      if (connected) forwarder_cipher = SSL_get_cipher_name(tls);
      ready.set_value(connected);
      if (connected) {
        set_no_delay(in);
        set_no_delay(out);
        std::optional<ThreadSyscalls> calls;
        if (count_calls) calls.emplace(0);
        const auto calls_before = calls ? calls->now() : ThreadSyscalls::Counts{};
        const double cpu_before = this_thread_cpu_seconds();
        // On a cache line, as the stream ring is: a buffer from the heap lies wherever the
        // process's other allocations leave it, and the kernel's copy out of a socket runs several
        // times slower 1 to 31 bytes past the source within a line, so a yardstick reading into
        // one would move with the build. On a line the game's 16 KiB writes copy at their best.
        const auto buffer = dp::line_aligned_bytes(read_size);
        std::uint64_t got = 0;
        bool ok = true;
        while (ok && got < total) {
          // The steady clock is read without a system call: counting adds none.
          const auto receiving = Clock::now();
          const ssize_t n = ::recv(in, buffer.get(), read_size, 0);
          receive_seconds += std::chrono::duration<double>(Clock::now() - receiving).count();
          // A record per write, as a read of a record's size makes: larger reads change only
          // the receiving.
          for (ssize_t done = 0; ok && done < n;) {
            const int part = static_cast<int>(std::min<ssize_t>(n - done, kWrite));
            ok = SSL_write(tls, buffer.get() + done, part) == part;
            done += part;
          }
          ok = ok && n > 0;
          if (ok) got += static_cast<std::uint64_t>(n);
        }
        char answer = 0;
        carried = ok && SSL_read(tls, &answer, 1) == 1 && send_all(in, &answer, 1);
        forwarder_cpu = this_thread_cpu_seconds() - cpu_before;
        if (calls) forwarder_calls = calls->now() - calls_before;
      } else {
        far.stop();  // the far end would wait for a connection forever
      }
      if (tls != nullptr) SSL_free(tls);
      if (out >= 0) ::close(out);
      if (in >= 0) ::close(in);
    });
    Transfer result;
    const int game = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = loopback_address(port);
    if (game >= 0 && ::connect(game, as_sockaddr(to), sizeof to) == 0) {
      set_no_delay(game);
      if (handshaken.get()) {
        const std::vector<char> chunk(kWrite, 0x42);
        const auto started = Clock::now();
        bool ok = true;
        for (std::uint64_t sent = 0; ok && sent < total; sent += kWrite) {
          ok = send_all(game, chunk.data(), chunk.size());
        }
        char done = 0;
        if (ok && ::recv(game, &done, 1, MSG_WAITALL) == 1) {
          result.seconds = std::chrono::duration<double>(Clock::now() - started).count();
        }
      }
    } else if (listener >= 0) {
      ::shutdown(listener, SHUT_RDWR);  // the forwarder's accept ends
    }
    forwarder.join();
    far_end.join();
    far.restart();
    if (game >= 0) ::close(game);
    if (listener >= 0) ::close(listener);
    if (!carried) return Transfer{};
    result.cpu = forwarder_cpu;
    result.syscalls = forwarder_calls;
    result.receive_seconds = receive_seconds;
    return result;
  }
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

double ratio_of(double over, double under) { return under > 0 ? over / under : 0; }

void BM_StreamPumpVsPlainTls(benchmark::State& state) {
  auto& r = rig();
  if (!r.connected) {
    state.SkipWithError("relay connection failed");
    return;
  }
  PlainTls plain;
  const std::uint64_t total = 8ull << 20;
  double relay_seconds = 0;
  double plain_seconds = 0;
  double relay_cpu = 0;
  double plain_cpu = 0;
  double bare_seconds = 0;
  double bare_cpu = 0;
  double bare_receive = 0;
  // The same forwarder reading the game as the pump does, eight records at a time.
  Transfer large;
  ThreadSyscalls::Counts relay_calls;
  ThreadSyscalls::Counts bare_calls;
  const double load_before = load_one_minute();
  for (auto _ : state) {
    const auto relayed = r.on_strand(r.pump(total));
    relay_seconds += relayed.seconds;
    relay_cpu += relayed.cpu;
    const auto copied = plain.run(total);
    plain_seconds += copied.seconds;
    plain_cpu += copied.cpu;
    const auto forwarded = plain.forward_bare(total);
    if (forwarded.seconds <= 0) {
      state.SkipWithError("the bare socket-to-TLS forwarder failed");
      return;
    }
    bare_seconds += forwarded.seconds;
    bare_cpu += forwarded.cpu;
    bare_receive += forwarded.receive_seconds;
    const auto large_reads = plain.forward_bare(total, false, dp::kStreamRingReadChunk);
    if (large_reads.seconds <= 0) {
      state.SkipWithError("the bare forwarder with the pump's reads failed");
      return;
    }
    large.add(large_reads);
  }
  // The system calls in transfers of their own after the timed ones: counting slows every call.
  const std::uint64_t counted_rounds = 2;
  for (std::uint64_t round = 0; round < counted_rounds; ++round) {
    relay_calls = relay_calls + r.on_strand(r.pump(total, true)).syscalls;
    bare_calls = bare_calls + plain.forward_bare(total, true).syscalls;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["relay_MiBps"] = n * 8 / relay_seconds;
  state.counters["plain_tls_MiBps"] = n * 8 / plain_seconds;
  state.counters["ratio"] = plain_seconds / relay_seconds;
  // CPU of the sending thread per MiB over the timed transfer: the session's thread against the
  // plain copy's. The plain copy's receiver for its other end.
  state.counters["relay_cpu_ms_per_MiB"] = relay_cpu * 1e3 / (n * 8);
  state.counters["plain_cpu_ms_per_MiB"] = plain_cpu * 1e3 / (n * 8);
  state.counters["plain_receiver_cpu_ms_per_MiB"] = plain.receiver_cpu * 1e3 / (n * 8);
  // The share of the transfer each thread was on a processor: near 1, that thread bounds the
  // rate; well below, it waits for another stage.
  state.counters["relay_session_busy"] = relay_cpu / relay_seconds;
  state.counters["plain_sender_busy"] = plain_cpu / plain_seconds;
  state.counters["plain_receiver_busy"] = plain.receiver_cpu / plain_seconds;
  // The bare socket-to-TLS forwarder, the pump's real floor: the same game writes, records,
  // library and cipher, with nothing of the session.
  state.counters["bare_forwarder_MiBps"] = n * 8 / bare_seconds;
  state.counters["ratio_to_bare_forwarder"] = bare_seconds / relay_seconds;
  state.counters["bare_forwarder_cpu_ms_per_MiB"] = bare_cpu * 1e3 / (n * 8);
  state.counters["bare_forwarder_busy"] = bare_cpu / bare_seconds;
  // The same comparison in CPU per MiB, which the machine's load moves far less than the rates:
  // above 1, the session spends less of its thread on a MiB than the bare forwarder does.
  state.counters["cpu_ratio_to_bare_forwarder"] = ratio_of(bare_cpu, relay_cpu);
  // The forwarder's seconds in its receives from the game (see Transfer::receive_seconds); and
  // the same forwarder reading as much at a time as the pump does, which tells what the pump's
  // read size alone costs or saves in the kernel, apart from everything else the session does.
  state.counters["bare_forwarder_receive_ms_per_MiB"] = bare_receive * 1e3 / (n * 8);
  state.counters["large_reads_forwarder_MiBps"] = n * 8 / large.seconds;
  state.counters["large_reads_forwarder_cpu_ms_per_MiB"] = large.cpu * 1e3 / (n * 8);
  state.counters["large_reads_forwarder_busy"] = large.cpu / large.seconds;
  state.counters["large_reads_forwarder_receive_ms_per_MiB"] =
      large.receive_seconds * 1e3 / (n * 8);
  state.counters["cpu_ratio_to_large_reads_forwarder"] = ratio_of(large.cpu, relay_cpu);
  state.counters["load_1min_before"] = load_before;
  state.counters["load_1min_after"] = load_one_minute();
  const std::string label =
      "plain copy " + plain.copy_cipher + ", bare forwarder " + plain.forwarder_cipher;
  // No forwarder moves a MiB without a system call: none counted means the kernel's tracepoints
  // could not be read, and zeros would pass for a pump within its goal.
  if (bare_calls.all == 0) {
    state.SetLabel(label + "; system calls not counted (/sys/kernel/tracing not readable)");
    return;
  }
  state.SetLabel(label);
  // System calls per MiB of the session's thread and the bare forwarder's over the counted
  // transfers: all, readiness waits, receives; and of the session's waits those that did not
  // block, with its offers of the core (what its polling costs while it waits for the game's
  // bytes or the relay's credit).
  const auto per_mib = [&](std::uint64_t calls) {
    return static_cast<double>(calls) / static_cast<double>(counted_rounds * 8);
  };
  state.counters["relay_syscalls_per_MiB"] = per_mib(relay_calls.all);
  state.counters["relay_waits_per_MiB"] = per_mib(relay_calls.waits);
  state.counters["relay_receives_per_MiB"] = per_mib(relay_calls.receives);
  state.counters["relay_looks_per_MiB"] = per_mib(relay_calls.looks);
  state.counters["relay_yields_per_MiB"] = per_mib(relay_calls.yields);
  state.counters["bare_forwarder_syscalls_per_MiB"] = per_mib(bare_calls.all);
  state.counters["bare_forwarder_waits_per_MiB"] = per_mib(bare_calls.waits);
  state.counters["bare_forwarder_receives_per_MiB"] = per_mib(bare_calls.receives);
  state.counters["bare_forwarder_looks_per_MiB"] = per_mib(bare_calls.looks);
  state.counters["syscall_ratio_to_bare_forwarder"] = ratio_of(static_cast<double>(relay_calls.all),
                                                               static_cast<double>(bare_calls.all));
}
BENCHMARK(BM_StreamPumpVsPlainTls)->Unit(benchmark::kMillisecond)->UseRealTime();

// A loopback connection to each of `ports`, then the game's carried by a new flow through the
// relay to the echo, last; null when one could not be opened.
asio::awaitable<std::optional<std::vector<tcp::socket>>> open_paths(
    Rig& r, const std::vector<std::uint16_t>& ports) {
  std::vector<tcp::socket> sockets;
  for (const std::uint16_t port : ports) {
    auto socket = co_await r.open_plain(port);
    if (!socket) co_return std::nullopt;
    sockets.push_back(std::move(*socket));
  }
  auto game = co_await r.open_game(r.echo);
  if (!game) co_return std::nullopt;
  sockets.push_back(std::move(*game));
  co_return std::optional<std::vector<tcp::socket>>(std::move(sockets));
}

// Each path's round trip against the plain one: median and p99 over all the run's samples.
struct Added {
  double median_us = 0;
  double p99_us = 0;
};
Added added_over(const std::vector<double>& path, const std::vector<double>& plain) {
  return {percentile(path, 0.5) - percentile(plain, 0.5),
          percentile(path, 0.99) - percentile(plain, 0.99)};
}
void count_added(benchmark::State& state, const std::string& name, Added added) {
  state.counters[name + "_added_median_us"] = added.median_us;
  state.counters[name + "_added_p99_us"] = added.p99_us;
}

void BM_RelayHopAddedLatency(benchmark::State& state) {
  auto& r = rig();
  if (!r.connected) {
    state.SkipWithError("relay connection failed");
    return;
  }
  constexpr int kBlocks = 10;
  constexpr int kPerBlock = 50;
  // The paths of one run, in the order their connections are opened.
  enum Path : std::size_t {
    plain,
    one_blocking,
    two_blocking,
    one_polling,
    two_polling,
    tls_polling,
    tls_blocking,
    asio_pair,
    relay,
    path_count
  };
  std::vector<Rig::PathTrips> all(path_count);
  const double load_before = load_one_minute();
  for (auto _ : state) {
    auto opened = r.on_strand(open_paths(
        r, {r.echo.local_endpoint().port(), r.blocking_far.port(), r.blocking_near.port(),
            r.polling_far.port(), r.polling_near.port(), r.tls_near.port(),
            r.tls_blocking_near.port(), r.near_hop.local_endpoint().port()}));
    if (!opened) {
      state.SkipWithError("a path's connection could not be opened");
      return;
    }
    auto run = r.on_strand(r.interleaved_trips(std::move(*opened), kBlocks, kPerBlock));
    for (std::size_t path = 0; path < path_count; ++path) {
      if (run[path].trips.size() < static_cast<std::size_t>(kBlocks * kPerBlock)) {
        state.SkipWithError("a path's connection failed during its round trips");
        return;
      }
      all[path].add(run[path]);
    }
  }
  const auto& base = all[plain].trips;
  state.counters["plain_median_us"] = percentile(base, 0.5);
  state.counters["plain_p99_us"] = percentile(base, 0.99);
  const Added relay_added = added_over(all[relay].trips, base);
  state.counters["added_median_us"] = relay_added.median_us;
  state.counters["added_p99_us"] = relay_added.p99_us;
  state.counters["ratio"] = percentile(all[relay].trips, 0.5) / percentile(base, 0.5);
  // Each block's opening trip, which wakes the path's sleeping threads, against the plain path's.
  const auto first_trip_added = [&all](Path path) {
    return percentile(all[path].first_trips, 0.5) - percentile(all[plain].first_trips, 0.5);
  };
  state.counters["first_trip_added_median_us"] = first_trip_added(relay);
  // The bare one-thread forwarders, one hop and a pair, each way of waiting.
  count_added(state, "one_blocking", added_over(all[one_blocking].trips, base));
  const Added blocking_pair = added_over(all[two_blocking].trips, base);
  count_added(state, "two_blocking", blocking_pair);
  count_added(state, "one_polling", added_over(all[one_polling].trips, base));
  const Added polling_pair = added_over(all[two_polling].trips, base);
  count_added(state, "two_polling", polling_pair);
  state.counters["two_polling_first_trip_added_median_us"] = first_trip_added(two_polling);
  // The relay path's added latency against the bare pair's (the goal is against the polling one).
  state.counters["relay_to_polling_pair"] = ratio_of(relay_added.median_us, polling_pair.median_us);
  state.counters["relay_to_blocking_pair"] =
      ratio_of(relay_added.median_us, blocking_pair.median_us);
  // The same pair with TLS between them: what TLS alone adds to the polling pair, and the relay
  // path against that.
  const Added tls_pair = added_over(all[tls_polling].trips, base);
  count_added(state, "tls_polling", tls_pair);
  state.counters["tls_polling_first_trip_added_median_us"] = first_trip_added(tls_polling);
  state.counters["tls_pair_to_polling_pair"] = ratio_of(tls_pair.median_us, polling_pair.median_us);
  state.counters["relay_to_tls_pair"] = ratio_of(relay_added.median_us, tls_pair.median_us);
  // The blocking pair with TLS between them: the floor for a hop with a TLS leg that sleeps
  // between trips, and what TLS alone adds to the blocking pair.
  const Added tls_blocking_pair = added_over(all[tls_blocking].trips, base);
  count_added(state, "tls_blocking", tls_blocking_pair);
  state.counters["relay_to_tls_blocking_pair"] =
      ratio_of(relay_added.median_us, tls_blocking_pair.median_us);
  state.counters["tls_blocking_pair_to_blocking_pair"] =
      ratio_of(tls_blocking_pair.median_us, blocking_pair.median_us);
  state.SetLabel("TLS pair " + r.tls_near.cipher());
  // The two Asio forwarders, the runtime's own floor, and what the relay's takes beyond it.
  const Added asio_floor = added_over(all[asio_pair].trips, base);
  state.counters["floor_added_median_us"] = asio_floor.median_us;
  state.counters["floor_added_p99_us"] = asio_floor.p99_us;
  state.counters["over_floor_median_us"] =
      percentile(all[relay].trips, 0.5) - percentile(all[asio_pair].trips, 0.5);
  // What the session's thread spends per round trip (the plain round trip spends nothing
  // there): the rest of the added latency is the test relay's thread and the wake-ups between
  // threads.
  const auto per_trip_us = [&all](Path path) {
    const auto trips = all[path].trips.size() + all[path].first_trips.size();
    return all[path].session_cpu / static_cast<double>(trips) * 1e6;
  };
  state.counters["added_session_cpu_us"] = per_trip_us(relay) - per_trip_us(plain);
  // The same for the Asio forwarder on that thread: what the floor's loopback crossings cost it.
  state.counters["floor_added_session_cpu_us"] = per_trip_us(asio_pair) - per_trip_us(plain);
  state.counters["load_1min_before"] = load_before;
  state.counters["load_1min_after"] = load_one_minute();
}
BENCHMARK(BM_RelayHopAddedLatency)->Unit(benchmark::kMillisecond)->UseRealTime();

// A datagram and its reply through the relay's exit, against plain loopback UDP and a bare UDP
// forwarder each way of waiting, in blocks that take turns; the rate per core is the next
// bench's, in the same run.
void BM_RelayDatagramAddedLatency(benchmark::State& state) {
  auto& r = rig();
  if (!r.connected) {
    state.SkipWithError("relay connection failed");
    return;
  }
  constexpr int kBlocks = 10;
  constexpr int kPerBlock = 50;
  enum Path : std::size_t { plain, blocking_forwarder, polling_forwarder, relay, path_count };
  std::vector<std::vector<double>> all(path_count);
  const double load_before = load_one_minute();
  for (auto _ : state) {
    const std::uint64_t flow = r.next_flow++;
    for (int block = 0; block < kBlocks; ++block) {
      for (std::size_t turn = 0; turn < path_count; ++turn) {
        const std::size_t path = (turn + static_cast<std::size_t>(block)) % path_count;
        std::vector<double> got;
        switch (path) {
          case plain:
            got = r.plain_datagram_trips(r.udp_echo.local_endpoint().port(), kPerBlock);
            break;
          case blocking_forwarder:
            got = r.plain_datagram_trips(r.udp_blocking.port(), kPerBlock);
            break;
          case polling_forwarder:
            got = r.plain_datagram_trips(r.udp_polling.port(), kPerBlock);
            break;
          default:
            got = r.relay_datagram_trips(flow, kPerBlock);
            break;
        }
        if (got.size() < static_cast<std::size_t>(kPerBlock)) {
          state.SkipWithError("a datagram got no answer");
          return;
        }
        all[path].insert(all[path].end(), got.begin(), got.end());
      }
    }
  }
  state.counters["plain_udp_median_us"] = percentile(all[plain], 0.5);
  state.counters["plain_udp_p99_us"] = percentile(all[plain], 0.99);
  const Added relay_added = added_over(all[relay], all[plain]);
  count_added(state, "relay", relay_added);
  count_added(state, "blocking_forwarder", added_over(all[blocking_forwarder], all[plain]));
  const Added polling = added_over(all[polling_forwarder], all[plain]);
  count_added(state, "polling_forwarder", polling);
  state.counters["relay_to_polling_forwarder"] = ratio_of(relay_added.median_us, polling.median_us);
  state.counters["load_1min_before"] = load_before;
  state.counters["load_1min_after"] = load_one_minute();
}
BENCHMARK(BM_RelayDatagramAddedLatency)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RelayDatagramsPerSecond(benchmark::State& state) {
  auto& r = rig();
  if (!r.connected) {
    state.SkipWithError("relay connection failed");
    return;
  }
  constexpr int kCount = 5'000;
  constexpr double kGoalPerCoreSecond = 150'000.0;
  double seconds = 0;
  double cpu = 0;
  for (auto _ : state) {
    const double before = r.runtime_cpu_seconds();
    auto run = r.on_strand(r.datagrams(kCount, 64));
    if (!run) {
      state.SkipWithError(run.error().message.c_str());
      break;
    }
    seconds += run.value();
    cpu += r.runtime_cpu_seconds() - before;
  }
  if (state.error_occurred()) return;
  const double carried = static_cast<double>(state.iterations()) * kCount;
  // Per CPU-second of the session's thread (the bench's sending loop included): what one core
  // of the service carries while the test relay, not the service, sets the pace. The goal is per
  // core, so the ratio is this rate's.
  const double per_core = cpu > 0 ? carried / cpu : 0;
  state.counters["datagrams_per_core_s"] = per_core;
  state.counters["ratio"] = per_core / kGoalPerCoreSecond;
  // The wall-clock rate, which the test relay's pace bounds.
  const double wall_clock = carried / seconds;
  state.counters["datagrams_per_wall_clock_s"] = wall_clock;
  state.counters["wall_clock_ratio"] = wall_clock / kGoalPerCoreSecond;
}
BENCHMARK(BM_RelayDatagramsPerSecond)->Unit(benchmark::kMillisecond)->UseRealTime();

// Trips each path makes per round in the paced benches: a few by default, so that the suite's
// short run stays a few seconds; QUORVAN_PACED_TRIPS asks for more.
int paced_trips() {
  const char* asked = std::getenv("QUORVAN_PACED_TRIPS");
  const int n = asked != nullptr ? std::atoi(asked) : 0;
  return n > 0 ? n : 3;
}
// Rounds in the paced benches: each is one interleaved pair of every path with the plain one.
constexpr int kPacedRounds = 5;

// Busy threads on the CPUs the bench may use, one each (at most four), as a build or a game's
// launcher loads a player's machine; they run at the bench's own priority. At idle priority they
// take no time from any other thread and only keep those CPUs from halting.
class CompetingLoad {
 public:
  enum class Priority { own, idle };
  explicit CompetingLoad(Priority priority = Priority::own) : priority_(priority) {}
  void start() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    stop_ = false;
    for (int cpu = 0; cpu < CPU_SETSIZE && threads_.size() < 4; ++cpu) {
      if (!CPU_ISSET(cpu, &allowed)) continue;
      threads_.emplace_back([this, cpu] {
        name_this_thread("load");
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one);
        if (priority_ == Priority::idle) {
          const sched_param none{};
          if (::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &none) != 0) {
            failed_ = true;  // it would compete for the CPU, not only keep it awake
            return;
          }
        }
        std::uint64_t x = 1;
        while (!stop_.load(std::memory_order_relaxed)) {
          for (int i = 0; i < 10'000; ++i) x = x * 6364136223846793005ULL + 1442695040888963407ULL;
          benchmark::DoNotOptimize(x);
        }
      });
    }
  }
  void stop() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  ~CompetingLoad() { stop(); }
  bool failed() const { return failed_; }

 private:
  Priority priority_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
  std::vector<std::thread> threads_;
};

// QUORVAN_AWAKE_CORES=1 has the paced bench keep its CPUs from halting through the whole run: on
// a virtual machine a wake that lands on a halted CPU costs tens of µs, so what is left of each
// path's added time is its own work. A diagnostic; the goal's figures are taken without it.
bool cores_kept_awake() {
  const char* asked = std::getenv("QUORVAN_AWAKE_CORES");
  return asked != nullptr && std::string(asked) == "1";
}

// min, median and max over the rounds of one path's added figure.
void count_spread(benchmark::State& state, const std::string& name, std::vector<double> rounds) {
  if (rounds.empty()) return;
  std::sort(rounds.begin(), rounds.end());
  state.counters[name + "_min"] = rounds.front();
  state.counters[name + "_median"] = percentile(rounds, 0.5);
  state.counters[name + "_max"] = rounds.back();
}

// Each round's figures of the paced paths, per path: its added median against that round's plain
// one, the session thread's CPU per trip beyond plain's, and its near thread's CPU per trip.
struct PacedFigures {
  explicit PacedFigures(std::size_t paths)
      : added(paths), session_cpu_us(paths), near_cpu_us(paths) {}
  // Adds one round with `trips` kept trips a path; false when a path came back short.
  bool add(const std::vector<Rig::PathTrips>& run, int trips) {
    for (const auto& path : run) {
      if (path.trips.size() < static_cast<std::size_t>(trips)) return false;
    }
    const double plain_median = percentile(run.front().trips, 0.5);
    const double plain_cpu = run.front().session_cpu / (trips + 1);
    for (std::size_t path = 0; path < run.size(); ++path) {
      added[path].push_back(percentile(run[path].trips, 0.5) - plain_median);
      session_cpu_us[path].push_back((run[path].session_cpu / (trips + 1) - plain_cpu) * 1e6);
      near_cpu_us[path].push_back(run[path].near_cpu / (trips + 1) * 1e6);
    }
    return true;
  }
  std::vector<std::vector<double>> added;
  std::vector<std::vector<double>> session_cpu_us;
  std::vector<std::vector<double>> near_cpu_us;
};

// A thread's CPU a trip back to back (`name`_b2b_cpu_per_trip_us, the rounds' median), and its
// paced figure's ratio to it.
double count_paced_to_b2b(benchmark::State& state, const std::string& name,
                          const std::vector<double>& paced, const std::vector<double>& b2b) {
  state.counters[name + "_b2b_cpu_per_trip_us"] = percentile(b2b, 0.5);
  return ratio_of(percentile(paced, 0.5), percentile(b2b, 0.5));
}

// One paced round: a connection to each of `ports` and the game's through the relay to the echo,
// last, each path's block in turn; null when a connection could not be opened.
std::optional<std::vector<Rig::PathTrips>> paced_round(Rig& r,
                                                       const std::vector<std::uint16_t>& ports,
                                                       int trips, std::chrono::microseconds pace,
                                                       int round, std::vector<Rig::CpuClock> clocks,
                                                       CompetingLoad* load) {
  auto opened = r.on_strand(open_paths(r, ports));
  if (!opened) return std::nullopt;
  if (load != nullptr) load->start();
  auto run = r.on_strand(r.interleaved_trips(std::move(*opened), 1, trips, pace,
                                             static_cast<std::size_t>(round), std::move(clocks)));
  if (load != nullptr) load->stop();
  return run;
}

// The relay hop at a game's pace: one trip every `pace_ms` (0: back to back), each round a turn
// of every path with the plain one, the added median of each round against that round's plain.
// With load 1 every round runs twice, quiet and with busy threads on the same CPUs, so the ratio
// under load is in the same run. The near forwarders of the two blocking pairs and of the TLS
// polling pair have their CPU per trip counted as the session's is; paced, the quiet rounds are
// run again back to back after them, so that what a trip costs a thread that sleeps between
// trips, against one that does not, is in the same run for the session and for threads that only
// forward.
void BM_RelayHopPaced(benchmark::State& state) {
  auto& r = rig();
  if (!r.connected) {
    state.SkipWithError("relay connection failed");
    return;
  }
  const auto pace = std::chrono::microseconds(state.range(0) * 1000);
  const bool with_load = state.range(1) != 0;
  const int trips = paced_trips();
  enum Path : std::size_t {
    plain,
    two_blocking,
    two_polling,
    tls_polling,
    tls_blocking,
    relay,
    path_count
  };
  const std::array<const char*, path_count> names{"plain",       "two_blocking", "two_polling",
                                                  "tls_polling", "tls_blocking", "relay"};
  const std::vector<std::uint16_t> ports{r.echo.local_endpoint().port(), r.blocking_near.port(),
                                         r.polling_near.port(), r.tls_near.port(),
                                         r.tls_blocking_near.port()};
  std::vector<Rig::CpuClock> clocks(path_count);
  clocks[two_blocking] = [&r] { return r.blocking_near.cpu_seconds(); };
  clocks[tls_polling] = [&r] { return r.tls_near.cpu_seconds(); };
  clocks[tls_blocking] = [&r] { return r.tls_blocking_near.cpu_seconds(); };
  // [loaded], and the quiet rounds again back to back.
  std::array<PacedFigures, 2> figures{PacedFigures(path_count), PacedFigures(path_count)};
  PacedFigures back_to_back(path_count);
  CompetingLoad load;
  CompetingLoad awake(CompetingLoad::Priority::idle);
  const bool keep_awake = cores_kept_awake();
  if (keep_awake) awake.start();
  const double load_before = load_one_minute();
  // Paced, the back-to-back rounds come after all the paced ones: between them they would change
  // how the paced rounds find the machine (the polling pairs' trips came out shorter).
  const int b2b_rounds = pace.count() > 0 ? kPacedRounds : 0;
  for (auto _ : state) {
    for (int round = 0; round < kPacedRounds + b2b_rounds; ++round) {
      const bool b2b = round >= kPacedRounds;
      for (int loaded = 0; loaded <= (with_load && !b2b ? 1 : 0); ++loaded) {
        auto run = paced_round(r, ports, trips, b2b ? std::chrono::microseconds{} : pace, round,
                               clocks, loaded != 0 ? &load : nullptr);
        if (!run) {
          state.SkipWithError("a path's connection could not be opened");
          return;
        }
        if (!(b2b ? back_to_back : figures[loaded]).add(*run, trips)) {
          state.SkipWithError("a path's connection failed during its round trips");
          return;
        }
      }
    }
  }
  const auto& quiet = figures[0];
  for (std::size_t path = 1; path < path_count; ++path) {
    count_spread(state, std::string(names[path]) + "_added_us", quiet.added[path]);
  }
  count_spread(state, "relay_session_cpu_per_trip_us", quiet.session_cpu_us[relay]);
  count_spread(state, "blocking_near_cpu_per_trip_us", quiet.near_cpu_us[two_blocking]);
  count_spread(state, "tls_polling_near_cpu_per_trip_us", quiet.near_cpu_us[tls_polling]);
  count_spread(state, "tls_blocking_near_cpu_per_trip_us", quiet.near_cpu_us[tls_blocking]);
  const auto median_of = [](const std::vector<double>& v) { return percentile(v, 0.5); };
  const auto to = [&](std::size_t over, std::size_t under) {
    return ratio_of(median_of(quiet.added[over]), median_of(quiet.added[under]));
  };
  state.counters["relay_to_blocking_pair"] = to(relay, two_blocking);
  state.counters["relay_to_tls_pair"] = to(relay, tls_polling);
  // The fair floor of a hop whose relay leg is TLS, and what TLS alone adds to the blocking pair.
  state.counters["relay_to_tls_blocking_pair"] = to(relay, tls_blocking);
  state.counters["tls_blocking_pair_to_blocking_pair"] = to(tls_blocking, two_blocking);
  if (!back_to_back.added.front().empty()) {
    state.counters["relay_session_cpu_paced_to_b2b"] = count_paced_to_b2b(
        state, "relay_session", quiet.session_cpu_us[relay], back_to_back.session_cpu_us[relay]);
    // The polling pair's near end polls through back-to-back gaps by the runtime's rule, as the
    // session does, and blocks between paced trips; the blocking ends never poll.
    for (const auto& [path, name] : {std::pair{two_blocking, "blocking"},
                                     std::pair{tls_polling, "tls_polling"},
                                     std::pair{tls_blocking, "tls_blocking"}}) {
      state.counters[std::string(name) + "_cpu_paced_to_b2b"] =
          count_paced_to_b2b(state, std::string(name) + "_near", quiet.near_cpu_us[path],
                             back_to_back.near_cpu_us[path]);
    }
  }
  if (with_load) {
    const auto& loaded = figures[1];
    for (std::size_t path = 1; path < path_count; ++path) {
      count_spread(state, std::string(names[path]) + "_loaded_added_us", loaded.added[path]);
    }
    state.counters["relay_loaded_to_quiet"] =
        ratio_of(median_of(loaded.added[relay]), median_of(quiet.added[relay]));
    state.counters["two_polling_loaded_to_quiet"] =
        ratio_of(median_of(loaded.added[two_polling]), median_of(quiet.added[two_polling]));
  }
  state.counters["trips_per_round"] = trips;
  state.counters["cores_kept_awake"] = keep_awake && !awake.failed() ? 1 : 0;
  state.counters["load_1min_before"] = load_before;
  state.counters["load_1min_after"] = load_one_minute();
}
BENCHMARK(BM_RelayHopPaced)
    ->ArgNames({"pace_ms", "load"})
    ->Args({0, 0})
    ->Args({16, 0})
    ->Args({33, 0})
    ->Args({0, 1})
    ->Args({16, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A datagram through the relay's exit at a game's pace, against plain loopback UDP, the bare
// forwarders and the bare pair with TLS between them, as the paced hop above.
void BM_RelayDatagramPaced(benchmark::State& state) {
  auto& r = rig();
  if (!r.connected) {
    state.SkipWithError("relay connection failed");
    return;
  }
  const auto pace = std::chrono::microseconds(state.range(0) * 1000);
  const bool with_load = state.range(1) != 0;
  const int trips = paced_trips();
  enum Path : std::size_t {
    plain,
    blocking_forwarder,
    polling_forwarder,
    tls_pair,
    relay,
    path_count
  };
  const std::array<const char*, path_count> names{"plain", "blocking_forwarder",
                                                  "polling_forwarder", "tls_pair", "relay"};
  std::array<std::array<std::vector<double>, path_count>, 2> added;
  std::vector<double> relay_cpu_us;
  CompetingLoad load;
  const double load_before = load_one_minute();
  for (auto _ : state) {
    const std::uint64_t flow = r.next_flow++;
    for (int round = 0; round < kPacedRounds; ++round) {
      for (int loaded = 0; loaded <= (with_load ? 1 : 0); ++loaded) {
        if (loaded != 0) load.start();
        std::array<std::vector<double>, path_count> got;
        double cpu_plain = 0;
        double cpu_relay = 0;
        for (std::size_t turn = 0; turn < path_count; ++turn) {
          const std::size_t path = (turn + static_cast<std::size_t>(round)) % path_count;
          const double before = r.runtime_cpu_seconds();
          switch (path) {
            case plain:
              got[path] = r.plain_datagram_trips(r.udp_echo.local_endpoint().port(), trips + 1,
                                                 pace);
              cpu_plain = r.runtime_cpu_seconds() - before;
              break;
            case blocking_forwarder:
              got[path] = r.plain_datagram_trips(r.udp_blocking.port(), trips + 1, pace);
              break;
            case polling_forwarder:
              got[path] = r.plain_datagram_trips(r.udp_polling.port(), trips + 1, pace);
              break;
            case tls_pair:
              got[path] = r.plain_datagram_trips(r.udp_tls_near.port(), trips + 1, pace);
              break;
            default:
              got[path] = r.relay_datagram_trips(flow, trips + 1, pace);
              cpu_relay = r.runtime_cpu_seconds() - before;
              break;
          }
          if (got[path].size() < static_cast<std::size_t>(trips + 1)) break;
          got[path].erase(got[path].begin());  // the first wakes whatever the turn before left asleep
        }
        if (loaded != 0) load.stop();
        for (const auto& trips_of_path : got) {
          if (trips_of_path.size() < static_cast<std::size_t>(trips)) {
            state.SkipWithError("a datagram got no answer");
            return;
          }
        }
        const double plain_median = percentile(got[plain], 0.5);
        for (std::size_t path = 0; path < path_count; ++path) {
          added[loaded][path].push_back(percentile(got[path], 0.5) - plain_median);
        }
        if (loaded == 0) relay_cpu_us.push_back((cpu_relay - cpu_plain) / (trips + 1) * 1e6);
      }
    }
  }
  for (std::size_t path = 1; path < path_count; ++path) {
    count_spread(state, std::string(names[path]) + "_added_us", added[0][path]);
  }
  count_spread(state, "relay_session_cpu_per_trip_us", relay_cpu_us);
  const auto median_of = [](const std::vector<double>& v) { return percentile(v, 0.5); };
  state.counters["relay_to_blocking_forwarder"] =
      ratio_of(median_of(added[0][relay]), median_of(added[0][blocking_forwarder]));
  // The floor's own ratio: what two carriers with TLS between them take over one bare one, and
  // the relay's over that floor.
  state.counters["tls_pair_to_blocking_forwarder"] =
      ratio_of(median_of(added[0][tls_pair]), median_of(added[0][blocking_forwarder]));
  state.counters["relay_to_tls_pair"] =
      ratio_of(median_of(added[0][relay]), median_of(added[0][tls_pair]));
  if (with_load) {
    for (std::size_t path = 1; path < path_count; ++path) {
      count_spread(state, std::string(names[path]) + "_loaded_added_us", added[1][path]);
    }
    state.counters["relay_loaded_to_quiet"] =
        ratio_of(median_of(added[1][relay]), median_of(added[0][relay]));
  }
  state.counters["trips_per_round"] = trips;
  state.counters["load_1min_before"] = load_before;
  state.counters["load_1min_after"] = load_one_minute();
}
BENCHMARK(BM_RelayDatagramPaced)
    ->ArgNames({"pace_ms", "load"})
    ->Args({0, 0})
    ->Args({16, 0})
    ->Args({33, 0})
    ->Args({16, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// CPU seconds the whole process has used so far.
double process_cpu_seconds() {
  timespec t{};
  if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t) != 0) return 0;
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// A route open with a game connection through it and no traffic, for the argument's
// milliseconds: the share of one core the session's thread and the whole process (the test
// relay, the destinations and the bare forwarders all idle beside it) use meanwhile.
void BM_IdleRouteCpu(benchmark::State& state) {
  auto& r = rig();
  if (!r.connected) {
    state.SkipWithError("relay connection failed");
    return;
  }
  const auto quiet = std::chrono::milliseconds(state.range(0));
  double session_cpu = 0;
  double process_cpu = 0;
  double seconds = 0;
  for (auto _ : state) {
    auto game = r.on_strand(r.open_game(r.echo));
    if (!game) {
      state.SkipWithError("the game's connection could not be opened");
      return;
    }
    // The flow carries a few round trips first, then stays open through the quiet span.
    if (r.on_strand(Rig::trips(*game, 10)).size() < 10) {
      state.SkipWithError("the game's connection failed");
      return;
    }
    const auto started = Clock::now();
    const double session_before = r.runtime_cpu_seconds();
    const double process_before = process_cpu_seconds();
    std::this_thread::sleep_for(quiet);  // the span measured: nothing runs on this thread
    session_cpu += r.runtime_cpu_seconds() - session_before;
    process_cpu += process_cpu_seconds() - process_before;
    seconds += std::chrono::duration<double>(Clock::now() - started).count();
  }
  state.counters["session_thread_core_percent"] = session_cpu / seconds * 100;
  state.counters["process_core_percent"] = process_cpu / seconds * 100;
}
BENCHMARK(BM_IdleRouteCpu)->Arg(10'000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
