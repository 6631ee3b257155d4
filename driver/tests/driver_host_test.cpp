#include "driver/driver_host.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "admission_namespace.hpp"
#include "base/little_endian.hpp"
#include "coordinator_filters.hpp"
#include "driver/dev_device.hpp"
#include "driver/native_codes.hpp"
#include "platform/security/caller_identity.hpp"
#include "platform/model/classify_channel.hpp"
#include "platform/model/classify_wire.hpp"
#include "platform/security/crypto.hpp"
#include "platform/model/device_channel.hpp"
#include "platform/model/event_log.hpp"
#include "platform/processes/executable_identity.hpp"
#include "platform/files/machine_root.hpp"
#include "testing/rigs/driver_host_process.hpp"
#include "testing/processes/run_program.hpp"
#include "testing/machine/temporary_machine.hpp"
#include "v1_gen2_control/admission_requests.hpp"
#include "v1_gen2_control/native_requests.hpp"
#include "v1_gen2_control/request_pipe.hpp"

namespace quorvan::driver {
namespace {

namespace filtering = platform::filtering;
using namespace std::chrono_literals;

using Ran = test::ProgramOutput;
using test::run_program_output;

// A 127.0.0.1 listener answering every connection with one HTTP reply naming itself.
class NamedListener {
 public:
  explicit NamedListener(std::string name) : name_(std::move(name)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 8) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size) == 0) {
      port_ = ntohs(a.sin_port);
    }
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { serve(); });
  }
  ~NamedListener() {
    const std::uint64_t one = 1;
    (void)::write(stop_, &one, sizeof one);
    thread_.join();
    ::close(fd_);
    ::close(stop_);
  }
  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }
  // The source port of the last connection accepted.
  std::uint16_t peer_port() const { return peer_port_.load(); }

 private:
  void serve() {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0) return;
      sockaddr_in peer{};
      socklen_t peer_size = sizeof peer;
      const int c = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &peer_size, SOCK_CLOEXEC);
      if (c < 0) continue;
      peer_port_.store(ntohs(peer.sin_port));
      ++accepted_;
      char request[1024];
      (void)::recv(c, request, sizeof request, 0);
      const std::string reply = "HTTP/1.0 200 OK\r\nContent-Length: " +
                                std::to_string(name_.size()) + "\r\n\r\n" + name_;
      (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  std::string name_;
  int fd_ = -1;
  int stop_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<std::uint16_t> peer_port_{0};
  std::thread thread_;
};

// curl under the preload library: its exit status and what it printed.
Ran fetch(std::uint16_t port) {
  return run_program_output({"/usr/bin/curl", "-s", "-m", "10", "--noproxy", "*",
                      "http://127.0.0.1:" + std::to_string(port) + "/"},
                     {std::string("LD_PRELOAD=") + QUORVAN_DIVERT_LIBRARY});
}

filtering::IpAddress loopback() {
  return {127, 0, 0, 1};
}

// The engine decides for the preloaded program: a test callout at the connect-redirect layer
// redirects one port and blocks another, by a filter on the remote port.
class Preload : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = engine_.open_session(true);
    const filtering::Guid provider{0x1, 1, 1, {}};
    const filtering::Guid sublayer{0x2, 1, 1, {}};
    callout_ = {0x3, 1, 1, {}};
    ASSERT_EQ(engine_.add_provider(session_, {provider, "test", 0, {}, {}}), 0u);
    filtering::Sublayer s;
    s.key = sublayer;
    s.provider = provider;
    s.weight = 0x100;
    ASSERT_EQ(engine_.add_sublayer(session_, s), 0u);
    filtering::Callout c;
    c.key = callout_;
    c.provider = provider;
    c.applicable_layer = filtering::Layer::connect_redirect_v4;
    ASSERT_EQ(engine_.add_callout(session_, c), 0u);
    std::uint32_t id = 0;
    ASSERT_EQ(engine_.register_callout(
                  callout_, [](filtering::NotifyType, const filtering::Filter&) { return 0u; },
                  &id,
                  [this](const filtering::ClassifyValues& v, const filtering::Filter&) {
                    filtering::CalloutDecision d;
                    if (v.remote_port == blocked_port_) {
                      d.kind = filtering::CalloutDecision::Kind::block;
                    } else if (v.remote_port == redirected_port_) {
                      d.kind = filtering::CalloutDecision::Kind::permit;
                      d.redirect = filtering::Redirect{loopback(), target_port_, {1, 2, 3}};
                    }
                    asked_pids_.push_back(v.process_id);
                    asked_local_ports_.push_back(v.local_port);
                    return d;
                  }),
              0u);
    filtering::Filter f;
    f.key = {0x4, 1, 1, {}};
    f.provider = provider;
    f.sublayer = sublayer;
    f.layer = filtering::Layer::connect_redirect_v4;
    f.action = filtering::ActionType::callout_terminating;
    f.callout = callout_;
    std::uint64_t filter_id = 0;
    ASSERT_EQ(engine_.add_filter(session_, f, &filter_id), 0u);
    auto server = platform::ClassifyServer::serve([this](const platform::ConnectQuery& q) {
      filtering::ClassifyValues values;
      values.protocol = q.protocol;
      values.remote = q.remote;
      values.remote_port = q.remote_port;
      values.process_id = q.pid;
      values.local = q.local;
      values.local_port = q.local_port;
      return connect_verdict(engine_, values, q.family);
    });
    ASSERT_TRUE(server.ok());
    server_ = std::move(server).value();
  }
  void TearDown() override {
    server_.reset();
    engine_.close_session(session_);
    engine_.unregister_callout(callout_);
  }

  test::TemporaryMachine machine_;
  filtering::FilterEngine engine_;
  filtering::SessionId session_ = 0;
  filtering::Guid callout_;
  std::unique_ptr<platform::ClassifyServer> server_;
  std::uint16_t blocked_port_ = 0;
  std::uint16_t redirected_port_ = 0;
  std::uint16_t target_port_ = 0;
  std::vector<std::uint32_t> asked_pids_;
  std::vector<std::uint16_t> asked_local_ports_;
};

