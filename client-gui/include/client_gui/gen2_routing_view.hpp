#pragma once

// The Gen2 routing view's place in the window: the client's routing controller with its host on
// the window's runtime (the worker task on the request pipe, the blocking jobs of discovery,
// repaints at the controller's deadlines), driven once per frame in the shell's order.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api_types/backend/game_catalog.hpp"
#include "client_core/routing/gen2_controller.hpp"
#include "client_core/routing/gen2_routing_states.hpp"
#include "client_gui/window/gui_runtime.hpp"
#include "client_gui/window/gui_window.hpp"
#include "client_gui/tasks/shared_context.hpp"

namespace quorvan::client_gui {

struct Gen2PipeTarget;

class GuiGen2Host final : public client_core::Gen2ControllerHost {
 public:
  // `session` gives the signed-in account's context, none while signed out.
  GuiGen2Host(GuiRuntime& runtime, client_gui::RepaintRequest repaint,
              std::function<SharedContextHandle()> session);
  ~GuiGen2Host() override;

  bool start_worker(std::shared_ptr<client_core::Gen2CommandChannel> commands,
                    std::shared_ptr<client_core::Gen2UpdateSlot> outcomes) override;
  void start_service_watcher(std::shared_ptr<std::mutex> watch_lock,
                             std::shared_ptr<client_core::ServiceWatch> watch,
                             std::shared_ptr<std::atomic<std::uint8_t>> state) override;
  void start_stop_follow_up() override;
  void run_blocking(std::function<void()> job) override;
  void repaint_after(client_core::Gen2Duration delay) override;
  std::function<void()> repaint_handle() override;

 private:
  GuiRuntime& runtime_;
  client_gui::RepaintRequest repaint_;
  std::function<SharedContextHandle()> session_;
  std::vector<AbortHandle> tasks_;
  std::optional<client_core::Gen2Instant> pending_repaint_;
};

struct Gen2RoutingView {
  client_core::Gen2Controller controller;
  // The window's runtime host; a test may stand in for the worker behind it.
  std::unique_ptr<client_core::Gen2ControllerHost> host;
  Gen2RoutingView(GuiRuntime& runtime, client_gui::RepaintRequest repaint,
                  std::function<SharedContextHandle()> session);
  // Closing the command channel lets the worker stop the route once and end.
  ~Gen2RoutingView();
};

// The frame logic, in the shell's order: the worker's outcome, discovery, the selection and the
// controller. True when discovery changed the settings, which the caller then saves.
bool update_gen2_routing(Gen2RoutingView& view, client_core::AutoRoutingSettings& settings,
                         const std::vector<api_types::GameCatalogEntry>& catalogue,
                         const std::optional<std::string>& account_identity,
                         const client_core::RoutingInputs& inputs);
struct ClientApp;
// The shell's frame step of the view: made on the first frame, fed the app's account, My games
// and catalogue; the status line is left in the app, and a discovery change is saved.
void run_gen2_routing_frame(ClientApp& app, client_gui::GuiWindow& window);

// While the window closes only outcomes are applied and routing is stopped: the worker is told,
// once, by when the route service must have stopped routing.
void close_gen2_routing(client_core::Gen2Controller& controller,
                        const std::optional<std::string>& account_identity,
                        client_core::Gen2Instant stop_deadline);

}  // namespace quorvan::client_gui
