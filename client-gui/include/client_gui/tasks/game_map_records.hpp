#pragma once

// The diagnostics' game map report asks the route service whether it saw traffic for the map
// server the game last joined. The service hands its diagnostic journal out page by page; the
// collection here pages through it within one short budget, hands every event up to the journal's
// newest one at the start to the caller's fold (the report's evidence, map_transfer.hpp), and says
// how much it could read. Nothing here fails: what was read is the answer, and the flags tell a
// partial read apart.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "api_types/pipe/gen2_diagnostic_page.hpp"
#include "api_types/pipe/gen2_pipe.hpp"
#include "base/result.hpp"

namespace quorvan::client_gui {

struct Gen2PipeTarget;

// What one read of the journal came to.
struct GameMapPaging {
  std::uint64_t pages_read = 0;
  bool complete = false;  // read up to the newest event of the first page
  bool loss = false;      // the journal lost events: overwritten, expired, a gap or saturated
};

// Takes each event the read counts, in journal order: the caller's accumulator lives in it.
using GameMapEventFold = std::function<void(const api_types::V1Gen2ServiceDiagnosticEvent&)>;

// One page of the journal for a request, or why there is none; the failure text is not shown.
using Gen2DiagnosticPageSource = std::function<boost::asio::awaitable<
    base::Result<api_types::V1Gen2DiagnosticPage>>(api_types::Bytes16 service_epoch,
                                                   api_types::V1Gen2DiagnosticRequest request)>;

// The pages the route service gives through its request pipe, each only while the instance that
// answered still runs.
Gen2DiagnosticPageSource gen2_pipe_diagnostic_pages(const Gen2PipeTarget& target);

inline constexpr int kGameMapRequestLimit = 16;
inline constexpr std::chrono::milliseconds kGameMapBudget{3000};
inline constexpr std::chrono::milliseconds kGameMapPagePause{75};

struct GameMapPacing {
  std::chrono::milliseconds budget = kGameMapBudget;
  std::chrono::milliseconds pause = kGameMapPagePause;
};

// Runs on the report's own single-threaded runtime, one request at a time; every event up to the
// first page's newest goes to `fold`.
boost::asio::awaitable<GameMapPaging> collect_game_map_records(
    api_types::Bytes16 service_epoch, api_types::V1Gen2DiagnosticRequest first_request,
    Gen2DiagnosticPageSource pages, GameMapEventFold fold, GameMapPacing pacing = {});

}  // namespace quorvan::client_gui
