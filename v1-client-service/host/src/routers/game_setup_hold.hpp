#pragma once

// The information event the automatic dispatcher writes when it cannot bring a game's routing
// up: a wait before its retry, or the game left on its direct path until its next launch.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvan::v1_client_service {

// "udp_dispatcher", "status_refused", "grant_expired" and "udp_breaker": the dispatcher retries
// after its delay; every other word holds the game until its next launch. Compared exactly.
bool game_setup_retry_reason(std::string_view reason);

// "Gen2 game setup waiting game=<game> reason=<reason>_retry retry_s=<s> pid=<pid>".
std::string game_setup_waiting_text(std::string_view game, std::string_view reason,
                                    std::uint64_t retry_s, std::uint32_t pid);
// "Gen2 game setup held game=<game> reason=playing_direct_until_next_launch origin=<reason>
// pid=<pid>".
std::string game_setup_held_text(std::string_view game, std::string_view reason, std::uint32_t pid);

// Writes event 18228 for the first of `games` (never empty): waiting for a retry word, held for
// any other, through `publish` (the budgeted game-setup event writer when not given).
void report_game_setup_hold(std::string_view reason, const std::vector<std::string>& games,
                            std::uint64_t retry_s,
                            const std::function<void(std::uint32_t, std::string)>& publish = {});

}  // namespace quorvan::v1_client_service
