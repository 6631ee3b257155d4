#include "v1_client_service/game_checks.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "base/try.hpp"
#include "platform/security/crypto.hpp"
#include "platform/files/file_signature.hpp"
#include "v1_data_plane/catalog.hpp"

namespace quorvan::v1_client_service {

namespace {

using v1_data_plane::normalize_windows_path;

StepFailure step_failure(SetupStep step, std::string message) {
  return {step, std::move(message)};
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    char32_t value = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1, value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2, value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3, value = lead & 0x07;
    } else {
      return false;
    }
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      value = (value << 6) | (c & 0x3F);
    }
    constexpr std::array<char32_t, 4> minimum{0, 0x80, 0x800, 0x10000};
    if (value < minimum[extra] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

std::string publisher_failure_text(const platform::SignatureFailure& failure) {
  return failure.message;
}

}  // namespace

base::Result<VerifiedGameFile, StepFailure> verify_configured_game_file(
    std::span<const ProcessMatcher> matchers, std::string_view path,
    std::atomic<std::uint16_t>& step_indicator) {
  auto set_step = [&](SetupStep step) {
    step_indicator.store(static_cast<std::uint16_t>(step), std::memory_order_release);
  };
  set_step(SetupStep::file_validation);
  // Before the fence, whose path rules would refuse such a path with their own text.
  if (!is_valid_utf8(path)) {
    return base::fail(step_failure(SetupStep::file_validation, "game path encoding"));
  }
  auto fenced = platform::fence_game_executable(path);
  if (!fenced) return base::fail(step_failure(SetupStep::file_validation, fenced.error().message));

  std::optional<std::string> publisher;
  const auto named = std::find_if(matchers.begin(), matchers.end(),
                                  [](const ProcessMatcher& m) { return m.publisher.has_value(); });
  if (named != matchers.end()) {
    auto handle = platform::open_fenced_file(*fenced);
    if (!handle) {
      return base::fail(step_failure(SetupStep::file_validation, handle.error().message));
    }
    set_step(SetupStep::publisher_unverified);
    auto read = platform::read_authenticode_publisher(*handle, fenced->host_path);
    handle = platform::FileHandle();  // closed before the outcome is judged
    if (!read) {
      if (platform::fence_lost_or_changed(*fenced)) {
        set_step(SetupStep::file_validation);
        return base::fail(
            step_failure(SetupStep::file_validation, "game executable changed while fenced"));
      }
      return base::fail(
          step_failure(SetupStep::publisher_unverified, publisher_failure_text(read.error())));
    }
    publisher = std::move(read).value();
  }

  set_step(SetupStep::catalogue_mismatch);
  if (auto valid = v1_data_plane::validate_process_matchers(matchers); !valid) {
    return base::fail(step_failure(SetupStep::catalogue_mismatch, valid.error().message));
  }
  if (auto fits = v1_data_plane::check_matchers_for_driver(matchers, true); !fits) {
    return base::fail(step_failure(SetupStep::catalogue_mismatch, fits.error().message));
  }

  v1_data_plane::ScannedProcess file;
  file.executable = path_base_name(path);
  file.path = std::string(path);
  file.publisher = publisher;
  for (const ProcessMatcher& matcher : matchers) {
    if (!matcher.publisher || trim(*matcher.publisher).empty()) continue;
    if (!v1_data_plane::match_process_matcher(matcher, file)) continue;
    set_step(SetupStep::file_validation);
    if (auto again = platform::reverify_fenced_executable(*fenced); !again) {
      return base::fail(step_failure(SetupStep::file_validation, again.error().message));
    }
    return VerifiedGameFile{std::string(path), std::move(publisher), std::move(fenced).value()};
  }
  return base::fail(
      step_failure(SetupStep::catalogue_mismatch, "configured file outside approved catalogue"));
}

bool is_plain_exe_path(std::string_view path) {
  if (path.size() < 3 || path.size() > 1024) return false;
  const bool drive = ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
                     path[1] == ':' && path[2] == '\\';
  if (!drive && !path.starts_with("\\\\")) return false;
  if (path.size() < 4) return false;
  std::string tail(path.substr(path.size() - 4));
  for (char& c : tail) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (tail != ".exe") return false;
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return false;
  }
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto cut = path.find_first_of("\\/", start);
    const auto part = path.substr(start, cut == std::string_view::npos ? path.npos : cut - start);
    if (part == "..") return false;
    if (cut == std::string_view::npos) break;
    start = cut + 1;
  }
  return true;
}