TEST_F(Preload, AProgramsConnectFollowsTheEnginesVerdict) {
  NamedListener direct("direct"), redirected("service listener"), blocked("blocked");
  // A port nobody listens on: only the redirect can make the connection succeed.
  NamedListener closed("closed");
  const std::uint16_t nowhere = closed.port();
  redirected_port_ = nowhere;
  target_port_ = redirected.port();
  blocked_port_ = blocked.port();
  struct Case {
    const char* name;
    std::uint16_t port;
    int status;
    const char* output;
  };
  const Case cases[] = {
      {"permitted", direct.port(), 0, "direct"},
      {"redirected", nowhere, 0, "service listener"},
      {"blocked", blocked.port(), 7, ""},  // curl: could not connect
  };
  for (const auto& c : cases) {
    const Ran ran = fetch(c.port);
    EXPECT_EQ(ran.status, c.status) << c.name;
    EXPECT_EQ(ran.output, c.output) << c.name;
  }
  EXPECT_EQ(closed.accepted(), 0);
  EXPECT_EQ(blocked.accepted(), 0);
  EXPECT_EQ(asked_pids_.size(), 3u);  // every connect was asked about, by the asker's pid
  for (auto pid : asked_pids_) EXPECT_NE(pid, 0u);
  // The engine was told the port each connection leaves from, also for an unbound socket: the
  // redirected one reached the service's listener from exactly the port it was asked about.
  ASSERT_EQ(asked_local_ports_.size(), 3u);
  for (auto port : asked_local_ports_) EXPECT_NE(port, 0u);
  EXPECT_EQ(redirected.peer_port(), asked_local_ports_[1]);
}

// An inspection callout with its filter at `layer` in the engine's sublayer: `heard` sees each of
// its classifies. The callout's key and the filter's are made from `id`.
void inspect_layer(filtering::FilterEngine& engine, filtering::SessionId session,
                   const filtering::Guid& provider, const filtering::Guid& sublayer,
                   filtering::Layer layer, std::uint16_t id,
                   std::function<void(const filtering::ClassifyValues&)> heard) {
  const filtering::Guid key{id, 1, 1, {}};
  filtering::Callout c;
  c.key = key;
  c.provider = provider;
  c.applicable_layer = layer;
  ASSERT_EQ(engine.add_callout(session, c), 0u);
  std::uint32_t registered = 0;
  ASSERT_EQ(engine.register_callout(
                key, [](filtering::NotifyType, const filtering::Filter&) { return 0u; },
                &registered,
                [hear = std::move(heard)](const filtering::ClassifyValues& v,
                                           const filtering::Filter&) {
                  hear(v);
                  return filtering::CalloutDecision{};
                }),
            0u);
  filtering::Filter f;
  f.key = {static_cast<std::uint32_t>(id + 0x10), 1, 1, {}};
  f.provider = provider;
  f.sublayer = sublayer;
  f.layer = layer;
  f.action = filtering::ActionType::callout_inspection;
  f.callout = key;
  std::uint64_t filter_id = 0;
  ASSERT_EQ(engine.add_filter(session, f, &filter_id), 0u);
}

