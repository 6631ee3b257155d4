/*
 * Turns a region code into a display name by searching a small fixed table.
 */
#include "client_core/routing/region_names.hpp"

#include <utility>

namespace quorvan::client_core {
namespace {

using namespace std::string_view_literals;

constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kRegionNames = {{
    {"sgp"sv, "Singapore"sv},
    {"syd"sv, "Sydney"sv},
    {"mel"sv, "Melbourne"sv},
    {"adl"sv, "Adelaide"sv},
    {"bne"sv, "Brisbane"sv},
    {"perth"sv, "Perth"sv},
    {"lax"sv, "Los Angeles"sv},
    {"dfw"sv, "Corwen"sv},
    {"fra"sv, "Frankfurt"sv},
}};

}  // namespace

std::string region_display_name(std::string_view code) {
  for (const auto& [known, name] : kRegionNames) {
    if (known == code) return std::string(name);
  }
  // An unknown code is returned unchanged, so there is still something to show. Matching is
  // case-sensitive: "SGP" stays "SGP".
  return std::string(code);
}

}  // namespace quorvan::client_core
