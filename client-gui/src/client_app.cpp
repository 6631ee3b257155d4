#include "client_gui/client_app.hpp"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "client_core/redaction.hpp"
#include "client_core/settings_store.hpp"
#include "client_gui/gen2_routing_view.hpp"
#include "client_gui/relay_regions.hpp"
#include "client_gui/route_panel.hpp"
#include "client_gui/single_instance.hpp"
#include "platform/machine_root.hpp"
#include "platform/shell_open.hpp"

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

void text_line(const platform::GuiWindow& window, platform::FontFace face, float size,
               const ImVec4& colour, std::string_view text) {
  ImGui::PushFont(window.font(face, size));
  ImGui::PushStyleColor(ImGuiCol_Text, colour);
  ImGui::PushTextWrapPos(0.0F);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  ImGui::PopFont();
  platform::record_drawn_text(text);
}

// A bordered box holding one wrapped text: the notice and error boxes.
void text_box(const platform::GuiWindow& window, const char* id, const ImVec4& border,
              const ImVec4& fill, const ImVec4& colour, std::string_view text) {
  constexpr float kPadding = 12;
  float width = ImGui::GetContentRegionAvail().x;
  ImGui::PushFont(window.font(platform::FontFace::sans, 13));
  ImVec2 size = ImGui::CalcTextSize(text.data(), text.data() + text.size(), false,
                                    width - 2 * kPadding);
  ImGui::PopFont();
  ImGui::PushStyleColor(ImGuiCol_ChildBg, fill);
  ImGui::PushStyleColor(ImGuiCol_Border, border);
  ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 8);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(kPadding, kPadding));
  ImGui::BeginChild(id, ImVec2(width, size.y + 2 * kPadding), true,
                    ImGuiWindowFlags_NoScrollbar);
  text_line(window, platform::FontFace::sans, 13, colour, text);
  ImGui::EndChild();
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor(2);
}

bool primary_button(const platform::GuiWindow& window, std::string_view label, ImVec2 size,
                    bool enabled) {
  size.x = std::max(size.x, 150.0F);
  size.y = std::max(size.y, 42.0F);
  ImGui::PushFont(window.font(platform::FontFace::sans_bold, 15));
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
  platform::record_drawn_text(label, enabled);
  return clicked && enabled;
}

void text_input(const platform::GuiWindow& window, const char* id, std::string_view hint,
                std::string& value, bool masked) {
  ImGui::PushFont(window.font(platform::FontFace::sans, kBodySize));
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
  ImGui::InputTextWithHint(id, hint_text.c_str(), &value,
                           masked ? ImGuiInputTextFlags_Password : ImGuiInputTextFlags_None);
  ImGui::PopStyleColor(5);
  ImGui::PopStyleVar(3);
  ImGui::PopFont();
  if (value.empty()) platform::record_drawn_text(hint);
}

void space(float points) { ImGui::Dummy(ImVec2(0, points)); }

