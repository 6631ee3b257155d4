#include "client_gui/gen2_routing_view.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "client_core/games/game_discovery.hpp"
#include "client_core/routing/gen2_routing_controls.hpp"
#include "client_core/routing/gen2_status_line.hpp"
#include "client_core/settings/settings_store.hpp"
#include "client_gui/client_app.hpp"
#include "client_gui/tasks/gen2_pipe_client.hpp"
#include "client_gui/tasks/gen2_worker.hpp"
#include "client_gui/tasks/service_watch_task.hpp"

namespace quorvan::client_gui {

namespace asio = boost::asio;
namespace cc = client_core;

namespace {

asio::awaitable<void> worker_task(SharedContextHandle context, base::BlockingSpawner blocking,
                                  std::shared_ptr<cc::Gen2CommandChannel> commands,
                                  std::shared_ptr<cc::Gen2UpdateSlot> outcomes) {
  Gen2PipeTarget target;
  target.blocking_pool = std::move(blocking);
  auto port = pipe_worker_port(std::move(target), std::move(context));
  auto clock = steady_worker_clock();
  auto running = gen2_worker_task(*port, *clock, *commands, *outcomes);
  co_await std::move(running);
}

asio::awaitable<void> repaint_task(client_gui::RepaintRequest repaint, cc::Gen2Duration delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  auto waiting = timer.async_wait(asio::use_awaitable);
  co_await std::move(waiting);
  repaint();
}

}  // namespace

GuiGen2Host::GuiGen2Host(GuiRuntime& runtime, client_gui::RepaintRequest repaint,
                         std::function<SharedContextHandle()> session)
    : runtime_(runtime), repaint_(std::move(repaint)), session_(std::move(session)) {}

GuiGen2Host::~GuiGen2Host() {
  for (const auto& task : tasks_) task.abort();
}

bool GuiGen2Host::start_worker(std::shared_ptr<cc::Gen2CommandChannel> commands,
                               std::shared_ptr<cc::Gen2UpdateSlot> outcomes) {
  auto context = session_ ? session_() : nullptr;
  if (!context) return false;
  // The worker is not aborted with the host: a closed command channel ends it after its stop.
  runtime_.spawn(worker_task(std::move(context), runtime_.blocking_pool(), std::move(commands),
                             std::move(outcomes)));
  return true;
}

void GuiGen2Host::start_service_watcher(std::shared_ptr<std::mutex> watch_lock,
                                        std::shared_ptr<cc::ServiceWatch> watch,
                                        std::shared_ptr<std::atomic<std::uint8_t>> state) {
  ServiceWatchTarget target;
  target.blocking_pool = runtime_.blocking_pool();
  tasks_.push_back(runtime_.spawn(service_watcher_task(std::move(target), std::move(watch_lock),
                                                       std::move(watch), std::move(state),
                                                       repaint_handle())));
}

// After a route service stop the updater is asked to recover the route; the controller relies on
// no result of it.
void GuiGen2Host::start_stop_follow_up() {
  std::erase_if(tasks_, [](const AbortHandle& task) { return task.finished(); });
  tasks_.push_back(runtime_.spawn(updater_nudge_task(runtime_.blocking_pool())));
}

void GuiGen2Host::run_blocking(std::function<void()> job) {
  // A job the pool refuses is dropped; its answer record closes without a value.
  (void)runtime_.blocking_pool()(std::move(job));
}

void GuiGen2Host::repaint_after(cc::Gen2Duration delay) {
  const auto due = cc::Gen2Clock::now() + delay;
  const auto now = cc::Gen2Clock::now();
  if (pending_repaint_ && *pending_repaint_ > now && *pending_repaint_ <= due) return;
  pending_repaint_ = due;
  std::erase_if(tasks_, [](const AbortHandle& task) { return task.finished(); });
  tasks_.push_back(runtime_.spawn(repaint_task(repaint_, delay)));
}

std::function<void()> GuiGen2Host::repaint_handle() {
  return [repaint = repaint_] { repaint(); };
}

Gen2RoutingView::Gen2RoutingView(GuiRuntime& runtime, client_gui::RepaintRequest repaint,
                                 std::function<SharedContextHandle()> session)
    : controller(cc::new_gen2_controller(cc::scan_game_processes, cc::is_location_present)),
      host(std::make_unique<GuiGen2Host>(runtime, std::move(repaint), std::move(session))) {}

Gen2RoutingView::~Gen2RoutingView() {
  if (controller.worker_channel) controller.worker_channel->close();
}

bool update_gen2_routing(Gen2RoutingView& view, cc::AutoRoutingSettings& settings,
                         const std::vector<api_types::GameCatalogEntry>& catalogue,
                         const std::optional<std::string>& account_identity,
                         const cc::RoutingInputs& inputs) {
  const auto now = cc::Gen2Clock::now();
  const auto wall = std::chrono::system_clock::now().time_since_epoch();
  const auto unix_seconds = wall.count() < 0
                                ? 0
                                : std::chrono::duration_cast<std::chrono::seconds>(wall).count();
  cc::apply_worker_outcome(view.controller, account_identity, now);
  const bool changed = cc::discovery_tick(view.controller, settings, catalogue, *view.host, now,
                                          static_cast<std::uint64_t>(unix_seconds));
  cc::reconcile_selection(view.controller, settings, catalogue, now);
  cc::drive_controller(view.controller, inputs, *view.host, now);
  return changed;
}

void run_gen2_routing_frame(ClientApp& app, client_gui::GuiWindow& window) {
  if (!app.gui_runtime) return;
  if (!app.gen2_routing) {
    app.gen2_routing = std::make_unique<Gen2RoutingView>(
        *app.gui_runtime, window.repaint_request(), [&app]() -> SharedContextHandle {
          return app.account ? app.shared_context : nullptr;
        });
  }
  std::optional<std::string> identity;
  if (app.account) identity = app.account->email;
  cc::RoutingInputs inputs;
  inputs.signed_in = app.account.has_value();
  inputs.paused = app.view_state.settings.auto_routing.paused;
  inputs.has_enabled_games =
      std::any_of(app.view_state.settings.auto_routing.games.begin(), app.view_state.settings.auto_routing.games.end(),
                  [](const auto& entry) { return entry.second.enabled; });
  inputs.busy = app.busy || app.exit_started;
  auto& controller = app.gen2_routing->controller;
  inputs.setup_running = controller.service_state && controller.service_state->load() == 1;
  if (app.exit_started) {
    const auto began = app.close_started_at.value_or(app.first_exit_request.value_or(cc::Gen2Clock::now()));
    close_gen2_routing(controller, identity, began + kCloseStopDeadline);
  } else if (update_gen2_routing(*app.gen2_routing, app.view_state.settings.auto_routing, app.view_state.catalogue_games, identity, inputs)) {
    request_settings_save(app.view_state);
  }
  // The status line and the tables the pages draw are read from the controller at one instant:
  // a reply that turns stale between two readings would have the sidebar and a page disagree.
  const auto now = cc::Gen2Clock::now();
  const auto& routing = app.view_state.settings.auto_routing;
  app.gen2_status_text =
      cc::gen2_status_line(controller, routing, app.view_state.catalogue_games, now);
  app.gen2_tables = gen2_card_tables(app.gen2_routing.get(), routing, now);
}

void close_gen2_routing(cc::Gen2Controller& controller,
                        const std::optional<std::string>& account_identity,
                        cc::Gen2Instant stop_deadline) {
  const auto now = cc::Gen2Clock::now();
  cc::request_stop_for_close(controller, stop_deadline);
  cc::apply_worker_outcome(controller, account_identity, now);
  cc::clear_gen2_controller_state(controller, now);
}

}  // namespace quorvan::client_gui
