#include "client_gui/client_app.hpp"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "client_core/settings/client_backend_config.hpp"
#include "client_core/games/game_suggestions.hpp"
#include "client_core/routing/gen2_routing_controls.hpp"
#include "client_core/games/png_reader.hpp"
#include "client_core/redaction.hpp"
#include "client_core/settings/settings_store.hpp"
#include "client_gui/gen2_routing_view.hpp"
#include "client_gui/tasks/gen2_pipe_client.hpp"
#include "client_gui/tasks/catalogue_fetch.hpp"
#include "client_gui/views/close_screen.hpp"
#include "client_gui/views/main_area.hpp"
#include "client_gui/relay_regions.hpp"
#include "relay_network_task.hpp"
#include "client_gui/views/diagnostics_page.hpp"
#include "client_gui/views/route_map.hpp"
#include "client_gui/views/route_panel.hpp"
#include "client_gui/tasks/session_stop.hpp"
#include "client_gui/widgets/theme.hpp"
#include "client_core/view_helpers.hpp"
#include "client_gui/window/single_instance.hpp"
#include "client_gui/window/start_menu.hpp"
#include "client_gui/window/start_with_windows.hpp"
#include "platform/files/machine_root.hpp"
#include "platform/model/shell_open.hpp"

namespace quorvan::client_gui {
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The shell's palette.
ImVec4 rgb(int r, int g, int b) {
  return ImVec4(static_cast<float>(r) / 255.0F, static_cast<float>(g) / 255.0F,
                static_cast<float>(b) / 255.0F, 1.0F);
}
const ImVec4 kMainText = rgb(247, 249, 252);
const ImVec4 kMutedText = rgb(154, 168, 186);
const ImVec4 kAccent = rgb(216, 255, 69);
const ImVec4 kErrorText = rgb(255, 112, 112);
const ImVec4 kPlainFill = rgb(17, 25, 35);
const ImVec4 kPlainBorder = rgb(38, 50, 67);
const ImVec4 kErrorBorder = rgb(94, 45, 51);
const ImVec4 kErrorFill = rgb(45, 24, 28);
const ImVec4 kNoticeBorder = rgb(89, 101, 43);
const ImVec4 kNoticeFill = rgb(31, 35, 20);
const ImVec4 kWindowFill = rgb(10, 15, 22);
const ImVec4 kPrimaryLabel = rgb(17, 22, 0);

constexpr float kBodySize = 14;
constexpr float kColumnWidth = 380;
constexpr float kRoutePanelWidth = 880;
constexpr std::string_view kSampleEmail = "you@example.com";

std::optional<fs::path> client_file(std::string_view name) {
  auto folder = client_core::locate_client_data_directory();
  if (!folder) return std::nullopt;
  return *folder / std::string(name);
}

void text_line(const client_gui::GuiWindow& window, client_gui::FontFace face, float size,
               const ImVec4& colour, std::string_view text) {
  ImGui::PushFont(window.font(face, size));
  ImGui::PushStyleColor(ImGuiCol_Text, colour);
  ImGui::PushTextWrapPos(theme::wrap_position());
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  ImGui::PopFont();
  client_gui::record_drawn_text(text);
}

// A bordered box holding one wrapped text: the notice and error boxes.
void text_box(const client_gui::GuiWindow& window, const char* id, const ImVec4& border,
              const ImVec4& fill, const ImVec4& colour, std::string_view text) {
  constexpr float kPadding = 12;
  float width = ImGui::GetContentRegionAvail().x;
  ImGui::PushFont(window.font(client_gui::FontFace::sans, 13));
  ImVec2 size = ImGui::CalcTextSize(text.data(), text.data() + text.size(), false,
                                    width - 2 * kPadding);
  ImGui::PopFont();
  ImGui::PushStyleColor(ImGuiCol_ChildBg, fill);
  ImGui::PushStyleColor(ImGuiCol_Border, border);
  ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 8);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(kPadding, kPadding));
  ImGui::BeginChild(id, ImVec2(width, size.y + 2 * kPadding), true,
                    ImGuiWindowFlags_NoScrollbar);
  text_line(window, client_gui::FontFace::sans, 13, colour, text);
  ImGui::EndChild();
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor(2);
}

bool primary_button(const client_gui::GuiWindow& window, std::string_view label, ImVec2 size,
                    bool enabled) {
  size.x = std::max(size.x, 150.0F);
  size.y = std::max(size.y, 42.0F);
  ImGui::PushFont(window.font(client_gui::FontFace::sans_bold, 15));
  ImGui::PushStyleColor(ImGuiCol_Text, kPrimaryLabel);
  ImGui::PushStyleColor(ImGuiCol_Button, kAccent);
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, kAccent);
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, kAccent);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 10);
  ImGui::BeginDisabled(!enabled);
  std::string id = std::string(label) + "##primary";
  bool clicked = ImGui::Button(id.c_str(), size);
  ImGui::EndDisabled();
  ImGui::PopStyleVar();
  ImGui::PopStyleColor(4);
  ImGui::PopFont();
  client_gui::record_drawn_text(label, enabled);
  return clicked && enabled;
}

// True when Enter was pressed in the field.
bool text_input(const client_gui::GuiWindow& window, const char* id, std::string_view hint,
                std::string& value, bool masked) {
  ImGui::PushFont(window.font(client_gui::FontFace::sans, kBodySize));
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(12, (42 - kBodySize) / 2));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 8);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1);
  ImGui::PushStyleColor(ImGuiCol_FrameBg, kPlainFill);
  ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, kPlainFill);
  ImGui::PushStyleColor(ImGuiCol_FrameBgActive, kPlainFill);
  ImGui::PushStyleColor(ImGuiCol_Border, kPlainBorder);
  ImGui::PushStyleColor(ImGuiCol_Text, kMainText);
  ImGui::SetNextItemWidth(-1);
  std::string hint_text(hint);
  const bool entered = ImGui::InputTextWithHint(
      id, hint_text.c_str(), &value,
      ImGuiInputTextFlags_EnterReturnsTrue |
          (masked ? ImGuiInputTextFlags_Password : ImGuiInputTextFlags_None));
  ImGui::PopStyleColor(5);
  ImGui::PopStyleVar(3);
  ImGui::PopFont();
  if (value.empty()) client_gui::record_drawn_text(hint);
  return entered;
}

void space(float points) { ImGui::Dummy(ImVec2(0, points)); }