// A preloaded program's TCP connect is a socket of the engine's until the program closes it:
// the engine hears the closure and release of the very endpoint it classified the connect
// under, from the close itself (nothing here tells the engine of the program's exit).
TEST(ProgramTcpSockets, AProgramsClosedConnectIsClosedAtTheEngine) {
  test::TemporaryMachine machine;
  filtering::FilterEngine engine;
  const auto session = engine.open_session(true);
  const filtering::Guid provider{0x11, 1, 1, {}};
  const filtering::Guid sublayer{0x12, 1, 1, {}};
  ASSERT_EQ(engine.add_provider(session, {provider, "test", 0, {}, {}}), 0u);
  filtering::Sublayer s;
  s.key = sublayer;
  s.provider = provider;
  s.weight = 0x100;
  ASSERT_EQ(engine.add_sublayer(session, s), 0u);
  std::mutex mutex;
  std::vector<std::pair<filtering::Layer, std::uint64_t>> seen;
  const std::pair<filtering::Layer, std::uint16_t> layers[] = {
      {filtering::Layer::connect_redirect_v4, 0x13},
      {filtering::Layer::endpoint_closure_v4, 0x14},
      {filtering::Layer::resource_release_v4, 0x15},
  };
  for (const auto& [layer, id] : layers) {
    inspect_layer(engine, session, provider, sublayer, layer, id,
                  [&](const filtering::ClassifyValues& v) {
                    if (v.protocol != 6) return;
                    std::lock_guard guard(mutex);
                    seen.emplace_back(v.layer, v.endpoint_id);
                  });
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
  }
  auto sockets = ProgramSockets::serve(
      engine, [](std::uint32_t, std::uint32_t) -> std::optional<platform::kernel::ProcessInfo> {
        return std::nullopt;
      });
  ASSERT_TRUE(sockets.ok());

  NamedListener listener("direct");
  const Ran ran = fetch(listener.port());
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.output, "direct");
  sockets.value().reset();

  std::lock_guard guard(mutex);
  ASSERT_FALSE(seen.empty());
  ASSERT_EQ(seen[0].first, filtering::Layer::connect_redirect_v4);
  const auto endpoint = seen[0].second;
  EXPECT_NE(endpoint, 0u);
  const auto heard = [&](filtering::Layer layer) {
    return std::count(seen.begin(), seen.end(), std::pair{layer, endpoint});
  };
  EXPECT_EQ(heard(filtering::Layer::endpoint_closure_v4), 1);
  EXPECT_EQ(heard(filtering::Layer::resource_release_v4), 1);
  engine.close_session(session);
  for (const auto& [layer, id] : layers) engine.unregister_callout({id, 1, 1, {}});
}

// A socket's connection flow ends when the socket is closed, so whatever a callout attached to
// the flow is let go of with it, as the stack does when a connection ends.
TEST(ProgramTcpSockets, AClosedSocketsFlowEndsWithIt) {
  test::TemporaryMachine machine;
  filtering::FilterEngine engine;
  const auto session = engine.open_session(true);
  const filtering::Guid provider{0x21, 1, 1, {}}, sublayer{0x22, 1, 1, {}}, key{0x23, 1, 1, {}};
  ASSERT_EQ(engine.add_provider(session, {provider, "test", 0, {}, {}}), 0u);
  filtering::Sublayer s;
  s.key = sublayer;
  s.provider = provider;
  s.weight = 0x100;
  ASSERT_EQ(engine.add_sublayer(session, s), 0u);
  filtering::Callout c;
  c.key = key;
  c.provider = provider;
  c.applicable_layer = filtering::Layer::flow_established_v4;
  ASSERT_EQ(engine.add_callout(session, c), 0u);
  std::mutex mutex;
  std::vector<std::uint64_t> established, deleted;
  std::uint32_t callout = 0;
  ASSERT_EQ(engine.register_callout(
                key, [](filtering::NotifyType, const filtering::Filter&) { return 0u; }, &callout,
                [&](const filtering::ClassifyValues& v, const filtering::Filter&) {
                  std::lock_guard guard(mutex);
                  established.push_back(v.flow_handle);
                  return filtering::CalloutDecision{};
                },
                [&](filtering::Layer, std::uint32_t, std::uint64_t context) {
                  std::lock_guard guard(mutex);
                  deleted.push_back(context);
                }),
            0u);
  filtering::Filter f;
  f.key = {0x24, 1, 1, {}};
  f.provider = provider;
  f.sublayer = sublayer;
  f.layer = filtering::Layer::flow_established_v4;
  f.action = filtering::ActionType::callout_inspection;
  f.callout = key;
  std::uint64_t filter_id = 0;
  ASSERT_EQ(engine.add_filter(session, f, &filter_id), 0u);
  auto sockets = ProgramSockets::serve(
      engine, [](std::uint32_t, std::uint32_t) -> std::optional<platform::kernel::ProcessInfo> {
        return std::nullopt;
      });
  ASSERT_TRUE(sockets.ok());
  namespace wire = platform::classify_wire;
  platform::ConnectQuery q;
  q.family = 4;
  q.protocol = 6;
  q.pid = 700;
  q.local = {10, 0, 0, 2};
  q.local_port = 50100;
  const auto bound = sockets.value()->socket_event({q, wire::kEventBind, 0, 0});
  ASSERT_TRUE(bound.taken);
  q.remote = {1, 1, 1, 1};
  q.remote_port = 443;
  ASSERT_TRUE(sockets.value()->socket_event({q, wire::kEventConnect, bound.endpoint, 0}).taken);
  std::uint64_t flow = 0;
  {
    std::lock_guard guard(mutex);
    ASSERT_EQ(established.size(), 1u);
    flow = established[0];
  }
  ASSERT_EQ(engine.flow_associate_context(flow, filtering::Layer::flow_established_v4, callout, 7),
            filtering::error::kSuccess);
  EXPECT_TRUE(engine.flow_held(flow, filtering::Layer::flow_established_v4));
  ASSERT_TRUE(sockets.value()->socket_event({q, wire::kEventClose, bound.endpoint, 0}).taken);
  EXPECT_FALSE(engine.flow_held(flow, filtering::Layer::flow_established_v4));
  {
    std::lock_guard guard(mutex);
    EXPECT_EQ(deleted, std::vector<std::uint64_t>{7});
  }
  sockets.value().reset();
  engine.close_session(session);
  engine.unregister_callout(key);
}

