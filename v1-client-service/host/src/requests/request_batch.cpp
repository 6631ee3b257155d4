#include "request_batch.hpp"

#include <cstdio>
#include <cstdlib>

namespace quorvan::v1_client_service {

std::vector<SupersessionMark> mark_superseded_requests(const std::vector<BatchItem>& batch,
                                                       std::size_t first, std::size_t end) {
  if (first > end || end > batch.size()) {
    std::fputs("request batch range beyond the batch\n", stderr);
    std::abort();
  }
  std::vector<SupersessionMark> marks;
  marks.reserve(end - first);
  for (std::size_t i = first; i < end; ++i) {
    SupersessionMark mark;
    if (batch[i].order) {
      std::optional<std::uint64_t> greatest;
      for (std::size_t j = i + 1; j < batch.size(); ++j) {
        if (!batch[j].order) continue;
        // Strictly greater: the first of equal greatest values stays the newest.
        if (!greatest || *batch[j].order > *greatest) {
          greatest = batch[j].order;
          mark.newest = j;
        }
      }
      mark.superseded = greatest && *greatest > *batch[i].order;
    }
    marks.push_back(mark);
  }
  return marks;
}

}  // namespace quorvan::v1_client_service