std::string trimmed(std::string_view text) {
  auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && blank(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && blank(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return std::string(text);
}

// The sign-in form: heading, the two inputs, the error line, the button and the link.
void show_sign_in_form(ClientApp& app, const client_gui::GuiWindow& window) {
  text_line(window, client_gui::FontFace::sans_bold, 24, kMainText, "Sign in");
  space(22);
  text_line(window, client_gui::FontFace::sans_bold, 13, kMutedText, "Email");
  // Enter in either field submits the form, as the button does.
  bool entered = text_input(window, "##email", kSampleEmail, app.sign_in_email, false);
  space(12);
  text_line(window, client_gui::FontFace::sans_bold, 13, kMutedText, "Password");
  entered = text_input(window, "##password", "Password", app.sign_in_password, true) || entered;
  if (app.error_text) {
    space(10);
    if (app.sign_in_advice) {
      text_line(window, client_gui::FontFace::sans_bold, 13, kErrorText, *app.sign_in_advice);
      space(2);
      text_line(window, client_gui::FontFace::sans, 12, kMutedText,
                client_core::redact_private_text(*app.error_text));
    } else {
      text_line(window, client_gui::FontFace::sans, 13, kErrorText,
                client_core::redact_private_text(*app.error_text));
    }
  }
  space(20);
  std::string_view label = app.busy ? "Signing in..." : "Sign in";
  if (primary_button(window, label, ImVec2(ImGui::GetContentRegionAvail().x, 46),
                     app.sign_in_enabled()) ||
      entered) {
    app.submit_sign_in();
  }
  space(8);
  constexpr std::string_view kForgot = "Forgot your password?";
  ImGui::PushFont(window.font(client_gui::FontFace::sans, 13));
  ImGui::PushStyleColor(ImGuiCol_Text, kAccent);
  ImGui::TextUnformatted(kForgot.data(), kForgot.data() + kForgot.size());
  ImGui::PopStyleColor();
  ImGui::PopFont();
  client_gui::record_drawn_text(kForgot);
  if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  if (ImGui::IsItemClicked() && !app.account_site.empty()) {
    (void)platform::open_in_browser(app.account_site + "/forgot-password");
  }
}

void show_signed_out_panel(ClientApp& app, const client_gui::GuiWindow& window) {
  if (app.logo_texture) {
    ImGui::Image(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(app.logo_texture->id)),
                 ImVec2(48, 48));
    ImGui::SameLine();
  }
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 8);
  text_line(window, client_gui::FontFace::sans_bold, 24, kMainText, kAppName);
  space(26);
  if (app.has_saved_sign_in) {
    text_line(window, client_gui::FontFace::sans, kBodySize, kMutedText, "Signing you in...");
    return;
  }
  show_sign_in_form(app, window);
}

asio::awaitable<void> sign_in_task(AppMessageSender sender, SharedContextHandle context,
                                   std::string email, std::string password) {
  auto lock = co_await context->lock();
  // Named before the co_await: this compiler destroys a temporary of that expression twice.
  auto signing_in = run_sign_in(*lock, std::move(email), std::move(password));
  auto account = co_await std::move(signing_in);
  sender.send(app_message::SignInFinished{std::move(account)});
}

asio::awaitable<void> account_restore_task(AppMessageSender sender, SharedContextHandle context) {
  auto fetching = load_account(std::move(context));
  auto account = co_await std::move(fetching);
  sender.send(app_message::SavedSignInRestored{std::move(account)});
}

// The device identity query is slow: done once at start-up, later callers find it cached. It
// reads only the context's blocking pool, set before the context was shared.
asio::awaitable<void> fingerprint_warm_task(SharedContextHandle context) {
  auto warming = warm_device_fingerprint(context->unlocked());
  co_await std::move(warming);
}

asio::awaitable<void> account_refresh_task(AppMessageSender sender, SharedContextHandle context) {
  auto fetching = refresh_account(std::move(context));
  auto account = co_await std::move(fetching);
  sender.send(app_message::AccountRefreshed{std::move(account)});
}

// A missing or unreadable file counts as empty.
std::string read_trimmed(const std::optional<fs::path>& path) {
  if (!path) return {};
  std::ifstream in(*path, std::ios::binary);
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  return trimmed(text.str());
}

}  // namespace