// A socket's close and release name its owner as the engine named it when the socket was first
// seen, whether the program closes it or ends with it open: the scopes' release filters match on
// the application id and user, and an ended process can no longer be asked who it was.
TEST(ProgramSockets, ASocketsReleaseNamesItsOwnerAlsoAfterItsProcessEnded) {
  test::TemporaryMachine machine;
  filtering::FilterEngine engine;
  const auto session = engine.open_session(true);
  const filtering::Guid provider{0x31, 1, 1, {}}, sublayer{0x32, 1, 1, {}};
  ASSERT_EQ(engine.add_provider(session, {provider, "test", 0, {}, {}}), 0u);
  filtering::Sublayer s;
  s.key = sublayer;
  s.provider = provider;
  s.weight = 0x100;
  ASSERT_EQ(engine.add_sublayer(session, s), 0u);
  struct Heard {
    filtering::Layer layer;
    std::uint8_t protocol;
    std::vector<std::uint8_t> app_id;
    std::vector<std::vector<std::uint8_t>> sids;
  };
  std::mutex mutex;
  std::vector<Heard> heard;
  const std::pair<filtering::Layer, std::uint16_t> layers[] = {
      {filtering::Layer::endpoint_closure_v4, 0x33},
      {filtering::Layer::resource_release_v4, 0x34},
  };
  for (const auto& [layer, id] : layers) {
    inspect_layer(engine, session, provider, sublayer, layer, id,
                  [&](const filtering::ClassifyValues& v) {
                    std::lock_guard guard(mutex);
                    heard.push_back({v.layer, v.protocol, v.app_id, v.sids});
                  });
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
  }
  // The game while it runs; once it has ended nobody knows it.
  constexpr std::uint32_t kPid = 710;
  constexpr const char* kUser = "S-1-5-21-11-22-33-1001";
  std::atomic<bool> running{true};
  auto sockets = ProgramSockets::serve(
      engine,
      [&running](std::uint32_t pid, std::uint32_t) -> std::optional<platform::kernel::ProcessInfo> {
        if (!running.load()) return std::nullopt;
        platform::kernel::ProcessInfo info;
        info.pid = pid;
        info.image_path = "/games/Alpha/Game.exe";
        info.token.user_sid = kUser;
        return info;
      });
  ASSERT_TRUE(sockets.ok());
  const auto app_id = platform::wfp_app_id_from_executable("/games/Alpha/Game.exe");
  ASSERT_TRUE(app_id.ok());
  const auto user = platform::sid_from_string(kUser);
  ASSERT_TRUE(user.ok());

  struct Case {
    const char* name;
    std::uint8_t protocol;
    bool at_exit;  // the program ends with the socket open, else it closes the socket first
    std::size_t told;  // what the engine hears: closure and release, or only release
  };
  const Case cases[] = {
      {"a closed UDP socket", 17, false, 1},
      {"a UDP socket open at the exit", 17, true, 1},
      {"a closed TCP connect", 6, false, 2},
      {"a TCP connect open at the exit", 6, true, 2},
  };
  std::uint16_t port = 50200;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    running = true;
    {
      std::lock_guard guard(mutex);
      heard.clear();
    }
    platform::ConnectQuery q;
    q.family = 4;
    q.protocol = c.protocol;
    q.pid = kPid;
    q.uid = 1001;
    q.local = {10, 0, 0, 2};
    q.local_port = ++port;
    q.remote = {1, 1, 1, 1};
    q.remote_port = 443;
    EXPECT_EQ(sockets.value()->connect(q).kind, platform::ConnectVerdict::Kind::permit);
    if (c.at_exit) {
      running = false;
      sockets.value()->exited(kPid);
    } else {
      sockets.value()->closed(q);
      running = false;
    }
    std::lock_guard guard(mutex);
    EXPECT_EQ(heard.size(), c.told);
    for (const auto& h : heard) {
      EXPECT_EQ(h.protocol, c.protocol);
      EXPECT_EQ(h.app_id, *app_id);
      EXPECT_EQ(h.sids.empty() ? platform::Sid{} : h.sids[0], *user);
    }
    if (!heard.empty()) {
      EXPECT_EQ(heard.back().layer, filtering::Layer::resource_release_v4);
    }
  }
  sockets.value().reset();
  engine.close_session(session);
  for (const auto& [layer, id] : layers) engine.unregister_callout({id, 1, 1, {}});
}

// Local programs that connect to the door and say nothing, or only part of a query, hold no
// other program's connect: it is still asked about and redirected, well before the preload
// library would give up on the door and connect unrouted.
TEST_F(Preload, SilentAskersOnTheDoorHoldNoConnect) {
  NamedListener redirected("service listener"), closed("closed");
  redirected_port_ = closed.port();
  target_port_ = redirected.port();
  auto door = platform::object_socket_path(platform::classify_wire::kFolder,
                                           platform::classify_wire::kLeaf);
  ASSERT_TRUE(door.ok());
  std::vector<int> silent;
  for (int i = 0; i < 8; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
    ASSERT_EQ(platform::connect_unix_at(fd, *door), 0);
    if (i % 2 == 1) {
      const std::uint8_t part[10] = {'Q', 'C', 'Q', '1', 4, 6};
      ASSERT_EQ(::send(fd, part, sizeof part, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof part));
    }
  }
  for (int round = 0; round < 2; ++round) {
    const Ran ran = fetch(closed.port());
    EXPECT_EQ(ran.status, 0) << round;
    EXPECT_EQ(ran.output, "service listener") << round;
  }
  EXPECT_EQ(closed.accepted(), 0);
  EXPECT_EQ(asked_pids_.size(), 2u);
  for (int fd : silent) ::close(fd);
}

