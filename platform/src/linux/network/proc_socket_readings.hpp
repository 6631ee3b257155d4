#pragma once

// The kernel hands a /proc/net socket table out a page at a time and finds its place again by
// position, so a socket that stays open throughout one reading can still be missed by it while
// others come and go. Two readings in a row are joined: a socket either lists is kept, the
// second's row winning; a row without an inode (time-wait) is kept from the second alone.

#include <cstdint>
#include <unordered_set>
#include <vector>

namespace quorvan::platform {

template <class Row>
std::vector<Row> join_socket_readings(const std::vector<Row>& first, std::vector<Row> second) {
  std::unordered_set<std::uint64_t> listed;
  for (const Row& row : second) listed.insert(row.inode);
  for (const Row& row : first) {
    if (row.inode != 0 && !listed.contains(row.inode)) second.push_back(row);
  }
  return second;
}

}  // namespace quorvan::platform
