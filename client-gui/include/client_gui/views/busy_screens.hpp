#pragma once

// The screens that tell the player to wait: the busy overlay while the client signs in or runs
// its start-up route check (which it starts once), and the body of the close screen.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api_types/status/service_status.hpp"
#include "base/result.hpp"
#include "client_gui/window/gui_runtime.hpp"
#include "client_gui/window/gui_window.hpp"
#include "client_gui/route_status.hpp"
#include "client_gui/tasks/shared_context.hpp"

namespace quorvan::client_gui {

inline constexpr std::string_view kStartupRouteCheckTimedOut = "startup route check timed out";
inline constexpr std::chrono::seconds kStartupRouteCheckLimit{6};

// What the start-up route check left: the route service's status, or why there is none, as the
// answer to the route-service request the check was started as (`request`).
struct StartupRouteCheck {
  std::mutex mutex;
  std::uint64_t request = 0;
  std::optional<base::Result<api_types::V1ServiceStatus>> answer;
};

// Hands the check's answer, once it has come, to the route status as the reply to the check's
// request (a failure as its text); the record is left empty. False while there is no answer.
bool take_startup_route_check_answer(StartupRouteCheck& record, RouteStatusSlot& slot);

// The start-up check's job: not started, running (its task), or done for the rest of the run.
namespace startup_check_job {
struct NotStarted {};
struct Running {
  AbortHandle task;
};
struct Done {};
}  // namespace startup_check_job
using StartupCheckJob =
    std::variant<startup_check_job::NotStarted, startup_check_job::Running, startup_check_job::Done>;

// The start-up route check's task: one status command to the route service's local command
// interface, under the client context's lock and within `limit` ("startup route check timed
// out" past it), its answer kept in the shared record.
boost::asio::awaitable<void> startup_route_check_task(
    std::shared_ptr<StartupRouteCheck> record, SharedContextHandle context,
    std::chrono::milliseconds limit = kStartupRouteCheckLimit);

// Draws the overlay's text over the window this frame, starting the start-up check first when it
// is wanted and has never run; true when the overlay was drawn.
// The check asks through `context`; without one it is not started.
bool busy_overlay(StartupCheckJob& job, client_gui::GuiWindow& window, GuiRuntime& runtime,
                  const std::shared_ptr<StartupRouteCheck>& record,
                  const SharedContextHandle& context, bool signing_in, bool startup_check_wanted);

// The overlay's text for this frame, the job advanced as `busy_overlay` does; none when no
// overlay is drawn. `spawn` starts the check's task.
std::optional<std::string_view> busy_overlay_text(
    StartupCheckJob& job, const std::function<std::optional<AbortHandle>()>& spawn,
    bool signing_in, bool startup_check_wanted);

// The close screen's body: the heading "Closing Quorvan", then one label per line.
std::function<void()> closing_screen_content(std::vector<std::string_view> lines);

}  // namespace quorvan::client_gui