LegacyChoices read_legacy_choices() {
  LegacyChoices choices;
  choices.region = std::string(kDefaultRegion);
  std::string route_text = read_trimmed(legacy_route_file());
  std::vector<std::string> pieces;
  for (std::size_t at = 0;;) {
    auto comma = route_text.find(',', at);
    pieces.push_back(route_text.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  auto regions = relay_region_codes();
  if (std::find(regions.begin(), regions.end(), pieces.front()) != regions.end()) {
    choices.region = pieces.front();
  }
  if (pieces.size() > 1) {
    auto routes = route_ids_for_exit_region(choices.region);
    if (std::find(routes.begin(), routes.end(), pieces[1]) != routes.end()) choices.route = pieces[1];
  }
  // The retired game's players had no relays in Corwen or Frankfurt.
  if (read_trimmed(selected_game_file()) == kLegacyGame) {
    choices.migrated_game = true;
    if (choices.region == "dfw" || choices.region == "fra") {
      choices.region = std::string(kDefaultRegion);
      choices.route.reset();
    }
  }
  return choices;
}

namespace {

// A failed sign-in in the player's words, with what to do; none for a failure without one.
std::optional<std::string> sign_in_failure_advice(const ApiError& error) {
  const client_core::FailureLayer* kind = error.kind();
  if (kind == nullptr) return std::nullopt;
  if (const auto* refused = std::get_if<client_core::HttpStatusError>(kind)) {
    const auto status = refused->status();
    if (status == 400 || status == 401 || status == 403) return std::string(kWrongSignInAdvice);
    if (status >= 500) return std::string(kSignInServersAdvice);
    return std::nullopt;
  }
  if (const auto* failed = std::get_if<backend_client::Failure>(kind)) {
    const std::string why = failed->timed_out ? "no answer in time" : failed->detail;
    return client_core::ApiUnreachable(why).display() + ". " + std::string(kUnreachableAdvice);
  }
  if (std::holds_alternative<client_core::ApiUnreachable>(*kind)) {
    return std::get<client_core::ApiUnreachable>(*kind).display() + ". " +
           std::string(kUnreachableAdvice);
  }
  return std::nullopt;
}

void take_account(ClientApp& app, api_types::AccountResponse account) {
  app.sign_in_email.clear();
  app.account = std::move(account);
  app.last_account_refresh = std::chrono::steady_clock::now();
  app.error_text.reset();
  app.routing_notice.reset();
}

// A status refresh's answer: a failure while connected leaves the connection interrupted with
// the failure's text; the service's own failure text is shown, and leaves the state interrupted
// unless it names the earlier route service in the way; any other status is taken as it is.
void apply_status_refresh(ClientApp& app, const base::Result<client_core::RouteSummary>& summary) {
  app.status_poll_running = false;
  if (!summary) {
    if (app.status_summary.state == ConnectionState::connected) {
      app.status_summary.state = ConnectionState::interrupted;
    }
    app.error_text = summary.error().message;
    return;
  }
  StatusSummary next = app.status_summary;
  next.route_id = summary->logical_route;
  using Kind = client_core::RoutePhase::Kind;
  switch (summary->phase.kind) {
    case Kind::Idle: next.state = ConnectionState::disconnected; break;
    case Kind::Connecting: next.state = ConnectionState::connecting; break;
    case Kind::Connected: next.state = ConnectionState::connected; break;
    case Kind::Failed: next.state = ConnectionState::message; break;
  }
  next.message = summary->phase.failure;
  if (next.state == ConnectionState::message) {
    app.error_text = next.message;
    if (!client_core::is_old_service_conflict(next.message)) {
      next.state = ConnectionState::interrupted;
    }
    app.status_summary = std::move(next);
    return;
  }
  update_traffic_rates(app.traffic_meter, next);
  app.status_summary = std::move(next);
}

void apply_service_event(ClientApp& app, ServiceEvent event) {
  std::visit(
      [&app](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, service_event::SnapshotMade>) {
          app.service_snapshot = std::move(e.snapshot);
        } else if constexpr (std::is_same_v<E, service_event::StatusRefreshed>) {
          apply_status_refresh(app, e.summary);
        }
        // The route status check and the game-watch release are started by no view here.
      },
      event);
}

// A refresh that failed keeps the player signed in, unless the saved sign-in itself expired;
// the notice says what happened.
void apply_account_refresh(ClientApp& app, ApiResult<api_types::AccountResponse> account) {
  app.account_refresh_running = false;
  if (account) {
    app.routing_notice.reset();
    app.account = std::move(*account);
    return;
  }
  const auto* kind = account.error().kind();
  if (is_saved_login_expired(account.error())) {
    app.account.reset();
    app.routing_notice.reset();
    app.error_text = "saved login expired; sign in again";
  } else if (kind != nullptr && std::holds_alternative<client_core::RateLimited>(*kind)) {
    app.routing_notice = std::get<client_core::RateLimited>(*kind).display() +
                         ". You're still signed in.";
  } else if (kind != nullptr && std::holds_alternative<client_core::AccessDenied>(*kind)) {
    app.routing_notice = std::get<client_core::AccessDenied>(*kind).display();
  } else {
    app.routing_notice =
        "Can't reach Quorvan right now. You're still signed in and Quorvan will keep trying.";
  }
}

// The relay network of the session that asked for it: the network replaces the route views'
// one, and a fuller pass its estimates; a pass that brought no network changes nothing.
void apply_relay_network(ClientApp& app, app_message::RelayNetworkLoaded loaded) {
  if (loaded.tag != app.session_generation) return;
  app.network_map_running = false;
  if (!loaded.network) return;
  app.network_map.network = std::move(*loaded.network);
  app.relay_network_known = true;
  if (!loaded.with_estimates) return;
  app.network_map.route_latency_ms.clear();
  for (const auto& [route, latency] : loaded.estimates.latency_by_route) {
    if (latency) app.network_map.route_latency_ms[route] = *latency;
  }
  app.network_map.route_estimates.clear();
  for (auto& [route, estimate] : loaded.estimates.estimate_by_route) {
    app.network_map.route_estimates[route] = std::move(estimate);
  }
}

}  // namespace

const std::vector<std::uint8_t>& logo_pixels() {
  static const std::vector<std::uint8_t> pixels = [] {
    auto image = client_core::decode_png_rgba(logo_image_png(), {32, 32});
    // The image is part of the program; one of another size would leave the window without one.
    if (!image || image->width != 32 || image->height != 32) return std::vector<std::uint8_t>();
    return std::move(image->rgba);
  }();
  return pixels;
}

std::vector<float> view_font_sizes() {
  // Every size the views draw text at; the painter scales the nearest for any other.
  std::vector<float> sizes = {kBodySize, 10, 11, 11.5F, 12, 12.5F, 13, 15, 16, 17, 22, 23, 24, 30};
  for (const auto& more : {route_map_font_sizes(), diagnostics_page_font_sizes()}) {
    for (float size : more) {
      if (std::ranges::find(sizes, size) == sizes.end()) sizes.push_back(size);
    }
  }
  return sizes;
}

client_gui::GuiWindowOptions main_window_options() {
  return {std::string(kAppName), kWindowWidth, kWindowHeight, kWindowMinWidth, kWindowMinHeight,
          logo_pixels(), view_font_sizes()};
}

std::optional<fs::path> legacy_route_file() { return client_file("route.txt"); }
std::optional<fs::path> selected_game_file() { return client_file("selected-game.txt"); }
std::optional<fs::path> last_quit_notice_file() {
  return client_file("last-quit-unconfirmed.txt");
}

ClientAppConfig client_app_config(std::vector<std::string> arguments) {
  ClientAppConfig config;
  config.arguments = std::move(arguments);
  auto data = platform::program_data_dir();
  if (!data) {
    config.backend_error = data.error().message;
    return config;
  }
  auto read = client_core::read_client_backend_config(*data);
  if (!read) {
    config.backend_error = read.error().message;
    return config;
  }
  config.account_site = std::move(read->account_site);
  config.backend = std::move(read->backend);
  return config;
}

ClientApp::~ClientApp() {
  if (start_menu_thread && start_menu_thread->joinable()) start_menu_thread->join();
  // The routing view closes its worker's channel first, so the worker stops its route.
  gen2_routing.reset();
  // The route request tasks end, and their handles go, while the runtime that runs them lives.
  if (route_tasks && gui_runtime) {
    boost::asio::co_spawn(boost::asio::make_strand(gui_runtime->executor()), route_tasks->stop(),
                          boost::asio::use_future)
        .get();
  }
  if (route_client) client_core::release_route_tasks(*route_client);
  route_tasks.reset();
  // Tasks hold the context and the sender; the runtime ends them before the rest goes.
  gui_runtime.reset();
}

bool ClientApp::sign_in_enabled() const {
  return !busy && shared_context != nullptr && !trimmed(sign_in_email).empty() &&
         !sign_in_password.empty();
}

void ClientApp::submit_sign_in() {
  if (!sign_in_enabled()) return;
  std::string email = trimmed(sign_in_email);
  std::string password = std::exchange(sign_in_password, std::string());
  busy = true;
  error_text.reset();
  update.update_error_text.reset();
  // Nothing of a previous account's routing survives: pending intents are superseded and the
  // route state cleared.
  if (route_client) {
    (void)client_core::reset_route_client(*route_client);
  }
  gui_runtime->spawn(sign_in_task(*message_sender, shared_context, std::move(email),
                                  std::move(password)));
}

void ClientApp::start_account_refresh() {
  if (cancel_flag->load() || shared_context == nullptr || account_refresh_running) return;
  account_refresh_running = true;
  last_account_refresh = std::chrono::steady_clock::now();
  std::erase_if(task_list, [](const AbortHandle& handle) { return handle.finished(); });
  task_list.push_back(gui_runtime->spawn(account_refresh_task(*message_sender, shared_context)));
}

void ClientApp::start_network_map() {
  if (network_map_running || !account || shared_context == nullptr || !gui_runtime) return;
  const auto now = std::chrono::steady_clock::now();
  network_map_running = true;
  network_map_started_at = now;
  // The estimates ask the backend once per enabled route: every 2 minutes, not every pass.
  const bool full = !last_full_map_at || now - *last_full_map_at >= kFullNetworkMapEvery;
  if (full) last_full_map_at = now;
  std::erase_if(task_list, [](const AbortHandle& handle) { return handle.finished(); });
  task_list.push_back(gui_runtime->spawn(
      relay_network_task(*message_sender, shared_context, full, session_generation)));
}

void ClientApp::start_status_refresh() {
  if (status_poll_running || shared_context == nullptr || !gui_runtime) return;
  status_poll_running = true;
  status_poll_at = std::chrono::steady_clock::now();
  std::erase_if(task_list, [](const AbortHandle& handle) { return handle.finished(); });
  ServiceEventPost post = [sender = *message_sender](ServiceEvent event) mutable {
    (void)sender.send(app_message::ServiceTaskEvent{std::move(event)});
  };
  task_list.push_back(gui_runtime->spawn(refresh_service_status_task(
      shared_context, route_tasks, std::move(post), skip_route_observation)));
}

void ClientApp::stop_background_work() {
  if (exit_started || exit_closing) return;
  cancel_flag->exchange(true);
  for (const auto& handle : task_list) handle.abort();
  task_list.clear();
  account_refresh_running = false;
  status_poll_running = false;
  if (route_client) {
    (void)client_core::reset_route_client(*route_client);
  }
  exit_started = true;
  exit_closing = false;
  ++service_request_number;
}

base::Result<std::unique_ptr<ClientApp>> create_client_app(client_gui::GuiWindow& window,
                                                           ClientAppConfig config) {
  // Before anything else: a session that ends must find the window listening.
  if (auto handler = register_shutdown_handler(window); !handler) return base::fail(handler.error());
  auto app = std::make_unique<ClientApp>();
  // The periodic account refresh counts from here until an account arrives.
  app->last_account_refresh = std::chrono::steady_clock::now();
  app->account_site = std::move(config.account_site);
  app->updater = std::move(config.updater);
  if (auto folder = client_core::locate_client_data_directory()) {
    app->window_position = std::make_unique<WindowPositionKeeper>(*folder, window);
  }
  theme::apply_client_style();
  const auto& logo = logo_pixels();
  if (auto texture = window.upload_texture(kLogoTexture, 32, 32, logo, true)) {
    app->logo_texture = *texture;
  }
  auto channel = make_app_message_channel(window.repaint_request());
  app->message_sender.emplace(std::move(channel.sender));
  app->message_receiver.emplace(std::move(channel.receiver));
  // This desktop has no tray host: the client runs without a tray, with no message.
  app->has_tray = false;

  // The runtime comes first here: the context's blocking calls run on its pool.
  auto runtime = GuiRuntime::start();
  if (!runtime) return base::fail(runtime.error());
  app->gui_runtime = std::move(runtime).value();
  app->route_tasks = std::make_shared<client_core::RouteRequestTasks>(app->gui_runtime->executor());
  if (config.backend) {
    config.backend->blocking_pool = app->gui_runtime->blocking_pool();
    auto context = client_core::new_client_context(*config.backend, true);
    if (context) {
      app->has_saved_sign_in = context->refresh_token.has_value();
      app->route_client = client_core::clone_route_client(*context);
      app->shared_context =
          std::make_shared<SharedContext>(std::move(*context));
      app->gui_runtime->spawn(fingerprint_warm_task(app->shared_context));
    } else {
      app->startup_error = context.error().message;
    }
  } else {
    app->startup_error = config.backend_error.empty() ? std::string(kApiUnconfigured)
                                                      : std::move(config.backend_error);
  }

  // The earlier client's choices: "route.txt" names a region and a route of it, or "auto".
  auto legacy = read_legacy_choices();
  app->selected_region = std::move(legacy.region);
  app->selected_route = std::move(legacy.route);
  app->migrated_legacy_game = legacy.migrated_game;
  app->view_state = new_view_state(client_core::locate_client_data_directory());
  const std::optional<std::string>& settings_game = app->view_state.settings.selected_game;
  if (settings_game) {
    app->selected_game = *settings_game;
  } else {
    std::string text = read_trimmed(selected_game_file());
    app->selected_game = text.empty() ? std::string(kDefaultGame) : text;
  }
  app->installed_client = is_installed_client();
  if (app->installed_client) {
    app->start_menu_thread = spawn_start_menu_thread();
    apply_start_with_windows_default(app->view_state);
    // The pass repairs or removes the entry; what it found is no concern of the player's here.
    (void)sync_start_with_windows(app->view_state.settings.auto_routing.start_with_windows);
  }
  app->started_in_background =
      std::ranges::find(config.arguments, kBackgroundOption) != config.arguments.end();

  // The marker says the last close did not see routing stop: shown once, then gone.
  if (auto marker = last_quit_notice_file()) {
    std::error_code error;
    if (fs::is_regular_file(*marker, error) && fs::remove(*marker, error)) {
      app->last_quit_notice = std::string(kLastQuitNotice);
    }
  }

  if (app->has_saved_sign_in && app->shared_context) {
    app->gui_runtime->spawn(account_restore_task(*app->message_sender, app->shared_context));
  }
  // The periodic checks count from here; the first runs at once.
  app->update.last_update_check = UpdateClock::now();
  start_update_check(*app, false);
  return app;
}

void drain_app_messages(ClientApp& app) {
  while (auto message = app.message_receiver->try_receive()) {
    std::visit(
        [&app](auto& m) {
          using M = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<M, app_message::SignInFinished>) {
            app.busy = false;
            if (m.account) {
              take_account(app, std::move(*m.account));
              app.sign_in_advice.reset();
              app.start_network_map();
            } else {
              app.error_text = m.account.error().display();
              app.sign_in_advice = sign_in_failure_advice(m.account.error());
            }
          } else if constexpr (std::is_same_v<M, app_message::SavedSignInRestored>) {
            app.has_saved_sign_in = false;
            if (m.account) {
              take_account(app, std::move(*m.account));
              app.start_network_map();
            } else {
              app.account.reset();
              app.error_text.reset();
            }
          } else if constexpr (std::is_same_v<M, app_message::AccountRefreshed>) {
            apply_account_refresh(app, std::move(m.account));
          } else if constexpr (std::is_same_v<M, app_message::RelayNetworkLoaded>) {
            apply_relay_network(app, std::move(m));
          } else if constexpr (std::is_same_v<M, app_message::ServiceTaskEvent>) {
            apply_service_event(app, std::move(m.event));
          } else if constexpr (std::is_same_v<M, app_message::GameListLoaded>) {
            // A list asked for before a sign-out belongs to the earlier account.
            if (m.session_generation != app.session_generation) return;
            app.game_list_running = false;
            auto now = std::chrono::steady_clock::now();
            if (m.catalogue) {
              app.game_list_error.reset();
              app.game_list_failed_at.reset();
              app.game_list_checked_at = now;
              // One load feeds both the library and the route panel's game choice.
              take_game_catalogue(app, std::move(m.catalogue->games));
            } else {
              app.game_list_error = m.catalogue.error().display();
              app.game_list_failed_at = now;
            }
          } else if constexpr (std::is_same_v<M, app_message::SignOutFinished>) {
            app.sign_out_in_flight = false;
            app.account.reset();
            app.view_state.game_list.clear();
            app.view_state.catalogue_games.clear();
            ++app.view_state.library_revision;
            app.game_list_checked_at.reset();
            app.game_list_error.reset();
            if (!m.outcome) app.last_error = m.outcome.error().display();
          } else if constexpr (std::is_same_v<M, app_message::UpdateCheckFinished>) {
            if (m.manual) {
              apply_manual_update_check(app.update, m.answer);
            } else {
              apply_periodic_update_check(app.update, m.answer, UpdateClock::now());
            }
          } else if constexpr (std::is_same_v<M, app_message::UpdateStartFinished>) {
            apply_install_result(app.update, app.busy, m.outcome, app_update_actions(app),
                                 app.exit_started || app.exit_closing);
          } else if constexpr (std::is_same_v<M, app_message::GameArtConfigured>) {
            if (app.view_state.game_art) app.view_state.game_art->configure_game_art(std::move(m.api));
          } else if constexpr (std::is_same_v<M, app_message::TrayExitChosen>) {
            if (app.exit_closing) return;
            if (!app.first_exit_request) app.first_exit_request = std::chrono::steady_clock::now();
            app.stop_background_work();
          }
        },
        *message);
  }
}

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t unix_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