TEST_F(Preload, WithoutAnEngineNothingFilters) {
  server_.reset();
  NamedListener direct("direct");
  blocked_port_ = direct.port();
  const Ran ran = fetch(direct.port());
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.output, "direct");
}

// The driver host program, serving the route service's own device client.
class Host : public ::testing::Test {
 protected:
  // Starts the host; `route_account` maps this test's account to the route service, and
  // `development` has it serve the development device too. True once the host says it serves
  // its device.
  bool start(bool route_account, bool development = false) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string route_sid = v1_gen2_control::route_service_sid_text();
    std::vector<std::string> arguments = {"--route-sid",     route_sid,
                                          "--recovery-sid",  "S-1-5-80-6-7-8-9-10",
                                          "--trusted-image", "1=" + self};
    if (route_account) {
      arguments.push_back("--service-account");
      arguments.push_back(std::to_string(::getuid()) + "=" + route_sid);
    }
    if (development) arguments.push_back("--development-device");
    return host_.start(machine_.root(), QUORVAN_DRIVER_HOST, std::move(arguments));
  }
  // Ends the host; its exit status (as waitpid gives it).
  int stop() { return host_.stop(); }
  void TearDown() override { stop(); }

  test::TemporaryMachine machine_;
  test::DriverHostProcess host_;
};

// Local programs that connect to the host's device and never say what they open it for, or
// say only part of it, hold up no other open: the route service's open is answered while they
// stay connected.
TEST_F(Host, SilentOpenersOnTheDeviceHoldUpNoOpen) {
  ASSERT_TRUE(start(true));
  auto path = platform::object_socket_path("device", kDeviceName.substr(4));
  ASSERT_TRUE(path.ok());
  std::vector<int> silent;
  for (int i = 0; i < 8; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
    ASSERT_EQ(platform::connect_unix_at(fd, *path), 0);
    if (i % 2 == 1) {
      const std::uint8_t part[6] = {'Q', 'D', 'O', '1', 1, 0};
      ASSERT_EQ(::send(fd, part, sizeof part, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof part));
    }
  }
  auto device = v1_gen2_control::open_gen2_device();
  EXPECT_TRUE(device.ok());
  for (int fd : silent) ::close(fd);
}

TEST_F(Host, TheRouteServiceBindsAndHandshakesThroughTheHostsDevice) {
  namespace gc = v1_gen2_control;
  ASSERT_TRUE(start(true));
  auto device = gc::open_gen2_device();
  ASSERT_TRUE(device.ok());
  // The device is exclusive.
  auto second = platform::DeviceHandle::open(kDeviceName, platform::kDeviceGenericRead, 0);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), platform::device_error::kSharingViolation);

  Esb1 binding;
  binding.family = 4;
  binding.app = {'s', 0, 'v', 0, 'c', 0, 0, 0};
  binding.sd = gc::service_match_descriptor();
  auto request = gc::build_native_request(**device, binding);
  ASSERT_TRUE(request.ok());
  const auto id = decode_esb1(*request)->request_id;
  auto reply = gc::native_dispatch(*(*device)->dispatcher(), native_code(function::kServiceBinding),
                                   *request, kEak1Bytes, 0, 10s);
  ASSERT_TRUE(reply.ok());
  auto ack = gc::check_native_reply<Eak1>(*reply, id);
  ASSERT_TRUE(ack.ok());
  EXPECT_NE(ack->service, Id16{});

  Eph1 hello{{9, 8, 7}};
  auto answer = gc::native_dispatch(*(*device)->dispatcher(), native_code(function::kHandshake),
                                    encode(hello), kEpn1Bytes, 0, 10s);
  ASSERT_TRUE(answer.ok());
  auto negotiated = gc::check_epn1_reply(*answer, hello.nonce);
  ASSERT_TRUE(negotiated.ok());
  EXPECT_EQ(negotiated->driver, ack->driver);
  EXPECT_EQ(negotiated->service, ack->service);

  // A program the scope does not name connects directly through the host's classify door.
  NamedListener direct("direct");
  const Ran ran = fetch(direct.port());
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.output, "direct");
}

// One opener's requests as the host serves them: a read the driver holds pending does not hold
// the requests after it, which complete first; a cancel ends the held read; a close ends the
// opener's session at the driver (its cleanup), after which the exclusive device opens again.
// The product's host serves the product's device alone: the development driver is no part of
// it, so no account finds its device there.
TEST_F(Host, TheProductsHostServesNoDevelopmentDevice) {
  ASSERT_TRUE(start(false));
  auto development = platform::DeviceHandle::open(
      dev::kDeviceName, platform::kDeviceGenericRead | platform::kDeviceGenericWrite, 0);
  ASSERT_FALSE(development.ok());
  EXPECT_EQ(development.error(), platform::device_error::kFileNotFound);
  auto socket = platform::object_socket_path("device", dev::kDeviceName.substr(4), false);
  ASSERT_TRUE(socket.ok());
  EXPECT_FALSE(std::filesystem::exists(*socket));
  auto product = platform::DeviceHandle::open(kDeviceName, platform::kDeviceGenericRead, 0);
  EXPECT_TRUE(product.ok() || product.error() != platform::device_error::kFileNotFound);
}