std::string trimmed(std::string_view text) {
  auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && blank(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && blank(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return std::string(text);
}

// The sign-in form: heading, the two inputs, the error line, the button and the link.
void show_sign_in_form(ClientApp& app, const platform::GuiWindow& window) {
  text_line(window, platform::FontFace::sans_bold, 24, kMainText, "Sign in");
  space(22);
  text_line(window, platform::FontFace::sans_bold, 13, kMutedText, "Email");
  text_input(window, "##email", kSampleEmail, app.sign_in_email, false);
  space(12);
  text_line(window, platform::FontFace::sans_bold, 13, kMutedText, "Password");
  text_input(window, "##password", "Password", app.sign_in_password, true);
  if (app.error_text) {
    space(10);
    text_line(window, platform::FontFace::sans, 13, kErrorText,
              client_core::redact_private_text(*app.error_text));
  }
  space(20);
  std::string_view label = app.busy ? "Signing in..." : "Sign in";
  if (primary_button(window, label, ImVec2(ImGui::GetContentRegionAvail().x, 46),
                     app.sign_in_enabled())) {
    app.submit_sign_in();
  }
  space(8);
  constexpr std::string_view kForgot = "Forgot your password?";
  ImGui::PushFont(window.font(platform::FontFace::sans, 13));
  ImGui::PushStyleColor(ImGuiCol_Text, kAccent);
  ImGui::TextUnformatted(kForgot.data(), kForgot.data() + kForgot.size());
  ImGui::PopStyleColor();
  ImGui::PopFont();
  platform::record_drawn_text(kForgot);
  if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  if (ImGui::IsItemClicked() && !app.account_site.empty()) {
    (void)platform::open_in_browser(app.account_site + "/forgot-password");
  }
}

void show_signed_out_panel(ClientApp& app, const platform::GuiWindow& window) {
  if (app.logo_texture) {
    ImGui::Image(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(app.logo_texture->id)),
                 ImVec2(48, 48));
    ImGui::SameLine();
  }
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 8);
  text_line(window, platform::FontFace::sans_bold, 24, kMainText, kAppName);
  space(26);
  if (app.has_saved_sign_in) {
    text_line(window, platform::FontFace::sans, kBodySize, kMutedText, "Signing you in...");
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

// The saved sign-in: a fresh token, then the account.
asio::awaitable<ApiResult<api_types::AccountResponse>> fetch_account(SharedContextHandle context) {
  auto lock = co_await context->lock();
  if (auto fresh = co_await ensure_fresh_sign_in(*lock); !fresh) {
    co_return base::fail(std::move(fresh.error()));
  }
  auto prepared = co_await prepare_account_request(*lock);
  if (!prepared) co_return base::fail(std::move(prepared.error()));
  const std::uint64_t generation = prepared->generation;
  auto sending = send_account_request(std::move(*prepared));
  auto account = co_await std::move(sending);
  co_return settle_unauthorized(*lock, generation, std::move(account));
}

asio::awaitable<void> account_restore_task(AppMessageSender sender, SharedContextHandle context) {
  auto fetching = fetch_account(std::move(context));
  auto account = co_await std::move(fetching);
  sender.send(app_message::SavedSignInRestored{std::move(account)});
}

asio::awaitable<void> account_refresh_task(AppMessageSender sender, SharedContextHandle context) {
  auto fetching = fetch_account(std::move(context));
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

void take_account(ClientApp& app, api_types::AccountResponse account) {
  app.sign_in_email.clear();
  app.account = std::move(account);
  app.error_text.reset();
  app.routing_notice.reset();
}

}  // namespace

const std::vector<std::uint8_t>& logo_pixels() {
  // A lime ring on a dark rounded tile, with the ring's tail at the lower right.
  static const std::vector<std::uint8_t> pixels = [] {
    std::vector<std::uint8_t> out(32 * 32 * 4);
    for (int y = 0; y < 32; ++y) {
      for (int x = 0; x < 32; ++x) {
        std::uint8_t* p = &out[static_cast<std::size_t>((y * 32 + x) * 4)];
        float cx = static_cast<float>(x) + 0.5F - 16;
        float cy = static_cast<float>(y) + 0.5F - 16;
        float corner_x = std::max(std::fabs(cx) - 10, 0.0F);
        float corner_y = std::max(std::fabs(cy) - 10, 0.0F);
        bool tile = corner_x * corner_x + corner_y * corner_y <= 36;
        float r = std::sqrt(cx * cx + cy * cy);
        bool ring = r >= 6.5F && r <= 10;
        bool tail = cx >= 3 && cy >= 3 && cx <= 11 && cy <= 11 && std::fabs(cx - cy) <= 2;
        if (ring || tail) {
          p[0] = 216, p[1] = 255, p[2] = 69, p[3] = 255;
        } else if (tile) {
          p[0] = 17, p[1] = 25, p[2] = 35, p[3] = 255;
        }
      }
    }
    return out;
  }();
  return pixels;
}

std::vector<float> view_font_sizes() { return {kBodySize, 10, 11, 12, 13, 15, 16, 23, 24}; }

platform::GuiWindowOptions main_window_options() {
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
  if (!data) return config;
  std::ifstream in(*data / "Quorvan" / "client-backend.txt");
  client_core::ClientContextConfig backend;
  std::string roots_file;
  for (std::string line; std::getline(in, line);) {
    auto gap = line.find(' ');
    if (gap == std::string::npos) continue;
    std::string key = line.substr(0, gap);
    std::string value = trimmed(line.substr(gap + 1));
    if (key == "api_base") backend.api_base = value;
    if (key == "routing_api_base") backend.routing_api_base = value;
    if (key == "trusted_roots") roots_file = value;
    if (key == "account_site") config.account_site = value;
  }
  if (backend.api_base.empty()) return config;
  if (backend.routing_api_base.empty()) backend.routing_api_base = backend.api_base;
  if (!roots_file.empty()) {
    std::ifstream roots(roots_file, std::ios::binary);
    std::stringstream text;
    text << roots.rdbuf();
    backend.trusted_roots_pem = text.str();
  }
  config.backend = std::move(backend);
  return config;
}

ClientApp::~ClientApp() {
  // The routing view closes its worker's channel first, so the worker stops its route.
  gen2_routing.reset();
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
  update_error_text.reset();
  // Nothing of a previous account's routing survives: pending intents are superseded and the
  // route state cleared.
  if (route_client) {
    (void)client_core::publish_connection_intent_order(*route_client);
    client_core::clear_route_client_state(*route_client);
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

void ClientApp::stop_background_work() {
  if (exit_started || exit_closing) return;
  cancel_flag->exchange(true);
  for (const auto& handle : task_list) handle.abort();
  task_list.clear();
  account_refresh_running = false;
  if (route_client) {
    (void)client_core::publish_connection_intent_order(*route_client);
    client_core::clear_route_client_state(*route_client);
  }
  exit_started = true;
  exit_closing = false;
  ++service_request_number;
}

base::Result<std::unique_ptr<ClientApp>> create_client_app(platform::GuiWindow& window,
                                                           ClientAppConfig config) {
  auto app = std::make_unique<ClientApp>();
  app->account_site = std::move(config.account_site);
  if (auto folder = client_core::locate_client_data_directory()) {
    app->window_position = std::make_unique<WindowPositionKeeper>(*folder, window);
  }
  // The GLFW window is this desktop's native window: the end-session hook has nothing to fail.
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
  app->gui_runtime = std::make_unique<GuiRuntime>();
  if (config.backend) {
    config.backend->blocking_pool = app->gui_runtime->blocking_pool();
    auto context = client_core::new_client_context(*config.backend, true);
    if (context) {
      app->has_saved_sign_in = context->refresh_token.has_value();
      app->route_client = client_core::clone_route_client(*context);
      app->shared_context =
          std::make_shared<SharedContext>(std::move(*context));
    } else {
      app->startup_error = context.error().message;
    }
  } else {
    app->startup_error = std::string(kApiUnconfigured);
  }

  // The earlier client's choices: "route.txt" names a region and a route of it, or "auto".
  auto legacy = read_legacy_choices();
  app->selected_region = std::move(legacy.region);
  app->selected_route = std::move(legacy.route);
  app->migrated_legacy_game = legacy.migrated_game;
  auto settings_folder = client_core::locate_client_data_directory();
  std::optional<std::string> settings_game;
  if (settings_folder) {
    auto loaded = client_core::load_client_settings(*settings_folder).settings;
    settings_game = loaded.selected_game;
    app->auto_routing = std::move(loaded.auto_routing);
  }
  if (settings_game) {
    app->selected_game = *settings_game;
  } else {
    std::string text = read_trimmed(selected_game_file());
    app->selected_game = text.empty() ? std::string(kDefaultGame) : text;
  }
  app->installed_client = is_installed_client();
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
            } else {
              app.error_text = m.account.error().display();
            }
          } else if constexpr (std::is_same_v<M, app_message::SavedSignInRestored>) {
            app.has_saved_sign_in = false;
            if (m.account) {
              take_account(app, std::move(*m.account));
            } else {
              app.account.reset();
              app.error_text.reset();
            }
          } else if constexpr (std::is_same_v<M, app_message::AccountRefreshed>) {
            app.account_refresh_running = false;
            if (m.account) {
              app.routing_notice.reset();
              app.account = std::move(*m.account);
            } else if (is_saved_login_expired(m.account.error())) {
              app.account.reset();
              app.routing_notice.reset();
              app.error_text = "saved login expired; sign in again";
            } else {
              app.routing_notice =
                  "Can't reach Quorvan right now. You're still signed in and Quorvan will keep "
                  "trying.";
            }
          } else if constexpr (std::is_same_v<M, app_message::TrayExitChosen>) {
            if (app.exit_closing) return;
            if (!app.first_exit_request) app.first_exit_request = std::chrono::steady_clock::now();
            app.stop_background_work();
          }
        },
        *message);
  }
}

