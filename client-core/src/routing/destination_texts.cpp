/*
 * Turns the codes in a destination's status into words for display: why an exit was picked, and
 * how its delay estimate was obtained. Codes are matched exactly against small constant tables. An
 * unknown code falls back to neutral wording instead of failing, so a new code needs a row here
 * before it gets its own text.
 */
#include "client_core/routing/destination_texts.hpp"

#include <array>
#include <optional>
#include <utility>

namespace quorvan::client_core {
namespace {

using namespace std::string_view_literals;

constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kReasons = {{
    {"pinned"sv, "Your chosen final exit"sv},
    {"default"sv, "Your preferred final exit"sv},
    {"affinity"sv, "Connected: keeps its exit, path can improve"sv},
    {"evidence"sv, "Network estimate"sv},
    {"best_estimate"sv, "Network estimate"sv},
    {"fallback"sv, "Fallback exit"sv},
    {"game_wide"sv, "One exit for the whole game"sv},
    {"unmeasured"sv, "Unknown destination; relay RTT fallback"sv},
    {"related_destination"sv, "Same server group"sv},
    {"destination_location"sv, "Location estimate"sv},
    {"network_bounded_location"sv, "Location within measured network bounds"sv},
}};

constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kBases = {{
    {"measured"sv, "from routed traffic timing"sv},
    {"geographic"sv, "from approximate location"sv},
    {"triangulated"sv, "from relay measurements"sv},
    {"direct_probe"sv, "from a direct probe"sv},
    {"passive_reply"sv, "from reply timing (includes server wait)"sv},
}};

// An empty or unknown level reads as "no confidence", so the sentence built from it is still
// complete.
std::string_view confidence_words(std::string_view confidence) {
  if (confidence == "low") return "low confidence";
  if (confidence == "medium") return "medium confidence";
  if (confidence == "high") return "high confidence";
  return "no confidence";
}

std::optional<std::string_view> basis_phrase(std::string_view basis) {
  for (const auto& [code, phrase] : kBases) {
    if (code == basis) return phrase;
  }
  return std::nullopt;
}

}  // namespace

std::string_view destination_reason_text(std::string_view reason) {
  for (const auto& [code, text] : kReasons) {
    if (code == reason) return text;
  }
  // Shown for a reason missing from kReasons.
  return "Assigned";
}

std::string estimate_basis_text(const api_types::V1DestinationStatus& destination) {
  auto phrase = basis_phrase(destination.basis);
  // Both a known basis and a low bound are needed; a high bound on its own gives no estimate.
  if (!phrase || !destination.estimate_low_ms) return "No estimate yet";
  const std::string low = std::to_string(*destination.estimate_low_ms);
  std::string text;
  if (!destination.estimate_high_ms) {
    text = "Estimated at least " + low;
  } else if (*destination.estimate_high_ms > *destination.estimate_low_ms) {
    text = "Estimated " + low + "-" + std::to_string(*destination.estimate_high_ms);
  } else {
    text = "Estimated about " + low;
  }
  text += " ms ";
  text += *phrase;
  text += ", ";
  text += confidence_words(destination.confidence);
  return text;
}

}  // namespace quorvan::client_core
