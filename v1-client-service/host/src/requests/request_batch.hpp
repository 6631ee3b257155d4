#pragma once

// Which requests of one batch a later request of the same batch supersedes: a later request
// with a greater order value makes an earlier one stale.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace quorvan::v1_client_service {

struct BatchItem {
  std::optional<std::uint64_t> order;  // none: the request carries no order value
};

struct SupersessionMark {
  bool superseded = false;
  std::size_t newest = 0;  // the first later item with the greatest value; meaningful if found
};

// The marks of items [first, end) in order. A range reaching past the batch is a programming
// fault and aborts.
std::vector<SupersessionMark> mark_superseded_requests(const std::vector<BatchItem>& batch,
                                                       std::size_t first, std::size_t end);

}  // namespace quorvan::v1_client_service