bool stop_confirmed(const ClientApp& app) {
  return app.gen2.stop_confirmed && !app.gen2.session_active;
}

void begin_close_sequence(ClientApp& app, Clock::time_point now) {
  if (!app.close_started_at) app.close_started_at = now;
  if (!app.first_exit_request) app.first_exit_request = now;
  app.stop_background_work();
}

void record_unconfirmed_stop(ClientApp& app, client_gui::GuiWindow& window) {
  app.unconfirmed_stop_recorded = true;
  window.repaint_after(std::chrono::milliseconds(100));
  app.last_error = std::string(kRoutingStopUnconfirmed);
  // The close screen turns to its unconfirmed form and the window comes back to the player.
  if (app.gen2_routing) {
    auto& controller = app.gen2_routing->controller;
    controller.stop_unconfirmed_at_close = true;
    restore_closing_window_now(controller, closing_window_commands(window), Clock::now());
  }
  if (auto path = last_quit_notice_file()) {
    std::error_code error;
    fs::create_directories(path->parent_path(), error);
    std::ofstream out(*path, std::ios::binary | std::ios::trunc);
    out << "Routing stop unconfirmed when Quorvan closed (unix time " << unix_now() << ").\n";
  }
}

void finish_close(ClientApp& app, client_gui::GuiWindow& window) {
  app.close_wait_done = true;
  app.exit_closing = true;
  window.request_close();
  if (stop_confirmed(app)) {
    if (auto path = last_quit_notice_file()) {
      std::error_code error;
      fs::remove(*path, error);
    }
  }
  app.gui_runtime->set_background_shutdown(true);
}

