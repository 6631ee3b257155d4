#include "testing/processes/process_sockets.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <system_error>

namespace quorvan::testing {

namespace {

// The sockets this process holds open: one descriptor of each, by inode.
std::map<std::string, int> held_sockets() {
  std::map<std::string, int> held;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (ec || !target.starts_with("socket:[")) continue;
    held.emplace(target.substr(8, target.size() - 9), std::stoi(entry.path().filename().string()));
  }
  return held;
}

}  // namespace

std::size_t sockets_connected_to(std::uint16_t port) {
  const auto held = held_sockets();
  std::size_t count = 0;
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
          inode;
      const auto colon = remote.rfind(':');
      if (colon == std::string::npos || !held.contains(inode)) continue;
      if (std::stoul(remote.substr(colon + 1), nullptr, 16) == port) ++count;
    }
  }
  return count;
}

std::size_t sockets_bound_to(const std::vector<std::uint16_t>& ports) {
  std::size_t count = 0;
  for (const auto& [inode, fd] : held_sockets()) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) continue;
    std::uint16_t port = 0;
    if (address.ss_family == AF_INET) {
      port = ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
    } else if (address.ss_family == AF_INET6) {
      port = ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
    } else {
      continue;
    }
    if (port != 0 && std::find(ports.begin(), ports.end(), port) != ports.end()) ++count;
  }
  return count;
}

}  // namespace quorvan::testing