// A host killed over and over leaves no filtering engine session behind: each start sweeps the
// sessions of the hosts that were killed, so the engine's folder holds only the live ones.
TEST_F(Host, KilledHostsLeaveNoEngineSessionsBehind) {
  const auto sessions = machine_.root() / "filter-engine" / "sessions";
  const auto count = [&] {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(sessions)) {
      (void)entry;
      ++n;
    }
    return n;
  };
  ASSERT_TRUE(start(false));
  const std::size_t live = count();
  ASSERT_GT(live, 0u);
  for (int kill = 0; kill < 30; ++kill) {
    ASSERT_EQ(::kill(host_.pid(), SIGKILL), 0);
    const int status = stop();
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    ASSERT_TRUE(start(false)) << "start " << kill + 2;
  }
  EXPECT_EQ(count(), live);
}

TEST_F(Host, ADevicesRequestsCompleteOutOfOrderAndACancelOrACloseEndsAHeldOne) {
  ASSERT_TRUE(start(false, true));
  constexpr std::uint32_t kAccess = platform::kDeviceGenericRead | platform::kDeviceGenericWrite;
  // A request the host loses fails the wait rather than hanging the test.
  constexpr std::uint32_t kWaitMs = 10000;
  const auto open = [&] {
    // The host ends the previous opener's connection on its own time: until then the device is
    // still held.
    const auto until = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      auto device = platform::DeviceHandle::open(dev::kDeviceName, kAccess, 0);
      if (device.ok() || device.error() != platform::device_error::kSharingViolation ||
          std::chrono::steady_clock::now() >= until) {
        return device;
      }
      std::this_thread::sleep_for(20ms);
    }
  };
  const auto call = [](platform::DeviceHandle& device, std::uint32_t code,
                       std::span<const std::uint8_t> input, std::span<std::uint8_t> output) {
    platform::OverlappedIo io;
    std::uint32_t bytes = 0;
    const std::uint32_t issued = device.device_io_control(code, input, output, io);
    if (issued != platform::device_error::kIoPending) return issued;
    return device.get_overlapped_result(io, bytes, kWaitMs);
  };
  const auto pid = static_cast<std::uint32_t>(::getpid());
  const auto redirect_port = [&](platform::DeviceHandle& device) {
    std::array<std::uint8_t, dev::kVersionBytes> version{};
    EXPECT_EQ(call(device, dev::kVersionCode, {}, version), 0u);
    return base::load_le<std::uint32_t>(version.data() + 12);
  };
  auto device = open();
  ASSERT_TRUE(device.ok()) << device.error();
  std::array<std::uint8_t, dev::kRegisterBytes> reg{};
  base::store_le<std::uint32_t>(reg.data(), dev::kRegisterHeader);
  base::store_le<std::uint32_t>(reg.data() + 4, pid);
  base::store_le<std::uint16_t>(reg.data() + 8, 5123);
  ASSERT_EQ(call(**device, dev::kRegisterCode, reg, {}), 0u);
  std::vector<std::uint8_t> select(dev::kSelectBytes, 0);
  base::store_le<std::uint32_t>(select.data(), dev::kSelectHeader);
  base::store_le<std::uint32_t>(select.data() + 4, pid);
  const std::uint8_t app[] = {'g', 0, '.', 0, 'e', 0, 0, 0};
  base::store_le<std::uint32_t>(select.data() + 16, sizeof app);
  std::copy(std::begin(app), std::end(app), select.begin() + dev::kSelectIdentifierAt);
  std::array<std::uint8_t, dev::kSelectAnswerBytes> selected{};
  ASSERT_EQ(call(**device, dev::kSelectCode, select, selected), 0u);

  // A read waits for a record; the version asked after it is answered while it waits.
  std::vector<std::uint8_t> record(4096);
  platform::OverlappedIo read;
  ASSERT_EQ((*device)->device_io_control(dev::kReadRecordCode, {}, record, read),
            platform::device_error::kIoPending);
  EXPECT_EQ(redirect_port(**device), 5123u);
  std::uint32_t bytes = 0;
  EXPECT_EQ((*device)->get_overlapped_result(read, bytes, 0), platform::device_error::kIoIncomplete);
  // The cancel reaches the driver, which ends the read.
  ASSERT_EQ((*device)->cancel_io(read), 0u);
  EXPECT_EQ((*device)->get_overlapped_result(read, bytes, kWaitMs),
            platform::device_error::kOperationAborted);

  // A read still held when the handle closes: the close ends it at the driver, whose cleanup
  // forgets the registration, so the next opener finds none.
  platform::OverlappedIo held;
  ASSERT_EQ((*device)->device_io_control(dev::kReadRecordCode, {}, record, held),
            platform::device_error::kIoPending);
  device->reset();
  auto again = open();
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(redirect_port(**again), 0u);
}

