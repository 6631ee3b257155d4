#include "game_setup_hold.hpp"

#include <array>

#include "platform/files/machine_root.hpp"
#include "v1_client_service/service_event_log.hpp"

namespace quorvan::v1_client_service {

bool game_setup_retry_reason(std::string_view reason) {
  static constexpr std::array<std::string_view, 4> kRetryWords{"udp_dispatcher", "status_refused",
                                                               "grant_expired", "udp_breaker"};
  for (auto word : kRetryWords) {
    if (word == reason) return true;
  }
  return false;
}

std::string game_setup_waiting_text(std::string_view game, std::string_view reason,
                                    std::uint64_t retry_s, std::uint32_t pid) {
  std::string text = "Gen2 game setup waiting game=";
  text.append(game).append(" reason=").append(reason).append("_retry retry_s=");
  text.append(std::to_string(retry_s)).append(" pid=").append(std::to_string(pid));
  return text;
}

std::string game_setup_held_text(std::string_view game, std::string_view reason,
                                 std::uint32_t pid) {
  std::string text = "Gen2 game setup held game=";
  text.append(game).append(" reason=playing_direct_until_next_launch origin=").append(reason);
  text.append(" pid=").append(std::to_string(pid));
  return text;
}

void report_game_setup_hold(std::string_view reason, const std::vector<std::string>& games,
                            std::uint64_t retry_s,
                            const std::function<void(std::uint32_t, std::string)>& publish) {
  const auto pid = platform::current_process_id();
  const std::string_view game = games.empty() ? std::string_view{} : std::string_view(games[0]);
  auto text = game_setup_retry_reason(reason) ? game_setup_waiting_text(game, reason, retry_s, pid)
                                              : game_setup_held_text(game, reason, pid);
  if (publish) {
    publish(event_id::kGameSetupInformation, std::move(text));
  } else {
    publish_game_setup_event(event_id::kGameSetupInformation, std::move(text));
  }
}

}  // namespace quorvan::v1_client_service