// The close wait: closes once the stop is confirmed, or at the limit, recording a stop that was
// not confirmed while routing had been active.
void close_wait(ClientApp& app, client_gui::GuiWindow& window, Clock::time_point now) {
  const auto deadline = *app.close_started_at + kCloseWait;
  const auto early = *app.close_started_at + kCloseEarly;
  // The routing view's own frame step stops routing while the window closes.
  run_gen2_routing_frame(app, window);
  sync_gen2_flags(app.gen2, app.gen2_routing.get());
  if (app.close_wait_done) return;
  if (app.gen2_routing) {
    restore_closing_window(app.gen2_routing->controller, closing_window_commands(window), now);
  }
  if (app.unconfirmed_stop_recorded) {
    if (now >= deadline) {
      finish_close(app, window);
    } else {
      window.repaint_after(std::chrono::milliseconds(100));
    }
    return;
  }
  if (stop_confirmed(app) && (!app.request_in_flight() || now >= early)) {
    app.close_wait_done = true;
    app.exit_closing = true;
    window.request_close();
    app.gui_runtime->set_background_shutdown(true);
    return;
  }
  if (now >= deadline && !app.gen2.routing_was_active) {
    finish_close(app, window);
    return;
  }
  if (now >= deadline) {
    record_unconfirmed_stop(app, window);
    return;
  }
  window.repaint_after(std::chrono::milliseconds(100));
}

// The start-up check that began this frame is the route-service request whose reply the route
// status awaits: its answer is taken in as that reply, and a later request supersedes it.
void number_startup_route_check(ClientApp& app) {
  const std::uint64_t request = ++app.service_request_number;
  app.route_status.status_request = request;
  std::lock_guard lock(app.startup_route_check->mutex);
  app.startup_route_check->request = request;
}

// The frame's view of the signed-in account's routing: the status and the game it routes.
std::optional<std::string> routed_game(const ClientApp& app, Clock::time_point now) {
  if (app.request_in_flight()) return app.requested_game;
  if (auto live = live_route_of_status(app.route_status, now)) return std::move(live->slug);
  if (app.legacy_connection.phase != client_core::ConnectionPhase::Disconnected) {
    return app.requested_game;
  }
  return std::nullopt;
}

// Above the main views while an update waits, installs or failed.
void show_update_panel(ClientApp& app, client_gui::GuiWindow& window) {
  if (!update_panel_wanted(app.update)) return;
  constexpr theme::Rgba kFill{9, 13, 18, 255};
  theme::begin_frame("##quorvan_v1_update", {kFill, kFill, 0, 0, ImVec4(16, 16, 10, 10)},
                     ImGui::GetContentRegionAvail().x);
  show_update_area(app.update, app.busy, window, app_update_actions(app),
                   [&app] { start_update_check(app, false); });
  theme::end_frame();
}

// The sign-in screen: the notices, the form or the restore line.
void show_compact_content(ClientApp& app, client_gui::GuiWindow& window) {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  // Signed in, the route panel takes the window's width.
  float width = std::min(app.account ? kRoutePanelWidth : kColumnWidth, viewport->Size.x - 40);
  ImGui::SetCursorPos(ImVec2((viewport->Size.x - width) / 2, app.account ? 24 : 48));
  ImGui::BeginChild("##column", ImVec2(width, viewport->Size.y - 64), false,
                    ImGuiWindowFlags_NoBackground);
  if (app.last_quit_notice) {
    text_box(window, "##notice", kNoticeBorder, kNoticeFill, kMainText, *app.last_quit_notice);
    space(16);
  }
  if (app.startup_error) {
    text_box(window, "##startup", kErrorBorder, kErrorFill, kErrorText,
             client_core::redact_private_text(*app.startup_error));
    space(16);
  }
  if (!app.account) {
    // Signed out too, a waiting update is offered above the form.
    show_update_area(app.update, app.busy, window, app_update_actions(app),
                     [&app] { start_update_check(app, false); });
    show_signed_out_panel(app, window);
  } else {
    show_route_header(app, window);
    if (!app.gen2_status_text.empty()) {
      text_line(window, client_gui::FontFace::sans, 13, kMutedText, app.gen2_status_text);
    }
    show_route_panel(app, window);
  }
  if (!app.account && app.routing_notice) {
    space(16);
    text_box(window, "##routing", kNoticeBorder, kNoticeFill, kMainText,
             client_core::redact_private_text(*app.routing_notice));
  }
  ImGui::EndChild();
}

void show_compact_screen(ClientApp& app, client_gui::GuiWindow& window) {
  theme::full_window("##quorvan", theme::Rgba{10, 15, 22, 255}, ImVec2(8, 8),
                     theme::WindowLayer::base, [&] { show_compact_content(app, window); });
}

asio::awaitable<ApiResult<api_types::GameCatalogResponse>> load_game_list(
    AppMessageSender& sender, SharedContextHandle context) {
  std::optional<ApiRequestHandle> handle;
  {
    auto lock = co_await context->lock();
    auto refreshing = ensure_fresh_sign_in(*lock);
    auto fresh = co_await std::move(refreshing);
    if (!fresh) co_return base::fail(std::move(fresh.error()));
    auto prepared = prepare_api_request(*lock);
    if (!prepared) co_return base::fail(std::move(prepared.error()));
    handle = std::move(*prepared);
  }
  // The pictures come from where the catalogue comes from.
  sender.send(app_message::GameArtConfigured{{handle->routing_base, handle->client}});
  // The fetch runs without the context's lock.
  auto fetching = fetch_game_catalogue(std::move(*handle));
  auto catalogue = co_await std::move(fetching);
  co_return catalogue;
}

