#include "v1_client_service/service_event_log.hpp"

#include <limits>

#include "base/hex.hpp"
#include "base/try.hpp"
#include "platform/model/event_log.hpp"
#include "platform/files/machine_root.hpp"

namespace quorvan::v1_client_service {

base::Result<void, platform::Win32Error> write_service_event_log(std::uint32_t type,
                                                                 std::uint32_t id,
                                                                 std::string_view text) {
  // A source is registered for each event; nothing lasts from one event to the next.
  auto source = platform::register_event_source(kRouteServiceName);
  QUORVAN_TRY(source);
  std::string strings[] = {std::string(text)};
  auto reported =
      platform::report_event(source.value(), static_cast<std::uint16_t>(type), 0, id, strings);
  platform::deregister_event_source(source.value());
  QUORVAN_TRY(reported);
  return {};
}

std::string format_scope_retirement(const ScopeRetirementRecord& record, std::string_view suffix,
                                    std::uint32_t pid) {
  std::string text = "Gen2 scope retirement ";
  text += record.completed ? "completed" : "pending";
  text += " scope=" + std::to_string(record.scope);
  text += " age_s=" + std::to_string(record.age_s);
  text += " attempts=" + std::to_string(record.attempts);
  text += " native=" + base::hex_or_none(record.native);
  text += record.abandoned ? " abandoned=true" : " abandoned=false";
  text += " pid=" + std::to_string(pid);
  text += suffix;
  return text;
}

void log_scope_retirement(const ScopeRetirementRecord& record, std::string_view suffix) {
  (void)write_service_event_log(
      platform::event_type::kWarning, event_id::kScopeRetirement,
      format_scope_retirement(record, suffix, platform::current_process_id()));
}

std::string format_omitted_retirement_incomplete(std::uint32_t pid) {
  return "Gen2 omitted game retirement incomplete pid=" + std::to_string(pid);
}

void log_omitted_retirement_incomplete() {
  (void)write_service_event_log(platform::event_type::kWarning, event_id::kScopeRetirement,
                                format_omitted_retirement_incomplete(platform::current_process_id()));
}

GameSetupEventBudget::Decision GameSetupEventBudget::admit(std::uint32_t id,
                                                           Clock::time_point now) {
  return lane_.call([&] { return admit_here(id, now); });
}

GameSetupEventBudget::Decision GameSetupEventBudget::admit_here(std::uint32_t id,
                                                                Clock::time_point now) {
  Decision decision;
  if (!window_start_ || now - *window_start_ >= std::chrono::seconds(3600)) {
    if (suppressed_ != 0) decision.suppressed_notice = suppressed_;
    window_start_ = now;
    failed_count_ = stopped_count_ = other_count_ = suppressed_ = 0;
  }
  std::uint32_t* counter = &other_count_;
  std::uint32_t limit = 6;
  if (id == event_id::kGameSetupFailed) {
    counter = &failed_count_;
    limit = 24;
  } else if (id == event_id::kRoutingStoppedItself) {
    counter = &stopped_count_;
    limit = 12;
  }
  if (*counter < limit) {
    ++*counter;
    decision.write = true;
  } else if (suppressed_ < std::numeric_limits<std::uint32_t>::max()) {
    ++suppressed_;
  }
  return decision;
}

void publish_game_setup_event(GameSetupEventBudget& budget,
                              GameSetupEventBudget::Clock::time_point now, std::uint32_t id,
                              std::string text) {
  auto decision = budget.admit(id, now);
  if (decision.suppressed_notice) {
    (void)write_service_event_log(
        platform::event_type::kWarning, event_id::kGameSetupFailed,
        "Gen2 game setup events suppressed count=" + std::to_string(*decision.suppressed_notice) +
            " pid=" + std::to_string(platform::current_process_id()));
  }
  if (!decision.write) return;
  bool warning = id == event_id::kGameSetupFailed || id == event_id::kRoutingStoppedItself;
  (void)write_service_event_log(
      warning ? platform::event_type::kWarning : platform::event_type::kInformation, id, text);
}

void publish_game_setup_event(std::uint32_t id, std::string text) {
  static GameSetupEventBudget budget;
  publish_game_setup_event(budget, GameSetupEventBudget::Clock::now(), id, std::move(text));
}

}  // namespace quorvan::v1_client_service