// The route service's admission requests as the driver's admission coordinator answers them:
// select, status, Direct lease and revoke, each checked by the service as a whole; a refusal the
// driver explains reaches the System event log under the driver's name.
TEST_F(Host, TheServicesAdmissionRequestsSelectLeaseAndRevokeAtTheDriver) {
  namespace gc = v1_gen2_control;
  ASSERT_TRUE(start(true));
  auto device = gc::open_gen2_device();
  ASSERT_TRUE(device.ok());
  Esb1 service_binding;
  service_binding.family = 4;
  service_binding.app = {'s', 0, 'v', 0, 'c', 0, 0, 0};
  service_binding.sd = gc::service_match_descriptor();
  auto request = gc::build_native_request(**device, service_binding);
  ASSERT_TRUE(request.ok());
  auto reply = gc::native_dispatch(*(*device)->dispatcher(), native_code(function::kServiceBinding),
                                   *request, kEak1Bytes, 0, 10s);
  ASSERT_TRUE(reply.ok());
  auto bound = gc::check_native_reply<Eak1>(*reply, decode_esb1(*request)->request_id);
  ASSERT_TRUE(bound.ok());
  (*device)->registration = gc::NativeRegistration{bound->driver, bound->service, 4};

  // The game's user: S-1-5-21-11-22-33-1001.
  Bytes sid = {1, 5, 0, 0, 0, 0, 0, 5};
  for (std::uint32_t sub : {21u, 11u, 22u, 33u, 1001u}) {
    for (int i = 0; i < 4; ++i) sid.push_back(static_cast<std::uint8_t>(sub >> (8 * i)));
  }
  const Bytes descriptor = gc::build_match_descriptor(sid);
  const Bytes app = {'\\', 0, 'g', 0, 'a', 0, 'm', 0, 'e', 0, 0, 0};
  gc::AdmissionBinding binding;
  binding.device = platform::sha256("device");
  binding.application_digest = platform::sha256(app);
  binding.descriptor_digest = platform::sha256(descriptor);
  binding.installation = Id16{7, 7};
  binding.account = Id16{8, 8};
  binding.floor = 11;
  auto selected = gc::admission_select(*device, binding, {app, descriptor});
  ASSERT_TRUE(selected.ok()) << selected.error().io.text;
  EXPECT_EQ(*selected, 12u);  // the floor's next generation

  gc::AdmissionClient client(*device, binding, *selected);
  auto authorization = gc::admission_status(client);
  ASSERT_TRUE(authorization.ok()) << authorization.error().io.text;
  auto lease = gc::admission_lease_direct(client, 2, 0);
  ASSERT_TRUE(lease.ok()) << lease.error().io.text;
  EXPECT_GE(*lease, 1u);
  EXPECT_LE(*lease, 2000u);
  auto leased = gc::admission_status(client);
  ASSERT_TRUE(leased.ok());
  EXPECT_EQ(*leased, *authorization + 1);
  ASSERT_TRUE(gc::admission_revoke(client).ok());
  // A revoked selection grants no further Direct lease until it is selected again.
  auto refused = gc::admission_lease_direct(client, 2, 0);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().io.windows_error.has_value());

  // No installation policy was ever set: the check's refusal is both in the driver's list and,
  // as an error-log entry (event 258, "G2A1" at the dump), in the event log.
  const Bytes32 image_digest{1};
  ASSERT_FALSE(
      gc::query_installation_policy(*device, binding.installation, 4096, image_digest).ok());
  auto listed = gc::read_admission_refusals(*device, binding, 0);
  ASSERT_TRUE(listed.ok()) << listed.error().text;
  ASSERT_FALSE(listed->empty());
  auto logged = platform::read_event_records(machine_.root(), kServiceName);
  ASSERT_TRUE(logged.ok()) << logged.error().message;
  ASSERT_FALSE(logged->empty());
  const platform::EventRecord& entry = logged->back();
  EXPECT_EQ(entry.event_id, 0xE0470102u);
  EXPECT_EQ(entry.event_type, platform::event_type::kError);
  ASSERT_EQ(entry.data.size(), 112u);
  EXPECT_EQ(base::load_le<std::uint32_t>(entry.data.data() + 40), 0x31413247u);
  EXPECT_EQ(base::load_le<std::uint32_t>(entry.data.data() + 48), listed->back().step);
  EXPECT_EQ(base::load_le<std::uint32_t>(entry.data.data() + 16), listed->back().step)
      << "the packet's unique value";

  // The selection's filters outlive the host, and still permit once no driver holds them.
  device->reset();
  stop();
  auto after = filtering::engine_open();
  ASSERT_TRUE(after.ok());
  ASSERT_TRUE(filtering::provider_get_by_key(*after, admission::kProvider).object.has_value());
  for (std::uint32_t role = 0; role < admission::kRoles; ++role) {
    const auto f = filtering::filter_get_by_key(*after, admission::ga_key(role, 12, true)).object;
    ASSERT_TRUE(f.has_value()) << role;
    EXPECT_EQ(f->flags, admission::ga_filter_flags(role));
  }
  const auto callout = filtering::callout_get_by_key(*after, admission::ga_key(0, 0, false)).object;
  ASSERT_TRUE(callout.has_value());
  EXPECT_EQ(callout->flags & filtering::kCalloutFlagRegistered, 0u)
      << "no driver holds the callout once the host is gone";
}