asio::awaitable<void> game_list_task(AppMessageSender sender, SharedContextHandle context,
                                     std::uint64_t generation) {
  auto loading = load_game_list(sender, std::move(context));
  auto catalogue = co_await std::move(loading);
  sender.send(app_message::GameListLoaded{generation, std::move(catalogue)});
}

// Prepares the signed-in request under the context's lock, then inspects and sends without it.
asio::awaitable<void> game_suggestion_task(SharedContextHandle context,
                                           client_core::OpenGameWindow chosen,
                                           client_core::SuggestionAnswer::Sender answer) {
  std::optional<client_core::SuggestionTarget> target;
  base::BlockingSpawner pool;
  {
    auto lock = co_await context->lock();
    if (auto handle = prepare_api_request(*lock)) {
      target = client_core::SuggestionTarget{handle->routing_base, handle->bearer, handle->client};
    }
    pool = lock->blocking_pool;
  }
  auto sending = client_core::send_game_suggestion(std::move(target), std::move(chosen), pool);
  auto sent = co_await std::move(sending);
  answer.send(std::move(sent));
}

asio::awaitable<void> sign_out_task(AppMessageSender sender, SharedContextHandle context,
                                    std::optional<std::uint64_t> intent) {
  auto lock = co_await context->lock();
  auto disconnecting = disconnect_in_order(*lock, intent);
  Disconnect disconnected = co_await std::move(disconnecting);
  // A disconnect that ended before the session stop (superseded, or the route service not
  // answering) still leaves the backend to be told: whoever signs out has no session left.
  ApiResult<void> stopped;
  if (disconnected.session_stop) {
    stopped = std::move(*disconnected.session_stop);
  } else {
    auto stopping = stop_route_session(*lock);
    stopped = co_await std::move(stopping);
  }
  // The sign-in ends whatever the route service and the backend answered.
  auto ended = client_core::sign_out(*lock);
  ApiResult<void> outcome;
  // A base of port 0 reaches no route service by design: its stop failing says nothing new.
  const bool service_reachable = lock->local_service_base.port != 0;
  const auto* kind = disconnected.outcome ? nullptr : disconnected.outcome.error().kind();
  const bool pending = kind != nullptr && std::holds_alternative<client_core::StopPending>(*kind);
  if (!ended) {
    outcome = base::fail(ApiError{{ended.error().message}});
  } else if (!stopped) {
    outcome = base::fail(std::move(stopped.error()));
  } else if (pending || (!disconnected.outcome && service_reachable && !disconnected.session_stop)) {
    outcome = base::fail(std::move(disconnected.outcome.error()));
  }
  sender.send(app_message::SignOutFinished{std::move(outcome)});
}

}  // namespace

bool ClientApp::request_in_flight() const { return busy || sign_out_in_flight; }

void ClientApp::start_game_list_refresh() {
  if (shared_context == nullptr || game_list_running || !account || cancel_flag->load()) return;
  game_list_running = true;
  std::erase_if(task_list, [](const AbortHandle& handle) { return handle.finished(); });
  task_list.push_back(
      gui_runtime->spawn(game_list_task(*message_sender, shared_context, session_generation)));
}

void ClientApp::sign_out() {
  auto now = Clock::now();
  bool confirmed = gen2.stop_confirmed && !gen2.session_active;
  bool timed_out = sign_out_deadline && now >= *sign_out_deadline;
  if (!confirmed && !timed_out) {
    signing_out = true;
    if (!sign_out_deadline) sign_out_deadline = now + kCloseWait;
    clear_gen2_controller_state(gen2_routing.get());
    return;
  }
  signing_out = false;
  sign_out_deadline.reset();
  if (!confirmed && gen2.routing_was_active) last_error = std::string(kRoutingStopUnconfirmed);
  ++session_generation;
  game_list_running = false;
  // The next account's network is its own: nothing of this one's is kept.
  network_map_running = false;
  last_full_map_at.reset();
  relay_network_known = false;
  network_map = RouteNetworkMap();
  if (shared_context == nullptr) return;
  // The disconnect carries the connection intent taken now, so a later Connect supersedes it.
  std::optional<std::uint64_t> intent;
  if (route_client) {
    if (auto taken = client_core::reset_route_client(*route_client); taken && *taken != 0) {
      intent = *taken;
    }
  }
  sign_out_in_flight = true;
  std::erase_if(task_list, [](const AbortHandle& handle) { return handle.finished(); });
  task_list.push_back(gui_runtime->spawn(sign_out_task(*message_sender, shared_context, intent)));
}

void ClientApp::play_direct(const std::string& game) {
  auto& saved = view_state.settings.auto_routing.games;
  if (auto found = saved.find(game); found != saved.end()) found->second.enabled = false;
  request_settings_save(view_state);
}

namespace {

// The route performance task runs for the signed-in account while the routing view runs, and
// stops once nobody is signed in or the window is leaving.
void supervise_app_route_performance(ClientApp& app) {
  const bool feeding = app.account && app.shared_context && app.gen2_routing && app.gui_runtime &&
                       !session_ending().load() && !app.exit_started && !app.exit_closing &&
                       !app.close_started_at && !app.cancel_flag->load();
  if (!feeding) {
    supervise_route_performance(app.route_performance, nullptr, std::nullopt, {}, {});
    return;
  }
  supervise_route_performance(
      app.route_performance, app.shared_context, app.account->email,
      [&app] {
        const auto& settings = app.view_state.settings.auto_routing;
        return route_performance_games(settings, gen2_card_tables(app.gen2_routing.get(), settings));
      },
      route_performance_starter(*app.gui_runtime));
}

// The route map's task runs for the game the route panel shows while someone is signed in;
// the routed game's diagnostic page, when the route service has one, leads it to the server.
void supervise_app_route_map(ClientApp& app, client_gui::GuiWindow& window) {
  const bool feeding = app.gui_runtime && !session_ending().load() && !app.exit_started &&
                       !app.exit_closing && !app.close_started_at && !app.cancel_flag->load();
  auto& state = app.view_state.route_map;
  std::optional<Gen2DiagnosticTarget> target;
  if (feeding && state.shown_slug && app.gen2_routing &&
      app.gen2_routing->controller.acknowledgement) {
    if (auto first = client_core::first_gen2_diagnostic_request(
            app.gen2_routing->controller.acknowledgement->session, *state.shown_slug)) {
      target = Gen2DiagnosticTarget{first->first, first->second};
    }
  }
  Gen2MapPingServices services;
  if (feeding) services.read_page = pipe_diagnostic_pages(Gen2PipeTarget{app.gui_runtime->blocking_pool()});
  const auto account = app.account ? std::optional<std::string>(app.account->email) : std::nullopt;
  supervise_route_map(
      app.route_map, state, feeding ? app.shared_context : nullptr, account, target, services,
      [&app](boost::asio::awaitable<void> task) { return app.gui_runtime->spawn(std::move(task)); },
      [repaint = window.repaint_request()] { repaint(); });
}

// The signed-in timers of the frame: the relay network and the account. The account's first
// refresh comes one period after it arrived.
void run_signed_in_timers(ClientApp& app, Clock::time_point now) {
  if (!app.account || app.request_in_flight()) return;
  const auto phase = app.legacy_connection.phase;
  const bool legacy_live = phase == client_core::ConnectionPhase::Connecting ||
                           phase == client_core::ConnectionPhase::Connected ||
                           phase == client_core::ConnectionPhase::Reconnecting;
  const auto interval = legacy_live              ? kNetworkMapConnectedEvery
                        : app.relay_network_known ? kNetworkMapKnownEvery
                                                  : kNetworkMapUnknownEvery;
  if (!app.network_map_running && now - app.network_map_started_at >= interval) {
    app.start_network_map();
  }
  if (now - app.last_account_refresh >= kAccountRefreshEvery) app.start_account_refresh();
}

// While a first-generation connection runs, the route service is asked for its status: every
// second while it connects, every 5 s once it runs.
void run_status_poll_timer(ClientApp& app, Clock::time_point now) {
  if (app.request_in_flight() || app.cancel_flag->load()) return;
  using Phase = client_core::ConnectionPhase;
  const auto phase = app.legacy_connection.phase;
  if (phase != Phase::Connecting && phase != Phase::Connected && phase != Phase::Reconnecting) {
    return;
  }
  const auto every = phase == Phase::Connecting ? kStatusPollConnectingEvery : kStatusPollEvery;
  if (now - app.status_poll_at >= every) app.start_status_refresh();
}

}  // namespace

