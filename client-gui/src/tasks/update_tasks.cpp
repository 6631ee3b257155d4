#include "client_gui/tasks/update_tasks.hpp"

#include <utility>

#include "base/run_blocking.hpp"
#include "client_gui/client_app.hpp"
#include "platform/files/machine_root.hpp"
#include "platform/processes/program_start.hpp"

namespace quorvan::client_gui {
namespace asio = boost::asio;
namespace cc = client_core;

namespace {

asio::awaitable<void> update_check_task(AppMessageSender sender, UpdaterServices services,
                                        base::BlockingSpawner pool, bool manual) {
  cc::UpdateAnswer answer = base::fail(cc::UpdateError{cc::UpdaterRequestError{
      "the update check could not run", std::nullopt}});
  if (manual) {
    auto checking = services.manual_check();
    answer = co_await std::move(checking);
  } else {
    auto checking = base::run_blocking(pool, services.periodic_check);
    auto checked = co_await std::move(checking);
    if (checked) answer = std::move(*checked);
  }
  sender.send(app_message::UpdateCheckFinished{manual, std::move(answer)});
}

asio::awaitable<void> install_request_task(AppMessageSender sender, UpdaterServices services,
                                           base::BlockingSpawner pool) {
  auto requesting = base::run_blocking(pool, services.start_install);
  auto requested = co_await std::move(requesting);
  base::Result<void, cc::UpdateError> outcome;
  if (!requested) {
    outcome = base::fail(cc::UpdateError{
        cc::UpdaterRequestError{"the update request could not run", std::nullopt}});
  } else if (!*requested) {
    outcome = base::fail(cc::UpdateError{std::move(requested->error())});
  }
  sender.send(app_message::UpdateStartFinished{std::move(outcome)});
}

}  // namespace

UpdateActions app_update_actions(ClientApp& app) {
  UpdateActions actions;
  actions.check_games_open = [&app](bool force) {
    cc::GamesOpenCheck check = app.update.update_mode;
    cc::check_games_open(check, force, app.view_state.settings.auto_routing, app.view_state.catalogue_games,
                         app.updater.find_running, UpdateClock::now());
    return check;
  };
  actions.start_install = [&app](const cc::AvailableUpdate&) {
    if (!app.shared_context || !app.gui_runtime || !app.message_sender) return false;
    std::erase_if(app.task_list, [](const AbortHandle& handle) { return handle.finished(); });
    app.task_list.push_back(app.gui_runtime->spawn(install_request_task(
        *app.message_sender, app.updater, app.gui_runtime->blocking_pool())));
    return true;
  };
  actions.exit_for_update = [&app] {
    if (!app.first_exit_request) app.first_exit_request = UpdateClock::now();
    app.stop_background_work();
  };
  return actions;
}

bool start_update_check(ClientApp& app, bool manual) {
  auto& flow = app.update;
  if (!app.installed_client || !app.shared_context || !app.gui_runtime || !app.message_sender ||
      flow.update_check_running || flow.updating || flow.update_queued) {
    return false;
  }
  flow.update_check_running = true;
  flow.last_update_check = UpdateClock::now();
  std::erase_if(app.task_list, [](const AbortHandle& handle) { return handle.finished(); });
  app.task_list.push_back(app.gui_runtime->spawn(update_check_task(
      *app.message_sender, app.updater, app.gui_runtime->blocking_pool(), manual)));
  return true;
}

void update_frame(ClientApp& app, bool leaving, UpdateClock::time_point now) {
  auto& flow = app.update;
  if (!leaving && !flow.update_check_running && !flow.updating &&
      now - flow.last_update_check >= kUpdateCheckEvery) {
    start_update_check(app, false);
  }
  update_flow_frame(flow, app.busy, app_update_actions(app), leaving);
}

void update_action(ClientApp& app) {
  auto& flow = app.update;
  if (!app.installed_client || flow.updating || flow.update_check_running || flow.update_queued) {
    return;
  }
  flow.manual_check_text.reset();
  if (flow.available_update) {
    choose_update(flow, app.busy, *flow.available_update, app_update_actions(app));
    return;
  }
  start_update_check(app, true);
}

UpdateControl update_control(const ClientApp& app) {
  const auto& flow = app.update;
  if (!app.installed_client) return {};
  if (flow.updating || flow.update_queued) return {"Update queued", 0};
  if (flow.update_check_running) return {"Checking for updates\u2026", 0};
  if (!flow.available_update) return {"Check for updates", 1};
  return {std::string(update_button_label(flow.update_mode)), 1};
}

base::Status start_launcher_beside(const std::filesystem::path& own_program) {
  platform::ProgramLaunch launch;
  launch.program = own_program.parent_path() / kLauncherFile;
  auto started = platform::start_program(launch);
  if (!started) {
    return base::fail("the launcher " + launch.program.string() +
                      " could not be started: " + started.error().display());
  }
  return {};  // dropped: it runs on by itself
}

base::Status start_launcher_after_update() {
  auto own = platform::current_program_path();
  if (!own) return base::fail(own.error());
  return start_launcher_beside(*own);
}

bool update_panel_wanted(const UpdateFlow& flow) {
  return flow.updating || flow.update_queued || flow.available_update ||
         flow.update_error_text || flow.update_window_open;
}

}  // namespace quorvan::client_gui
