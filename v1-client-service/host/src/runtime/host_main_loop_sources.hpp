#pragma once

// The host main loop's sources in their fixed priority order, and the choice of the one a step
// serves, apart from what serving each one does (host_main_loop.cpp).

#include <array>
#include <cstdint>
#include <optional>

namespace quorvan::v1_client_service {

enum class HostLoopSource : std::uint8_t {
  stop_flag,
  configuration,
  withdrawal,
  completion_observer,
  request_input,
  finished_actor,
  host_tick,
  system_event,
  request_channel,
};

// Every step looks at the sources in this order, with no rotation: a source later in it is
// served only while none before it is ready.
inline constexpr std::array<HostLoopSource, 9> kHostLoopSourceOrder{
    HostLoopSource::stop_flag,           HostLoopSource::configuration,
    HostLoopSource::withdrawal,          HostLoopSource::completion_observer,
    HostLoopSource::request_input,       HostLoopSource::finished_actor,
    HostLoopSource::host_tick,           HostLoopSource::system_event,
    HostLoopSource::request_channel,
};

// What serving a source did to the run.
enum class HostLoopServed : std::uint8_t { served, ended };

// One step over `sources`, which answers ready(source) and serve(source): serves the first
// ready source in the order above and returns what that did; none when no source is ready.
// A source's readiness may take its item (a task's end, a queued request), so no source after
// the one served is asked.
template <class Sources>
std::optional<HostLoopServed> serve_first_ready_source(Sources& sources) {
  for (auto source : kHostLoopSourceOrder) {
    if (sources.ready(source)) return sources.serve(source);
  }
  return std::nullopt;
}

}  // namespace quorvan::v1_client_service