void client_frame_logic(ClientApp& app, client_gui::GuiWindow& window) {
  const auto now = Clock::now();
  drain_app_messages(app);
  supervise_app_route_performance(app);
  // A queued update starts once no game runs, unless the window is leaving.
  update_frame(app, session_ending().load() || app.exit_started || app.close_started_at.has_value());
  const bool ending = session_ending().load();
  // A close press becomes the orderly close: the window stays while routing stops.
  if (window.close_button_pressed() && !ending && !app.exit_closing) {
    window.cancel_close();
    begin_close_sequence(app, now);
  }
  // The session ends: routing is told to stop and the window closes now, without the wait.
  if (ending && !app.exit_closing) {
    begin_close_sequence(app, now);
    run_gen2_routing_frame(app, window);
    finish_close(app, window);
    return;
  }
  if (!app.close_started_at && !app.exit_closing && app.exit_started) {
    begin_close_sequence(app, now);
  }
  if (app.close_started_at) {
    close_wait(app, window, now);
    return;
  }
  const bool leaving = ending || app.exit_started;
  if (leaving) {
    run_gen2_routing_frame(app, window);
    sync_gen2_flags(app.gen2, app.gen2_routing.get());
    return;
  }
  auto& routing = app.view_state.settings.auto_routing;
  // Routing is always on and automatic in this client: an earlier switch-off is undone.
  if (!routing.routing_enabled || !routing.automatic) {
    routing.routing_enabled = true;
    routing.automatic = true;
    request_settings_save(app.view_state);
  }
  // The routing view's frame: outcomes, discovery, the selection and the controller.
  run_gen2_routing_frame(app, window);
  sync_gen2_flags(app.gen2, app.gen2_routing.get());
  if (!routing.paused && routing.games.contains(std::string(client_core::kTolvarSlug))) {
    window.repaint_after(std::chrono::seconds(1));
  }
  run_signed_in_timers(app, now);
  run_status_poll_timer(app, now);
  app.gen2.has_client = app.shared_context != nullptr && app.account.has_value();
  app.gen2.signed_in = app.account.has_value();
  app.gen2.winding_down = app.signing_out || app.exit_started || app.cancel_flag->load();
  app.gen2.install_checked = app.gen2.install_state && app.gen2.install_state->state == 1;
}

void handle_view_command(ClientApp& app, ViewCommand command) {
  auto& state = app.view_state;
  std::visit(
      [&](auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, view_command::UpdateAction>) {
          update_action(app);
        } else if constexpr (std::is_same_v<C, view_command::SubmitSuggestion>) {
          if (app.shared_context == nullptr || !app.gui_runtime) {
            state.suggestion.status_text = std::string(client_core::kSuggestionSignIn);
          } else if (!state.suggestion.pending) {
            auto [answer, pending] = client_core::SuggestionAnswer::make();
            state.suggestion.pending =
                std::make_unique<client_core::SuggestionAnswer::Receiver>(std::move(pending));
            state.suggestion.submitting = true;
            client_core::OpenGameWindow chosen{c.candidate.name, c.candidate.path,
                                               c.candidate.process_id};
            app.task_list.push_back(app.gui_runtime->spawn(
                game_suggestion_task(app.shared_context, std::move(chosen), std::move(answer))));
          }
        } else if constexpr (std::is_same_v<C, view_command::LegacyConnect>) {
          app.requested_game = c.game;
          // As the window always has: a legacy Connect clears the stop flag unless leaving.
          if (!app.exit_started) {
            app.cancel_flag->store(false);
            app.last_error = "Disconnect the Gen2 candidate before using legacy manual Connect.";
          }
        } else if constexpr (std::is_same_v<C, view_command::Disconnect>) {
          clear_gen2_controller_state(app.gen2_routing.get());
        } else if constexpr (std::is_same_v<C, view_command::ResetUnusedRoutes> ||
                             std::is_same_v<C, view_command::ApplyRoutePreferences>) {
          if (!app.cancel_flag->load()) {
            app.last_error =
                "Gen2 targets are approved by the service; legacy route controls are unavailable "
                "in this candidate session.";
          }
        } else if constexpr (std::is_same_v<C, view_command::SignOut>) {
          app.sign_out();
        } else if constexpr (std::is_same_v<C, view_command::RetryGameList>) {
          app.start_game_list_refresh();
        } else if constexpr (std::is_same_v<C, view_command::PauseRouting>) {
          state.settings.auto_routing.paused = true;
          request_settings_save(state);
        } else if constexpr (std::is_same_v<C, view_command::ResumeRouting>) {
          // Resuming forgets which instances were left to play direct, and the pause itself.
          if (clear_direct_instances(app.route_status, state.settings.auto_routing)) {
            request_settings_save(state);
          }
        } else if constexpr (std::is_same_v<C, view_command::PlayDirect>) {
          app.play_direct(c.game);
        } else if constexpr (std::is_same_v<C, view_command::StartWithWindows>) {
          apply_start_with_windows_toggle(state, c.on, set_start_with_windows);
        } else if constexpr (std::is_same_v<C, view_command::AnswerLocationConfirmation>) {
          if (answer_location_prompt(app.route_status, c.instance, c.remember,
                                     state.settings.auto_routing, unix_now())) {
            request_settings_save(state);
          }
        }
      },
      command);
}

