/*
 * Runs the startup route check as a coroutine and draws the screens that cover the window while
 * the program is busy or closing. The coroutine leaves its answer in a record guarded by a mutex;
 * a later call from the interface takes it out and applies it to the status slot. The overlay
 * follows a job state that goes from not started to running to done, so the caller has to pass the
 * same job on every frame. Choosing the text is kept apart from drawing it, so the choice depends
 * on no window.
 */
#include "client_gui/views/busy_screens.hpp"

#include <imgui.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cfloat>
#include <utility>

#include "client_core/service/local_command_client.hpp"
#include "client_gui/widgets/theme.hpp"

namespace quorvan::client_gui {

namespace {
constexpr std::string_view kCheckingRoutes = "Checking routes\u2026";
constexpr std::string_view kSigningIn = "Signing in\u2026";
}  // namespace

// Races one status request against a timer and stores whichever result comes first. The record is
// held by shared pointer, so it outlives the wait even if the caller lets go of it.
boost::asio::awaitable<void> startup_route_check_task(std::shared_ptr<StartupRouteCheck> record,
                                                     SharedContextHandle context,
                                                     std::chrono::milliseconds limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The handle is a parameter and not a capture: parameters live in the coroutine frame, while
  // captures would live in the lambda object. The lock in `held` is a local of that frame too, so
  // the context stays locked until the command has answered.
  auto ask = [](SharedContextHandle shared) -> boost::asio::awaitable<
                                                base::Result<api_types::V1ServiceStatus>> {
    auto locking = shared->lock();
    auto held = co_await std::move(locking);
    const api_types::V1ServiceCommand status{api_types::V1ServiceCommand::Status{}};
    auto sending = client_core::send_local_command(held->route_client, status);
    co_return co_await std::move(sending);
  };
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto asking = ask(std::move(context));
  auto waiting = timer.async_wait(boost::asio::use_awaitable);
  // The first to complete wins and the other is cancelled. Index 0 is the request and index 1 the
  // timer. A request that returns an error result still wins, so its own message is stored and not
  // the timeout text.
  auto raced = co_await (std::move(asking) || std::move(waiting));
  base::Result<api_types::V1ServiceStatus> answer =
      raced.index() == 0 ? std::move(std::get<0>(raced))
                         : base::Result<api_types::V1ServiceStatus>(
                               base::fail(std::string(kStartupRouteCheckTimedOut)));
  // Locked only after the last suspension, so the mutex is not held while the coroutine waits.
  std::lock_guard lock(record->mutex);
  record->answer = std::move(answer);
}

// Returns false while no answer has arrived. Taking the answer empties the record, so one answer
// is applied once even when this is called on every frame.
bool take_startup_route_check_answer(StartupRouteCheck& record, RouteStatusSlot& slot) {
  std::optional<base::Result<api_types::V1ServiceStatus>> answer;
  std::uint64_t request = 0;
  {
    // The request number is read under the same lock as the answer, and the lock is released
    // before the slot is changed.
    std::lock_guard lock(record.mutex);
    answer = std::exchange(record.answer, std::nullopt);
    request = record.request;
  }
  if (!answer) return false;
  StatusReply reply = answer->ok() ? StatusReply(std::move(**answer))
                                   : StatusReply(std::move(*answer).error().message);
  apply_status_reply(slot, request, std::move(reply));
  return true;
}

// Moves the job forward and picks the text to show. A running check keeps its text until the task
// finishes, whatever the two flags say by then. Once the job is Done nothing is shown, even while
// signing in.
std::optional<std::string_view> busy_overlay_text(
    StartupCheckJob& job, const std::function<std::optional<AbortHandle>()>& spawn,
    bool signing_in, bool startup_check_wanted) {
  if (auto* running = std::get_if<startup_check_job::Running>(&job)) {
    if (running->task.finished()) {
      job = startup_check_job::Done{};
      return std::nullopt;
    }
    return kCheckingRoutes;
  }
  if (!std::holds_alternative<startup_check_job::NotStarted>(job)) return std::nullopt;
  if (startup_check_wanted) {
    // If nothing could be spawned the job stays NotStarted, so the next call tries again, and the
    // sign-in text can still show meanwhile.
    if (auto task = spawn()) {
      job = startup_check_job::Running{std::move(*task)};
      return kCheckingRoutes;
    }
  }
  if (signing_in) return kSigningIn;
  return std::nullopt;
}

bool busy_overlay(StartupCheckJob& job, client_gui::GuiWindow& window, GuiRuntime& runtime,
                  const std::shared_ptr<StartupRouteCheck>& record,
                  const SharedContextHandle& context, bool signing_in, bool startup_check_wanted) {
  auto spawn = [&]() -> std::optional<AbortHandle> {
    if (!record || !context) return std::nullopt;
    return runtime.spawn(startup_route_check_task(record, context));
  };
  auto text = busy_overlay_text(job, spawn, signing_in, startup_check_wanted);
  if (!text) return false;
  // Asks for another frame soon, so the end of the task is noticed without any user input.
  window.repaint_after(std::chrono::milliseconds(100));
  // A fixed identifier above the window's content, taking its input while it stands.
  theme::full_window("##quorvan_busy", theme::kCentralFill, ImVec2(28, 22),
                     theme::WindowLayer::covering, [&] { theme::show_startup_screen(*text); });
  return true;
}

// The returned function owns the vector but not the characters its views point to, so that text
// must outlive the function.
std::function<void()> closing_screen_content(std::vector<std::string_view> lines) {
  return [lines = std::move(lines)] {
    // Starts the text at 35% of the free height, but at least 24 down: 600 free gives 210, while
    // 50 free gives 24.
    theme::vertical_space(std::max(ImGui::GetContentRegionAvail().y * 0.35F, 24.0F));
    auto centred = [](std::string_view text, float size, bool strong, theme::Rgba colour) {
      const ImVec2 extent = theme::font(size, strong)->CalcTextSizeA(
          size, FLT_MAX, 0, text.data(), text.data() + text.size());
      // Text 100 wide in a window of 400 starts at 150. Text wider than the window starts at 0 and
      // not left of the edge.
      ImGui::SetCursorPosX(std::max((ImGui::GetWindowWidth() - extent.x) / 2, 0.0F));
      theme::label(text, size, colour, strong);
    };
    centred("Closing Quorvan", 24, true, theme::kTextBright);
    theme::vertical_space(10);
    for (std::string_view line : lines) centred(line, 14, false, theme::kTextSecondary);
  };
}

}  // namespace quorvan::client_gui