TEST_F(Host, AProcessOfAnotherAccountIsRefusedTheDevice) {
  ASSERT_TRUE(start(false));
  auto device = platform::DeviceHandle::open(kDeviceName, platform::kDeviceGenericRead, 0);
  ASSERT_FALSE(device.ok());
  EXPECT_EQ(device.error(), platform::device_error::kAccessDenied);
  // The refusal is in the System event log as the identity registry's record (event 257,
  // "G2I1") of a device open (context 3) by a process with no service SID (state 3, detail 6),
  // with the open's status; its creation was no news.
  auto logged = platform::read_event_records(machine_.root(), kServiceName);
  ASSERT_TRUE(logged.ok()) << logged.error().message;
  std::vector<platform::EventRecord> records;
  std::copy_if(logged->begin(), logged->end(), std::back_inserter(records),
               [](const auto& e) { return e.event_id == 0xE0470101u && e.data.size() == 88; });
  ASSERT_EQ(records.size(), 1u);
  const auto record = records.begin();
  EXPECT_EQ(record->event_id & 0xFFFF, 257u);
  EXPECT_EQ(record->event_type, platform::event_type::kError);
  const auto word = [&](std::size_t i) {
    return base::load_le<std::uint32_t>(record->data.data() + 40 + 4 * i);
  };
  EXPECT_EQ(word(0), 0x31493247u);
  EXPECT_EQ(word(1), 3u);
  EXPECT_EQ(word(2), 6u);
  EXPECT_EQ(word(4), 3u);
  EXPECT_EQ(word(5), static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(word(8), status::STATUS_ACCESS_DENIED);
}

// The host keeps its filtering objects in the machine-wide engine every program's management
// side reads: the persistent ones outlive it (and what another program added there is the
// host's too); the coordinator's, made in a dynamic session, and its callouts' registrations
// show only while it runs; a damaged store keeps the host from starting.
TEST_F(Host, PersistentObjectsSurviveARestartAndADamagedStoreStopsTheStart) {
  std::uint64_t kept = 0;
  const filtering::Guid provider{0x51, 1, 1, {}}, sublayer{0x52, 1, 1, {}};
  {
    auto seed = filtering::engine_open();
    ASSERT_TRUE(seed.ok());
    ASSERT_EQ(filtering::provider_add(*seed, {provider, "kept", 0, {}, {}}), 0u);
    ASSERT_EQ(filtering::sublayer_add(*seed, {sublayer, "kept", provider, 0, {}, 3}), 0u);
    filtering::Filter f;
    f.key = {0x53, 1, 1, {}};
    f.provider = provider;
    f.sublayer = sublayer;
    f.action = filtering::ActionType::permit;
    ASSERT_EQ(filtering::filter_add(*seed, f, &kept), 0u);
  }
  ASSERT_TRUE(start(true));
  {
    // An enrollment writes the engine while the host runs.
    namespace gc = v1_gen2_control;
    auto device = gc::open_gen2_device();
    ASSERT_TRUE(device.ok());
    Esb1 binding{0, 4, {'s', 0, 0, 0}, gc::service_match_descriptor()};
    auto request = gc::build_native_request(**device, binding);
    ASSERT_TRUE(request.ok());
    auto reply = gc::native_dispatch(*(*device)->dispatcher(),
                                     native_code(function::kServiceBinding), *request, kEak1Bytes,
                                     0, 10s);
    ASSERT_TRUE(reply.ok());
    EXPECT_TRUE(gc::check_native_reply<Eak1>(*reply, decode_esb1(*request)->request_id).ok());
    auto seen = filtering::engine_open();
    ASSERT_TRUE(seen.ok());
    EXPECT_TRUE(filtering::provider_get_by_key(*seen, G2C_PROVIDER_INIT).object.has_value())
        << "the running host's dynamic objects are seen by another program";
    const auto callout = filtering::callout_get_by_key(*seen, gc_key(1, 4, 0, KeyKind::callout));
    ASSERT_TRUE(callout.object.has_value());
    EXPECT_NE(callout.object->flags & filtering::kCalloutFlagRegistered, 0u);
    EXPECT_NE(callout.object->callout_id, 0u);
  }
  stop();
  ASSERT_TRUE(start(true));
  stop();
  {
    auto after = filtering::engine_open();
    ASSERT_TRUE(after.ok());
    auto filter = filtering::filter_get_by_key(*after, {0x53, 1, 1, {}}).object;
    ASSERT_TRUE(filter.has_value());
    EXPECT_EQ(filter->filter_id, kept);
    EXPECT_FALSE(filtering::provider_get_by_key(*after, G2C_PROVIDER_INIT).object.has_value());
    EXPECT_FALSE(filtering::sublayer_get_by_key(*after, G2C_SUBLAYER_INIT).object.has_value());
  }
  std::ofstream(machine_.root() / "filter-engine" / "state", std::ios::binary | std::ios::trunc)
      << "damaged";
  EXPECT_FALSE(start(true));
  const int status = stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
}

}  // namespace
}  // namespace quorvan::driver
