#pragma once

// The one message type through which tasks hand their results to the window thread, and its
// channel: unbounded, many senders, one receiver. Every send asks the window for a frame, so
// the frame that drains it comes without waiting for input.

#include <cstddef>
#include <limits>
#include <optional>
#include <utility>
#include <variant>

#include "api_types/backend/game_catalog.hpp"
#include "api_types/backend/sign_in.hpp"
#include "base/channel.hpp"
#include "client_core/games/artwork.hpp"
#include "client_core/routing/relay_network_requests.hpp"
#include "client_core/service/update_status.hpp"
#include "client_gui/tasks/backend_requests.hpp"
#include "client_gui/window/gui_window.hpp"
#include "client_gui/tasks/service_status_tasks.hpp"

namespace quorvan::client_gui {

namespace app_message {
struct SavedSignInRestored {
  ApiResult<api_types::AccountResponse> account;
};
struct SignInFinished {
  ApiResult<api_types::AccountResponse> account;
};
struct AccountRefreshed {
  ApiResult<api_types::AccountResponse> account;
};
// The earlier route service's answer (1 out of the way, 0 in the way, 2 none) to a request.
struct EarlierServiceChecked {
  std::uint64_t request = 0;
  std::uint8_t answer = 2;
};
struct TrayOpenChosen {};
struct TrayExitChosen {};
struct GameListLoaded {
  std::uint64_t session_generation = 0;
  ApiResult<api_types::GameCatalogResponse> catalogue;
};
struct SignOutFinished {
  ApiResult<void> outcome;
};
// A periodic or manual update check's answer.
struct UpdateCheckFinished {
  bool manual = false;
  client_core::UpdateAnswer answer;
};
// The install request's outcome.
struct UpdateStartFinished {
  base::Result<void, client_core::UpdateError> outcome;
};
// The API the catalogue came from, for the game pictures.
struct GameArtConfigured {
  client_core::RemoteApi api;
};

// The relay network task's end: the tag it was started with (the session generation), the
// network or none when any step failed, and in the fuller form the estimates.
struct RelayNetworkLoaded {
  std::uint64_t tag = 0;
  bool with_estimates = false;
  std::optional<api_types::RelayNetwork> network;
  client_core::RouteEstimates estimates;
};

// What a task over the route service's local command interface handed back.
struct ServiceTaskEvent {
  ServiceEvent event;
};
}  // namespace app_message

using AppMessage =
    std::variant<app_message::SavedSignInRestored, app_message::SignInFinished,
                 app_message::AccountRefreshed, app_message::TrayOpenChosen,
                 app_message::TrayExitChosen, app_message::GameListLoaded,
                 app_message::SignOutFinished, app_message::EarlierServiceChecked,
                 app_message::GameArtConfigured, app_message::UpdateCheckFinished,
                 app_message::UpdateStartFinished, app_message::RelayNetworkLoaded,
                 app_message::ServiceTaskEvent>;

class AppMessageSender {
 public:
  AppMessageSender(base::BoundedQueue<AppMessage>::Sender sender,
                   client_gui::RepaintRequest repaint)
      : sender_(std::move(sender)), repaint_(std::move(repaint)) {}
  // False once the receiver has gone; nothing else can refuse a message.
  bool send(AppMessage message) {
    if (sender_.try_send(message) != base::SendOutcome::accepted) return false;
    repaint_();
    return true;
  }

 private:
  base::BoundedQueue<AppMessage>::Sender sender_;
  client_gui::RepaintRequest repaint_;
};

struct AppMessageChannel {
  AppMessageSender sender;
  base::BoundedQueue<AppMessage>::Receiver receiver;
};
inline AppMessageChannel make_app_message_channel(client_gui::RepaintRequest repaint) {
  auto [sender, receiver] =
      base::BoundedQueue<AppMessage>::make(std::numeric_limits<std::size_t>::max());
  return {AppMessageSender(std::move(sender), std::move(repaint)), std::move(receiver)};
}

}  // namespace quorvan::client_gui