void client_frame_draw(ClientApp& app, client_gui::GuiWindow& window) {
  const auto now = Clock::now();
  theme::bind_window(&window);
  // A suggestion's answer is taken only while its window shows; until then it waits.
  if (auto& suggestion = app.view_state.suggestion; suggestion.open) {
    switch (client_core::take_suggestion_answer(suggestion.pending, suggestion.status_text)) {
      case client_core::SuggestionPickup::waiting:
        window.repaint_after(client_core::kSuggestionPickupEvery);
        break;
      case client_core::SuggestionPickup::answered:
        suggestion.selected.reset();
        suggestion.submitting = false;
        break;
      case client_core::SuggestionPickup::interrupted:
        suggestion.submitting = false;
        break;
      case client_core::SuggestionPickup::idle:
        break;
    }
  }
  if (app.signing_out) {
    bool timed_out = app.sign_out_deadline && now >= *app.sign_out_deadline;
    if (timed_out || stop_confirmed(app)) {
      app.sign_out();
    } else {
      window.repaint_after(std::chrono::milliseconds(250));
    }
  }
  const bool ending = session_ending().load();
  if (ending || app.exit_started) {
    if (!app.close_started_at && stop_confirmed(app) && app.exit_started && !app.exit_closing &&
        !app.request_in_flight()) {
      app.exit_closing = true;
      window.request_close();
      return;
    }
    if (!app.exit_closing || app.close_started_at) {
      if (app.gen2_routing) {
        show_close_screen(app.gen2_routing->controller, window, Clock::now());
      } else {
        theme::full_window("##closing", theme::kCentralFill, ImVec2(28, 22),
                           theme::WindowLayer::base,
                           closing_screen_content({"Stopping game routing\u2026",
                                                   "Quorvan closes once the route service "
                                                   "confirms that routing stopped."}));
        window.repaint_after(std::chrono::milliseconds(100));
      }
      return;
    }
  }
  // The start-up route check runs once a client context and an account exist.
  const bool startup_check_wanted = app.shared_context != nullptr && app.account.has_value();
  const bool startup_check_waiting =
      std::holds_alternative<startup_check_job::NotStarted>(app.startup_check);
  const bool overlay =
      !app.cancel_flag->load() && app.gui_runtime &&
      busy_overlay(app.startup_check, window, *app.gui_runtime, app.startup_route_check,
                   app.shared_context, app.has_saved_sign_in && !app.account,
                   startup_check_wanted);
  if (startup_check_waiting &&
      std::holds_alternative<startup_check_job::Running>(app.startup_check)) {
    number_startup_route_check(app);
  }
  (void)take_startup_route_check_answer(*app.startup_route_check, app.route_status);
  if (overlay) return;
  if (ending) {
    window.request_close();
    return;
  }
  if (app.exit_closing) return;
  if (app.frames++ == 0 && app.started_in_background && app.has_tray) window.set_visible(false);
  app.started_in_background = false;
  // The simple layout keeps the one-screen route panel when signed in.
  if (!app.account || app.simple_layout) {
    show_compact_screen(app, window);
    window.repaint_after(std::chrono::milliseconds(250));
    return;
  }

  // The main layout.
  const bool controls_enabled =
      app.legacy_connection.phase == client_core::ConnectionPhase::Disconnected &&
      !app.signing_out && !app.request_in_flight() && !app.exit_started;
  bool due = !app.game_list_failed_at || now - *app.game_list_failed_at >= std::chrono::seconds(15);
  // A list that loaded, even an empty one, is checked again after a minute, not every frame.
  if (!app.view_state.game_list.empty() || app.game_list_checked_at) {
    due = due && app.game_list_checked_at && now - *app.game_list_checked_at >= std::chrono::seconds(60);
  }
  if (due && !app.request_in_flight()) app.start_game_list_refresh();

  ViewContext context;
  context.last_error = app.last_error;
  if (app.routing_notice) context.status_text = app.routing_notice;
  context.game_list_error = app.game_list_error;
  context.routed_game = routed_game(app, now);
  // The routing view is in charge of routing whenever it exists; its line may be empty.
  if (app.gen2_routing) {
    context.gen2_status = app.gen2_status_text;
    // Why a game fell back to direct or could not be set up, for the game page and Diagnostics.
    for (auto& row : client_core::routing_detail_rows(app.gen2_routing->controller,
                                                      app.view_state.catalogue_games,
                                                      client_core::Gen2Clock::now())) {
      context.gen2_diagnostic_rows.emplace_back(std::move(row.title), std::move(row.detail));
    }
  }
  context.service_status = app.route_status.status ? &*app.route_status.status : nullptr;
  if (app.view_state.page == Page::Game) {
    context.missing_location_paths = &app.view_state.missing_location_paths;
  }
  context.app = &app;
  context.logo_texture = app.logo_texture;
  context.window = &window;
  context.now_unix = unix_now();
  context.account = app.account;
  context.legacy_connection = app.legacy_connection;
  const UpdateControl control = update_control(app);
  context.update_action_text = control.text;
  context.update_action_state = control.state;
  context.update_message = app.update.manual_check_text;
  // The wait for routing to stop is part of the sign-out: its button shows it as busy at once.
  context.request_in_flight = app.request_in_flight() || app.signing_out;
  context.game_list_loading = app.game_list_running;

  if (app.view_state.game_art) app.view_state.game_art->poll_game_art_results(window);
  const client_core::AutoRoutingSettings before = app.view_state.settings.auto_routing;
  const GameCardTables& tables = app.gen2_tables;
  std::vector<ViewCommand> commands;
  const Page page_before = app.view_state.page;
  theme::full_window("##quorvan_main", theme::kCentralFill, ImVec2(0, 0), theme::WindowLayer::base,
                     [&] {
                       show_update_panel(app, window);
                       ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 8));
                       commands = show_main_area(app.view_state, context, &tables,
                                                 app.gen2_routing.get(), controls_enabled);
                       ImGui::PopStyleVar();
                     });
  auto& routing = app.view_state.settings.auto_routing;
  // Games switched off in this frame play directly, unless routing stops as a whole.
  std::vector<std::string> switched_off;
  for (const auto& [slug, game] : before.games) {
    auto now_game = routing.games.find(slug);
    if (game.enabled && (now_game == routing.games.end() || !now_game->second.enabled)) {
      switched_off.push_back(slug);
    }
  }
  bool requested_off = app.request_in_flight() && app.requested_game &&
                       std::ranges::find(switched_off, *app.requested_game) != switched_off.end();
  if ((before.routing_enabled && !routing.routing_enabled) || requested_off) {
    clear_gen2_controller_state(app.gen2_routing.get());
  } else {
    for (const auto& slug : switched_off) {
      app.play_direct(slug);
    }
  }
  for (auto& command : commands) handle_view_command(app, std::move(command));
  // Opening Settings, which shows the account, reads the account again.
  if (app.view_state.page == Page::Settings && page_before != Page::Settings) {
    app.start_account_refresh();
  }
  window.repaint_after(std::chrono::milliseconds(250));
}

void run_client_frame(ClientApp& app, client_gui::GuiWindow& window) {
  client_frame_logic(app, window);
  client_frame_draw(app, window);
  // After the draw: the route panel has just said which game it shows.
  supervise_app_route_map(app, window);
  // After the frame decided: a close press it intercepted is no close.
  if (app.window_position) {
    if (window.close_requested()) {
      app.window_position->closing();
    } else {
      app.window_position->observe();
    }
  }
}

}  // namespace quorvan::client_gui
