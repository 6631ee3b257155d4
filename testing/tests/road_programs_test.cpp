// The end-to-end road's own programs: the demo game against the echo destination, and the
// road's orchestration brought up and down on this build.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/file_signature.hpp"
#include "testing/processes/run_program.hpp"
#include "testing/processes/spawned_program.hpp"
#include "testing/machine/temporary_directory.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::testing {
namespace {

// The key=value words of one line.
std::map<std::string, std::string> words_of(const std::string& line) {
  std::map<std::string, std::string> out;
  static const std::regex word(R"(([a-z_]+)=(\S+))");
  for (auto it = std::sregex_iterator(line.begin(), line.end(), word); it != std::sregex_iterator();
       ++it) {
    out[(*it)[1]] = (*it)[2];
  }
  return out;
}

// A TCP connection to 127.0.0.1:`port`; -1 when it fails.
int connect_to_loopback(const std::string& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(std::stoul(port)));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string port_of(const std::string& endpoint) {
  return endpoint.substr(endpoint.rfind(':') + 1);
}

TEST(RoadPrograms, TheDemoGameAndTheEchoDestinationExchangeEveryByteAndTheGameIsTheRecordedPeer) {
  SpawnedProgram echo({QUORVAN_ECHO_DESTINATION});
  const auto ready = words_of(echo.line());
  ASSERT_TRUE(ready.contains("tcp") && ready.contains("udp"));

  SpawnedProgram game({QUORVAN_DEMO_GAME, ready.at("tcp"), ready.at("udp"), "100000", "12"});
  const std::string game_pid = std::to_string(game.pid());
  std::vector<std::string> said;
  ASSERT_EQ(game.finish(said), 0);
  ASSERT_EQ(said.size(), 2u);
  const auto tcp = words_of(said[0]);
  const auto udp = words_of(said[1]);
  EXPECT_EQ(tcp.at("sent"), "100000");
  EXPECT_EQ(tcp.at("received"), "100000");
  EXPECT_EQ(tcp.at("intact"), "yes");
  EXPECT_EQ(udp.at("sent"), "12");
  EXPECT_EQ(udp.at("received"), "12");
  EXPECT_EQ(udp.at("bytes_sent"), udp.at("bytes_received"));

  std::vector<std::string> records;
  ASSERT_EQ(echo.stop(records), 0);
  // The one connection and each datagram are recorded with the game's own socket as the peer,
  // owned by the game's process: no relay stood between them.
  std::size_t connections = 0, datagrams = 0, datagram_bytes = 0;
  for (const auto& record : records) {
    const auto r = words_of(record);
    if (record.starts_with("tcp ")) {
      ++connections;
      EXPECT_EQ(port_of(r.at("peer")), port_of(tcp.at("local"))) << record;
      EXPECT_EQ(r.at("pid"), game_pid) << record;
      EXPECT_EQ(r.at("received"), "100000") << record;
      EXPECT_EQ(r.at("sent"), "100000") << record;
    } else if (record.starts_with("udp ")) {
      ++datagrams;
      datagram_bytes += std::stoul(r.at("bytes"));
      EXPECT_EQ(port_of(r.at("peer")), port_of(udp.at("local"))) << record;
      EXPECT_EQ(r.at("pid"), game_pid) << record;
    } else {
      ADD_FAILURE() << "unexpected record " << record;
    }
  }
  EXPECT_EQ(connections, 1u);
  EXPECT_EQ(datagrams, 12u);
  EXPECT_EQ(std::to_string(datagram_bytes), udp.at("bytes_sent"));
}

// The road's client finds its game by the publisher its catalogue names: each game signed by
// sign-game reads back as its own publisher under the machine's publisher roots, to which each
// signing adds its root, and a game changed after its signing has none.
TEST(RoadPrograms, EachSignedGameReadsBackAsItsPublisherUntilItChanges) {
  namespace fs = std::filesystem;
  test::TemporaryMachine machine;
  const fs::path roots = machine.root() / "ProgramData/Quorvan/publisher-roots.pem";
  fs::create_directories(roots.parent_path());
  const std::vector<std::pair<std::string, std::string>> games = {{"beta.exe", "Beta Games"},
                                                                  {"alpha.exe", "Alpha Games"}};
  for (const auto& [name, publisher] : games) {
    std::ofstream(machine.root() / name, std::ios::binary) << "the bytes of " << name;
    ASSERT_EQ(test::run_program(QUORVAN_SIGN_GAME,
                                {(machine.root() / name).string(), publisher, roots.string()}),
              0);
  }
  for (const auto& [name, publisher] : games) {
    auto read = platform::read_file_publisher(machine.root() / name);
    ASSERT_TRUE(read.ok()) << name << ": " << read.error().message;
    EXPECT_EQ(*read, publisher);
  }
  std::ofstream(machine.root() / "alpha.exe", std::ios::binary | std::ios::app) << "patched";
  EXPECT_FALSE(platform::read_file_publisher(machine.root() / "alpha.exe").ok());
  EXPECT_EQ(test::run_program(QUORVAN_SIGN_GAME, {"alpha.exe", "Alpha Games"}), 2);
}

// In its web mode the destination answers a request's head with a page and records the
// connection with its client as the peer; a head that never ends is answered 400.
TEST(RoadPrograms, TheWebDestinationAnswersARequestAndRecordsItsClient) {
  struct Case {
    const char* sent;
    const char* status_line;
  };
  for (const Case c : {Case{"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
                       Case{"GET / HTTP/1.1\r\nHost: x\r\n", "HTTP/1.1 400 Bad Request\r\n"}}) {
    SpawnedProgram web({QUORVAN_ECHO_DESTINATION, "--http"});
    const auto ready = words_of(web.line());
    ASSERT_TRUE(ready.contains("tcp"));
    const int fd = connect_to_loopback(ready.at("tcp"));
    ASSERT_GE(fd, 0);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length), 0);
    const std::string sent = c.sent;
    ASSERT_EQ(::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(sent.size()));
    ::shutdown(fd, SHUT_WR);
    std::string reply;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, n);
    ::close(fd);
    EXPECT_TRUE(reply.starts_with(c.status_line)) << reply;
    const bool page = std::string_view(c.status_line).find("200") != std::string_view::npos;
    EXPECT_EQ(reply.ends_with("\r\n\r\nhello from the echo destination\n"), page) << reply;