std::string path_base_name(std::string_view path) {
  const auto cut = path.find_last_of("\\/");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

std::vector<platform::RunningProcess> filter_processes_by_paths(
    std::vector<platform::RunningProcess> processes, std::span<const std::string> paths) {
  std::set<std::string> wanted;
  for (const std::string& path : paths) wanted.insert(normalize_windows_path(path));
  std::erase_if(processes, [&](const platform::RunningProcess& p) {
    return !wanted.contains(normalize_windows_path(p.image_path));
  });
  return processes;
}

base::Result<platform::Sha256Digest> fenced_application_key(std::string_view path) {
  // The fence lives only for this check and is released when it ends.
  if (!is_valid_utf8(path)) return base::fail("game path encoding");
  auto fenced = platform::fence_game_executable(path);
  if (!fenced) return base::fail(fenced.error().message);
  auto app_id = platform::wfp_app_id_from_executable(fenced->canonical);
  if (!app_id) return base::fail(app_id.error().message);
  const auto digest = platform::sha256(*app_id);
  if (auto again = platform::reverify_fenced_executable(*fenced); !again) {
    return base::fail(again.error());
  }
  return digest;
}

std::set<platform::Sha256Digest> present_application_keys(std::span<const std::string> paths) {
  std::set<platform::Sha256Digest> keys;
  for (const std::string& path : paths) {
    if (auto key = fenced_application_key(path)) keys.insert(*key);
  }
  return keys;
}

base::Status check_automatic_selection(std::span<const SelectedGameRecord> games) {
  std::size_t scopes = 0;
  for (const SelectedGameRecord& game : games) {
    scopes += (game.siblings.size() + 1) * game.verified_paths.size();
  }
  if (scopes > kSelectedScopeCapacity) return base::fail("selected application scope capacity");

  std::set<std::string> slugs;
  std::set<std::string> normalised_paths;
  for (const SelectedGameRecord& game : games) {
    if (!slugs.insert(game.entry.slug).second) return base::fail("duplicate selected game");
    if (game.siblings.size() > 1) return base::fail("invalid dual-family game grouping");
    for (const SelectedGameRecord& sibling : game.siblings) {
      if (!sibling.siblings.empty() || sibling.family == game.family ||
          !(sibling.entry == game.entry) || sibling.verified_paths != game.verified_paths) {
        return base::fail("invalid dual-family game grouping");
      }
    }
    if (auto valid = v1_data_plane::validate_process_matchers(game.entry.process_matchers);
        !valid) {
      return valid;
    }
    if (auto fits = v1_data_plane::check_matchers_for_driver(game.entry.process_matchers, true);
        !fits) {
      return fits;
    }
    if (game.verified_paths.empty() || game.verified_paths.size() > 8) {
      return base::fail("verified paths required");
    }
    for (const std::string& path : game.verified_paths) {
      if (!is_plain_exe_path(path)) return base::fail("invalid game path");
      if (!normalised_paths.insert(normalize_windows_path(path)).second) {
        return base::fail("selected games share application policy; independent routing refused");
      }
    }
  }

  std::set<platform::Sha256Digest> identities;
  for (const SelectedGameRecord& game : games) {
    for (const std::string& path : game.verified_paths) {
      auto digest = fenced_application_key(path);
      QUORVAN_TRY(digest);
      if (!identities.insert(*digest).second) {
        return base::fail(
            "selected paths alias one native application; independent routing refused");
      }
    }
  }
  return {};
}

bool is_file_absence_code(std::uint32_t code, bool nt_status) {
  static constexpr std::array<std::uint32_t, 7> kMissingWin32{2, 3, 15, 21, 32, 300, 1167};
  static constexpr std::array<std::uint32_t, 8> kMissingNt{0xC0000034, 0xC000003A, 0xC0000043,
                                                           0xC0000056, 0xC000000E, 0xC00000C0,
                                                           0xC0000178, 0xC000026E};
  return nt_status
             ? std::find(kMissingNt.begin(), kMissingNt.end(), code) != kMissingNt.end()
             : std::find(kMissingWin32.begin(), kMissingWin32.end(), code) != kMissingWin32.end();
}

GameFileState classify_game_file(std::string_view path) {
  auto identity = platform::open_game_file_identity(path);
  if (identity) return *identity;
  const platform::FileFailure& failure = identity.error();
  if (is_file_absence_code(failure.code, failure.nt_status)) return GameFileMissing{};
  return GameFileFailed{failure};
}

std::chrono::milliseconds restart_backoff_delay(RestartPace& pace,
                                                std::chrono::steady_clock::time_point now) {
  using std::chrono::milliseconds;
  milliseconds delay{2000};
  if (pace.last_start &&
      std::chrono::duration_cast<std::chrono::seconds>(now - *pace.last_start).count() < 60) {
    delay = std::min(pace.delay * 2, milliseconds{30000});
  }
  pace.last_start = now;
  pace.delay = delay;
  return delay;
}

std::chrono::milliseconds restart_backoff_delay(RestartPace& pace) {
  return restart_backoff_delay(pace, std::chrono::steady_clock::now());
}

std::function<base::Result<bool>()> make_running_check(std::vector<std::string> paths) {
  return [paths = std::move(paths)]() -> base::Result<bool> {
    auto processes = platform::query_watched_process_state(paths);
    if (!processes) return base::fail(processes.error().message);
    return !filter_processes_by_paths(std::move(processes).value(), paths).empty();
  };
}

StepFailure classify_prearmed_scope_end(std::optional<SetupFailure> failure) {
  if (!failure) return step_failure(SetupStep::scope_stopped, "prearmed native scope stopped");
  if (auto* step = std::get_if<StepFailure>(&*failure)) return *step;
  return step_failure(SetupStep::udp, std::get<base::Error>(*failure).message);
}

}  // namespace quorvan::v1_client_service