void run_client_frame(ClientApp& app, platform::GuiWindow& window) {
  drain_app_messages(app);
  if (app.window_position) {
    if (window.close_requested()) {
      app.window_position->closing();
    } else {
      app.window_position->observe();
    }
  }
  run_gen2_routing_frame(app, window);
  if (app.frames++ == 0 && app.started_in_background && app.has_tray) window.set_visible(false);
  app.started_in_background = false;

  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->Pos);
  ImGui::SetNextWindowSize(viewport->Size);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, kWindowFill);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::Begin("##quorvan", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus);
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
    show_signed_out_panel(app, window);
  } else {
    show_route_header(app, window);
    if (!app.gen2_status_text.empty()) {
      text_line(window, platform::FontFace::sans, 13, kMutedText, app.gen2_status_text);
    }
    show_route_panel(app, window);
  }
  if (!app.account && app.routing_notice) {
    space(16);
    text_box(window, "##routing", kNoticeBorder, kNoticeFill, kMainText,
             client_core::redact_private_text(*app.routing_notice));
  }
  ImGui::EndChild();
  ImGui::End();
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor();
  if (app.exit_started && !app.exit_closing) {
    // No route service confirmation is awaited in this build: the window closes at once.
    app.exit_closing = true;
    window.request_close();
  }
}

}  // namespace quorvan::client_gui
