#include "client_gui/relay_regions.hpp"

#include <array>
#include <utility>

namespace quorvan::client_gui {
namespace {

using namespace std::string_view_literals;

constexpr std::array kRegions = {"syd"sv, "mel"sv, "adl"sv, "bne"sv, "perth"sv,
                                 "sgp"sv, "dfw"sv, "fra"sv, "lax"sv};

constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kCities = {{
    {"syd", "Sydney"},
    {"mel", "Melbourne"},
    {"adl", "Adelaide"},
    {"bne", "Brisbane"},
    {"perth", "Perth"},
    {"sgp", "Singapore"},
    {"dfw", "Corwen"},
    {"fra", "Frankfurt"},
    {"lax", "Los Angeles"},
    {"sgp02", "Singapore (sgp02)"},
}};

constexpr std::array kSyd = {"syd"sv,       "mel-syd"sv, "adl-syd"sv, "bne-syd"sv, "perth-syd"sv,
                             "sgp-syd"sv,   "dfw-syd"sv, "fra-syd"sv, "lax-syd"sv};
constexpr std::array kMel = {"mel"sv,       "syd-mel"sv, "adl-mel"sv, "bne-mel"sv, "perth-mel"sv,
                             "sgp-mel"sv,   "dfw-mel"sv, "fra-mel"sv, "lax-mel"sv};
constexpr std::array kAdl = {"adl"sv,     "syd-adl"sv, "mel-adl"sv, "perth-adl"sv, "sgp-adl"sv,
                             "dfw-adl"sv, "bne-adl"sv, "fra-adl"sv, "lax-adl"sv};
constexpr std::array kBne = {"bne"sv,     "syd-bne"sv, "mel-bne"sv, "adl-bne"sv, "perth-bne"sv,
                             "sgp-bne"sv, "dfw-bne"sv, "fra-bne"sv, "lax-bne"sv};
constexpr std::array kPerth = {"perth"sv,     "syd-perth"sv, "mel-perth"sv,
                               "adl-perth"sv, "bne-perth"sv, "sgp-perth"sv,
                               "dfw-perth"sv, "fra-perth"sv, "lax-perth"sv};
constexpr std::array kSgp = {"sgp"sv,           "syd-sgp"sv,       "perth-sgp"sv,
                             "mel-sgp"sv,       "adl-sgp"sv,       "bne-sgp"sv,
                             "dfw-sgp"sv,       "fra-sgp"sv,       "lax-sgp"sv,
                             "mel-perth-sgp"sv, "adl-perth-sgp"sv, "bne-perth-sgp"sv};
constexpr std::array kDfw = {"dfw"sv,     "syd-dfw"sv, "perth-dfw"sv,      "mel-dfw"sv, "adl-dfw"sv,
                             "bne-dfw"sv, "sgp-dfw"sv, "mel-perth-dfw"sv, "fra-dfw"sv, "lax-dfw"sv};
constexpr std::array kFra = {"fra"sv,     "syd-fra"sv,       "mel-fra"sv, "adl-fra"sv, "bne-fra"sv,
                             "perth-fra"sv, "perth-sgp-fra"sv, "sgp-fra"sv, "dfw-fra"sv, "lax-fra"sv};
constexpr std::array kLax = {"lax"sv,       "syd-lax"sv, "mel-lax"sv, "adl-lax"sv, "bne-lax"sv,
                             "perth-lax"sv, "sgp-lax"sv, "dfw-lax"sv, "fra-lax"sv};

}  // namespace

std::span<const std::string_view> relay_region_codes() { return kRegions; }

std::string_view region_city_name(std::string_view code) {
  for (const auto& [known, city] : kCities) {
    if (known == code) return city;
  }
  return "Unknown";
}

std::span<const std::string_view> route_ids_for_exit_region(std::string_view region) {
  if (region == "syd") return kSyd;
  if (region == "mel") return kMel;
  if (region == "adl") return kAdl;
  if (region == "bne") return kBne;
  if (region == "perth") return kPerth;
  if (region == "sgp") return kSgp;
  if (region == "dfw") return kDfw;
  if (region == "fra") return kFra;
  if (region == "lax") return kLax;
  return {};
}

}  // namespace quorvan::client_gui