    const auto record = words_of(web.line());
    EXPECT_EQ(record.at("peer"), "127.0.0.1:" + std::to_string(ntohs(local.sin_port)));
    EXPECT_EQ(record.at("pid"), std::to_string(::getpid()));
    EXPECT_EQ(record.at("received"), std::to_string(sent.size()));
    EXPECT_EQ(record.at("sent"), std::to_string(reply.size()));
  }
}

// The long page "/slow" is 1 MiB of the page's line after its head, written a chunk at a time:
// a client that reads it to the end gets every byte, one that goes away after the first bytes
// ends the page there, and the record says how much was written either way.
TEST(RoadPrograms, TheWebDestinationsSlowPageComesWholeOrEndsWhenItsClientGoesAway) {
  constexpr std::size_t kPage = 1u << 20;
  for (const bool read_to_the_end : {true, false}) {
    SCOPED_TRACE(read_to_the_end ? "read to the end" : "gone after the first bytes");
    SpawnedProgram web({QUORVAN_ECHO_DESTINATION, "--http"});
    const auto ready = words_of(web.line());
    ASSERT_TRUE(ready.contains("tcp"));
    const int fd = connect_to_loopback(ready.at("tcp"));
    ASSERT_GE(fd, 0);
    const std::string request = "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    std::string reply;
    char buffer[65536];
    std::size_t body_at = std::string::npos;
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
      reply.append(buffer, static_cast<std::size_t>(n));
      if (body_at == std::string::npos && reply.find("\r\n\r\n") != std::string::npos) {
        body_at = reply.find("\r\n\r\n") + 4;
      }
      if (!read_to_the_end && body_at != std::string::npos && reply.size() > body_at) break;
    }
    ::close(fd);
    ASSERT_NE(body_at, std::string::npos) << reply;
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply.substr(0, body_at);
    EXPECT_NE(reply.find("Content-Length: 1048576\r\n"), std::string::npos)
        << reply.substr(0, body_at);
    const std::string body = reply.substr(body_at);
    // Whatever came of the body is the page's line over and over.
    std::string expected;
    while (expected.size() < body.size()) expected += "hello from the echo destination\n";
    EXPECT_TRUE(body == expected.substr(0, body.size()));
    if (read_to_the_end) {
      EXPECT_EQ(body.size(), kPage);
    }

    const auto record = words_of(web.line());
    ASSERT_TRUE(record.contains("sent")) << "no record";
    const auto sent = std::stoul(record.at("sent"));
    EXPECT_EQ(record.at("received"), std::to_string(request.size()));
    if (read_to_the_end) {
      EXPECT_EQ(sent, reply.size());
    } else {
      EXPECT_GE(sent, reply.size());
      EXPECT_LT(sent, body_at + kPage);
    }
  }
}

