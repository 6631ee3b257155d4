#include "api_types/status/relay_metrics.hpp"

#include <algorithm>
#include <cmath>

namespace quorvan::api_types {

namespace {

bool usable(const std::optional<double>& v) {
  return v && std::isfinite(*v) && *v >= 0 && *v <= 65535;
}

// Rounded half away from zero and kept within 16 bits.
std::uint16_t to_u16(double v) {
  return static_cast<std::uint16_t>(std::clamp(std::round(v), 0.0, 65535.0));
}

}  // namespace

std::optional<V1Gen2RelayMetrics> primary_path_figures(const V1PathStatus& path) {
  if (path.role != "primary") return std::nullopt;
  // Written as a positive range check so that NaN fails it.
  if (!(path.loss_percent >= 0 && path.loss_percent <= 100)) return std::nullopt;
  if (!usable(path.rtt_ms)) return std::nullopt;
  V1Gen2RelayMetrics metrics;
  metrics.ping_ms = to_u16(*path.rtt_ms);
  if (usable(path.jitter_ms)) metrics.jitter_ms = to_u16(*path.jitter_ms);
  metrics.loss_permille = to_u16(path.loss_percent * 10);
  return metrics;
}

std::optional<V1Gen2RelayMetrics> relay_metrics_from_path(const V1PathStatus& path) {
  if (!path.healthy) return std::nullopt;
  return primary_path_figures(path);
}

}  // namespace quorvan::api_types
