/*
 * Checks that a service acknowledgement answers the request that was sent and that its parts agree
 * with each other before it is used. The checks run from correlation to sizes, applications,
 * budget, setup failures, notice and refusal, and the first mismatch ends them with an error text.
 * Later steps rely on sets filled by earlier ones, such as the ready slugs, so the order matters.
 * The sets of string views point into the acknowledgement and live only for the call.
 */
#include "client_core/routing/gen2_acknowledgement_check.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <string_view>

#include "api_types/identifier_forms.hpp"

namespace quorvan::client_core {

namespace {

using api_types::V1Gen2AcknowledgementState;
using api_types::V1Gen2TcpReadyRestartRequired;

template <std::size_t N>
bool all_zero(const std::array<std::uint8_t, N>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// A direct hold's reason: 1 to 48 bytes of lowercase letters and '_'.
bool is_direct_hold_reason(std::string_view text) {
  if (text.empty() || text.size() > 48) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

// Gives null when the entry holds another kind of status; such entries skip the shape and budget
// checks.
const V1Gen2TcpReadyRestartRequired* ready_status(const api_types::V1Gen2ApplicationStatus& app) {
  return std::get_if<V1Gen2TcpReadyRestartRequired>(&app.status.value);
}

// Every entry a slug, none twice, none in `exclusive`; the seen slugs are added to `seen`.
bool unique_slugs(const std::vector<std::string>& list, const std::set<std::string_view>& exclusive,
                  std::set<std::string_view>& seen) {
  for (const auto& slug : list) {
    if (!api_types::is_game_slug(slug) || exclusive.contains(slug) ||
        !seen.insert(slug).second) {
      return false;
    }
  }
  return true;
}

base::Status check_notice(const api_types::V1Gen2Notice& notice) {
  constexpr auto cap = kGen2AcknowledgementCapacity;
  if (notice.close_game_to_resume.size() > cap) return base::fail("notice capacity");
  if (notice.playing_direct.size() > cap || notice.direct_reasons.size() > cap) {
    return base::fail("direct notice capacity");
  }
  // A reason is accepted only for a game that is also listed in playing_direct, so no reason
  // stands without its game.
  for (const auto& [game, reason] : notice.direct_reasons) {
    const bool listed = std::find(notice.playing_direct.begin(), notice.playing_direct.end(),
                                  game) != notice.playing_direct.end();
    if (!api_types::is_game_slug(game) || !listed || !is_direct_hold_reason(reason)) {
      return base::fail("invalid direct hold detail");
    }
  }
  // The three lists must not overlap, because a game cannot be given two of these instructions at
  // once. Each list is checked against the slugs gathered from those before it.
  std::set<std::string_view> closing;
  if (!unique_slugs(notice.close_game_to_resume, {}, closing)) {
    return base::fail("notice slug/ambiguity");
  }
  if (notice.game_files_changing.size() > cap) return base::fail("notice capacity");
  std::set<std::string_view> changing;
  if (!unique_slugs(notice.game_files_changing, closing, changing)) {
    return base::fail("notice slug/ambiguity");
  }
  if (notice.game_files_missing.size() > cap) return base::fail("notice capacity");
  // Joins the first two lists, so a slug in close_game_to_resume that also appears in
  // game_files_missing is refused just like a repeat within one list.
  std::set<std::string_view> either = closing;
  either.insert(changing.begin(), changing.end());
  std::set<std::string_view> missing;
  if (!unique_slugs(notice.game_files_missing, either, missing)) {
    return base::fail("notice slug/ambiguity");
  }
  return {};
}

}  // namespace

base::Status validate_gen2_acknowledgement(
    const api_types::V1Gen2Acknowledgement& ack, std::uint64_t request_id,
    std::optional<std::uint64_t> expected_selection_revision,
    const std::optional<std::array<std::uint8_t, 16>>& expected_service_epoch,
    bool native_expected) {
  constexpr auto cap = kGen2AcknowledgementCapacity;
  // The answer must belong to this request and to the instance it was sent to.
  if (ack.request_id != request_id || ack.selection_revision != expected_selection_revision ||
      all_zero(ack.service_epoch) ||
      (expected_service_epoch && ack.service_epoch != *expected_service_epoch)) {
    return base::fail("Gen2 acknowledgment correlation/epoch/status");
  }
  if (ack.applications.size() > cap) return base::fail("Gen2 status capacity");

  // A refusal, or a request that expected no native status, must carry no applications, a zero
  // budget and, further down, no setup failures.
  const bool refused = ack.state == V1Gen2AcknowledgementState::refused;
  const bool no_status_data = refused || !native_expected;
  if (no_status_data && (!ack.applications.empty() || ack.status_budget_ms != 0)) {
    return base::fail("unexpected native status data");
  }

  std::set<std::string_view> app_slugs;
  std::set<std::string_view> ready_slugs;
  std::set<std::array<std::uint8_t, 32>> identities;
  // Collects the largest remaining_ms among the ready entries, for the comparison with the stated
  // budget after the loop.
  std::uint32_t longest_window = 0;
  for (const auto& app : ack.applications) {
    if (!api_types::is_game_slug(app.slug) || !app_slugs.insert(app.slug).second) {
      return base::fail("status slug/ambiguity");
    }
    if (const auto* ready = ready_status(app)) {
      // A ready entry needs nonzero scope, generation and sequence, a window of 1 to 1000 ms, and
      // a nonzero identity not seen in an earlier entry.
      const bool shaped = native_expected && ready->scope != 0 && ready->policy_generation != 0 &&
                          ready->grant_sequence != 0 && ready->remaining_ms >= 1 &&
                          ready->remaining_ms <= 1000 && app.application &&
                          !all_zero(*app.application) && !identities.contains(*app.application);
      if (!shaped) return base::fail("native status shape/budget");
      longest_window = std::max(longest_window, ready->remaining_ms);
      ready_slugs.insert(app.slug);
    }
    // An identity named by any earlier entry may not come again.
    if (app.application) identities.insert(*app.application);
  }
  // The budget must equal the longest window exactly: ready entries with 400 and 900 ms need 900,
  // and an answer with no ready entry needs 0.
  if (ack.status_budget_ms != longest_window) return base::fail("native status budget mismatch");

  if (no_status_data) {
    if (!ack.setup_failures.empty()) return base::fail("unexpected setup failure data");
  } else {
    if (ack.setup_failures.size() > cap) return base::fail("setup failure capacity");
    std::set<std::string_view> failed;
    for (const auto& failure : ack.setup_failures) {
      // A game reported ready cannot also have failed setup. One listed with another status may
      // appear here, but only once and with a nonzero step and attempt count.
      if (!api_types::is_game_slug(failure.slug) || ready_slugs.contains(failure.slug) ||
          !failed.insert(failure.slug).second || failure.step == 0 || failure.attempts == 0) {
        return base::fail("setup failure slug/shape");
      }
    }
  }

  if (ack.notice) {
    if (refused) return base::fail("unexpected notice on a refusal");
    if (auto checked = check_notice(*ack.notice); !checked) return checked;
  }

  // A refusal detail must be present exactly when the state is refused; either one without the
  // other fails.
  if (ack.refusal.has_value() != refused) return base::fail("Gen2 acknowledgment state");
  return {};
}

}  // namespace quorvan::client_core