// The road on this build: each component comes up and goes down in the reverse order, the demo
// game is routed once its scope is ready, and the run ends with a summary whose verdict says
// that every step holds or at which step the road stops.
#ifdef QUORVAN_ROAD_SCRIPT
TEST(RoadPrograms, TheRoadBringsEachComponentUpAndDownAndSaysWhereItStops) {
  if (::geteuid() != 0) GTEST_SKIP() << "the road runs the game as another user";
  TemporaryDirectory folder;
  // The game and the request pipe's client run as another user, who must reach the root.
  ASSERT_EQ(::chmod(folder.path().c_str(), 0755), 0);
  // This build's sanitized programs carry each of step 8b's connections in about 20 ms on a
  // busy machine, where the demo build's take about 6.
  SpawnedProgram road({"/bin/bash", QUORVAN_ROAD_SCRIPT},
               {std::string("QUORVAN_ROAD_BUILD=") + QUORVAN_BINARY_DIR,
                "QUORVAN_ROAD_MACHINE=" + (folder.path() / "machine").string(),
                "QUORVAN_ROAD_SEQUENTIAL_S=120"});
  std::vector<std::string> lines;
  const int exit_code = road.finish(lines);
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  // A road that stops keeps the service's own account of it in the failure's text, since the
  // machine root goes with the test.
  if (exit_code != 0) {
    for (const char* log : {"route-service.log", "event-log.jsonl"}) {
      std::ifstream kept(folder.path() / "machine" / "road" / log);
      all += std::string("== ") + log + "\n" +
             std::string(std::istreambuf_iterator<char>(kept), std::istreambuf_iterator<char>());
    }
  }
  // 1 is a component that did not come up; the others name a step that failed, judged below.
  ASSERT_TRUE(exit_code == 0 || (exit_code >= 2 && exit_code <= 4)) << exit_code << "\n" << all;

  auto index_of = [&](const std::string& prefix) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].starts_with(prefix)) return static_cast<long>(i);
    }
    return -1L;
  };
  for (const char* component :
       {"machine root", "relay0", "relay1", "echo destination", "web destination",
        "fixture backend", "service manager", "driver host"}) {
    EXPECT_GE(index_of(std::string("up: ") + component), 0) << component << "\n" << all;
  }
  // Down in the reverse order, each cleanly (relay0 was killed on the road); the driver host has
  // no stop but its signal.
  const std::vector<std::string> downs = {
      "down: driver-host exit=143", "down: service-manager exit=0",
      "down: backend exit=0",       "down: web exit=0",
      "down: echo exit=0",          "down: relay1 exit=0"};
  long previous = -1;
  for (const auto& down : downs) {
    const long at = index_of(down);
    EXPECT_GT(at, previous) << down << "\n" << all;
    previous = at;
  }
  // The route service starts on the driver host and its installed root (a failed first start is
  // restarted by the service manager, and the step says so), signs the test account
  // in at the installation's backend under its issued identity, waits out a busy backend's
  // Retry-After without asking it again, and then takes the selection.
  EXPECT_GE(index_of("step 1 route service running: ok"), 0) << all;
  EXPECT_GE(index_of("step 2 sign-in: ok"), 0) << all;
  EXPECT_GE(index_of("step 2b backend busy: ok"), 0) << all;
  EXPECT_GE(index_of("step 3 selection: ok"), 0) << all;
  // Each game's router publishes its scope and the status names both games ready.
  EXPECT_GE(index_of("step 4 route chosen: ok"), 0) << all;
  const long tcp = index_of("game: tcp ");
  const long udp = index_of("game: udp ");
  ASSERT_GE(tcp, 0) << all;
  ASSERT_GE(udp, 0) << all;
  // The game's TCP connection is carried by a relay's Gen2 endpoint under a permit the fixture
  // backend signed: every byte comes back, and the echo destination's one TCP peer of that run
  // is a relay's exit.
  EXPECT_EQ(words_of(lines[tcp]).at("intact"), "yes") << all;
  // The game's datagrams are taken by its scope's UDP worker: none goes direct, whether or not
  // it comes back.
  const long direct = index_of("== step 7 Direct for the demo game");
  std::size_t relayed_tcp = 0;
  for (long i = tcp; i < (direct < 0 ? static_cast<long>(lines.size()) : direct); ++i) {
    const auto& line = lines[static_cast<std::size_t>(i)];
    if (!line.starts_with("echo destination: ")) continue;
    EXPECT_TRUE(line.find("(a relay's exit: relay") != std::string::npos) << line << "\n" << all;
    if (line.starts_with("echo destination: tcp ")) ++relayed_tcp;
  }
  // The game's first play, its second in the live scope (a second UDP socket) and its third
  // once the relays' delays are swapped, each one TCP connection.
  EXPECT_EQ(relayed_tcp, 3u) << all;
  // Of its two relays, the quick one carries the game, under the plan the route service's own
  // measurements of the relays made, and still does once the delays are swapped.
  EXPECT_GE(index_of("step 5q the quick relay carries the game: ok every flow (9) from relay1's"),
            0)
      << all;
  EXPECT_GE(index_of("step 5s the plan in force holds after the swap: ok"), 0) << all;
  EXPECT_GE(index_of("step 5u a second UDP socket in a live scope with every datagram back: ok"),
            0)
      << all;
  // Every datagram comes back through the exit's relay session, the first ones too, which wait
  // for the session while it opens.
  EXPECT_EQ(words_of(lines[udp]).at("received"), "8") << all;
  EXPECT_GE(index_of("step 5 game traffic through the relay: ok"), 0) << all;
  EXPECT_EQ(exit_code, 0) << all;
  EXPECT_GE(index_of("road: every step holds"), 0) << all;
  // curl, a program the tests did not write, selected as the second game, fetches the web
  // destination's page whole over one connection whose peer is a relay's exit.
  EXPECT_GE(index_of("curl: hello from the echo destination"), 0) << all;
  EXPECT_GE(index_of("curl: status=200 bytes=32"), 0) << all;
  // The page fetched again after the driver host's restart, and the long page fetched while
  // relay0 is killed, are one more connection each, a relay's too.
  std::size_t web_connections = 0;
  for (const auto& line : lines) {
    if (!line.starts_with("web destination: tcp ")) continue;
    ++web_connections;
    EXPECT_TRUE(line.find("(a relay's exit: relay") != std::string::npos) << line << "\n" << all;
  }
  EXPECT_EQ(web_connections, 3u) << all;
  EXPECT_GE(index_of("step 5b curl through the relay: ok"), 0) << all;
  // The status the game's scope published while its datagrams went through the exit carries the
  // relay's ping and loss.
  EXPECT_GE(index_of("step 6 ping and loss: ok"), 0) << all;
  // Direct is granted under the selection the game's scope runs under, and the game played again
  // reaches the echo destination itself, every byte and datagram back.
  EXPECT_GE(index_of("step 7 Direct: ok"), 0) << all;
  EXPECT_GE(index_of("step 8 game traffic direct: ok"), 0) << all;
  ASSERT_GE(direct, 0) << all;
  // After the restart the demo game is routed again, under the new plan: its records follow.
  const long replanned = index_of("== step 10c ");
  ASSERT_GT(replanned, direct) << all;
  std::size_t direct_records = 0;
  for (auto i = static_cast<std::size_t>(direct); i < static_cast<std::size_t>(replanned); ++i) {
    if (!lines[i].starts_with("echo destination: ")) continue;
    EXPECT_TRUE(lines[i].ends_with("(not a relay)")) << lines[i] << "\n" << all;
    ++direct_records;
  }
  EXPECT_EQ(direct_records, 9u) << all;
  // curl's connections one after the other, each carried whole from a relay's exit.
  EXPECT_GT(index_of("step 8b sequential connections: ok"), direct) << all;
  // relay0 killed while it carries curl's fetch of the long page: the service resets curl's
  // connection (curl says so), the part of the page curl got is intact and came from relay0.
  const long killed = index_of("down: relay0 exit=137");
  EXPECT_GT(killed, direct) << all;
  const long mid_flow = index_of("step 9 relay killed mid-flow: ok");
  EXPECT_GT(mid_flow, killed) << all;
  const long reset = index_of("curl: curl: (56) ");
  EXPECT_GT(reset, killed) << all;
  EXPECT_LT(reset, mid_flow) << all;
  EXPECT_NE(lines[static_cast<std::size_t>(std::max(reset, 0L))].find("reset"), std::string::npos)
      << all;
  // curl's next connection through it is not carried (nothing reaches the web destination by
  // another road), and the service keeps running and answers its status.
  EXPECT_GT(index_of("step 9b relay killed: ok"), mid_flow) << all;
  // The driver host restarted: the service ends its run on the poisoned native epoch, the
  // service manager restarts it after the restart policy's delay, and the account signs in again
  // under the new instance's epoch.
  const long restarted = index_of("step 10 driver host restarted: ok");
  EXPECT_GE(restarted, 0) << all;
  // Selected again, curl's next connection is carried through a relay within 10 s of the new
  // driver host, before relay0 is killed.
  const long routed_again = index_of("step 10b routed again: ok");
  EXPECT_GT(routed_again, restarted) << all;
  EXPECT_LT(routed_again, killed) << all;
  // The new plan, measured after the swap, leads with relay0, and the demo game follows it.
  const long followed = index_of(
      "step 10c a new plan follows the relays' new delays: ok every flow (9) from relay0's");
  EXPECT_GT(followed, routed_again) << all;
  EXPECT_LT(followed, killed) << all;
  // The summary comes once everything is down.
  EXPECT_GT(index_of("== summary"), index_of("down: relay1 exit=0")) << all;
}
#endif

}  // namespace
}  // namespace quorvan::testing
