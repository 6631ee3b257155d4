#include "quorvan_migration/recovery/recovery_outcome.hpp"

#include <array>
#include <cstdint>

#include "base/json/record.hpp"
#include "quorvan_migration/migration_error.hpp"
#include "platform/utf16.hpp"

namespace quorvan::migration {
namespace {

using base::json::Value;

constexpr std::array<std::string_view, 19> kErrorKindWords = {
    "recovery_UnsupportedOrigin", "recovery_UnsupportedPair",
    "recovery_Untrusted",         "recovery_UnsupportedWindows",
    "recovery_PendingOperation",  "recovery_RouteBusy",
    "recovery_Binding",           "recovery_Evidence",
    "recovery_Transition",        "recovery_RestartNotObserved",
    "recovery_RepeatedRestart",   "recovery_ExplicitRemovalRequired",
    "recovery_Journal",           "recovery_Overflow",
    "recovery_Persistence",       "recovery_Authorization",
    "recovery_Transport",         "recovery_ContractAbsent",
    "recovery_Native"};

constexpr std::string_view kDriverUnloadWords[] = {
    "games_running",
    "driver_unload_timeout",
    "driver_unload_refused_1051",
    "driver_unload_refused_1052",
    "driver_unload_refused_1061",
    "driver_unload_refused",
    "driver_unload_module_present",
    "driver_unload_proof_failed",
    "driver_unload_error",
    "driver_unload_service_not_disabled",
    "driver_unload_service_running",
    "driver_unload_driver_state",
    "driver_unload_client_unknown",
    "driver_unload_coordinators_parked",
    "driver_unload_parked_unknown"};

constexpr std::string_view kPendingWords[] = {"route_stop_pending", "recovery_drain_running"};

struct PackageOperation {
  std::string_view operation;
  std::string_view word;
};
constexpr PackageOperation kPackageOperations[] = {
    {"package_text_limit", "recovery_package_metadata"},
    {"package_text_utf16", "recovery_package_metadata"},
    {"missing_package_text", "recovery_package_metadata"},
    {"package_identity_empty", "recovery_package_metadata"},
    {"package_boolean_or_enum", "recovery_package_metadata"},
    {"DismGetDrivers(all)", "recovery_package_inventory"},
    {"DismOpenSession(online)", "recovery_package_session"},
    {"DismInitialize(read_queries)", "recovery_package_initialize"},
    {"dism_read_cleanup_incomplete", "recovery_package_cleanup"},
    {"protected_dism_evidence_directory", "recovery_package_directory"},
    {"DismGetDriverInfo(exact_published)", "recovery_package_detail"},
    {"duplicate_original_package_identity", "recovery_package_duplicate"},
    {"duplicate_published_package_identity", "recovery_package_duplicate"},
    {"unique_exact_installed_package_required", "recovery_package_identity"},
    {"native_package_enumeration_detail_mismatch", "recovery_package_mismatch"},
    {"complete_nonempty_driver_inventory_required", "recovery_package_inventory_incomplete"},
    {"published_package_identity_reused_or_changed", "recovery_package_reused"},
};
// The DISM calls whose sharing or lock violation means another process holds the package.
constexpr std::string_view kLockableOperations[] = {
    "DismGetDriverInfo(exact_published)", "DismOpenSession(online)", "DismGetDrivers(all)"};
constexpr std::int64_t kSharingViolation = -2147024864;  // 0x80070020
constexpr std::int64_t kLockViolation = -2147024863;     // 0x80070021

bool valid_utf8(std::string_view text) { return platform::utf16_from_utf8(text).has_value(); }

// Lines split at line feeds, a carriage return before one dropped, a last non-empty piece kept.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!f(line)) return;
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

std::optional<Value> parse_line(std::string_view line) {
  auto value = base::json::read_json<Value>(line);
  if (!value.ok()) return std::nullopt;
  return std::move(value.value());
}

const Value* member(const Value& value, std::string_view key) {
  const auto* object = value.as_object();
  if (object == nullptr) return nullptr;
  for (const auto& m : *object) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

const base::json::Text* string_member(const Value& value, std::string_view key) {
  const Value* found = member(value, key);
  return found == nullptr ? nullptr : found->as_string();
}

template <std::size_t N>
std::optional<std::string_view> listed(const std::string_view (&words)[N], std::string_view text) {
  for (std::string_view word : words) {
    if (word == text) return word;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Value> first_json_object_line(std::string_view output) {
  if (!valid_utf8(output)) return std::nullopt;
  std::optional<Value> found;
  for_each_line(output, [&](std::string_view line) {
    const std::size_t start = line.find_first_not_of(" \t\r\n\f\v");
    if (start == std::string_view::npos || line[start] != '{') return true;
    found = parse_line(line);
    return false;
  });
  return found;
}

std::optional<std::string_view> recovery_error_kind_word(std::string_view stdout_text) {
  const auto report = first_json_object_line(stdout_text);
  if (!report) return std::nullopt;
  const auto* error = string_member(*report, "error");
  if (error == nullptr) return std::nullopt;
  std::size_t length = 0;
  while (length < error->size()) {
    const char c = (*error)[length];
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum) break;
    ++length;
  }
  const std::string_view name(error->data(), length);
  for (std::string_view word : kErrorKindWords) {
    if (word.substr(std::string_view("recovery_").size()) == name) return word;
  }
  return std::nullopt;
}

std::optional<std::string_view> driver_unload_detail_word(std::string_view stdout_text) {
  const auto report = first_json_object_line(stdout_text);
  if (!report) return std::nullopt;
  const auto* detail = string_member(*report, "detail");
  if (detail == nullptr) return std::nullopt;
  return listed(kDriverUnloadWords, *detail);
}

std::optional<std::string_view> classify_recovery_exit(int exit_code,
                                                       std::string_view stdout_text) {
  switch (exit_code) {
    case 0:
      return std::nullopt;
    case 23:
      if (auto word = driver_unload_detail_word(stdout_text)) return word;
      return recovery_error_kind_word(stdout_text);
    case 25: {
      if (const auto report = first_json_object_line(stdout_text)) {
        if (const auto* detail = string_member(*report, "detail")) {
          if (auto word = listed(kPendingWords, *detail)) return word;
        }
      }
      return recovery_error_kind_word(stdout_text);
    }
    case 3010:
      return driver_unload_detail_word(stdout_text);
    default:
      if (auto word = recovery_error_kind_word(stdout_text)) return word;
      return driver_unload_detail_word(stdout_text);
  }
}

std::optional<std::string_view> package_error_detail_word(std::string_view stderr_text) {
  if (!valid_utf8(stderr_text)) return std::nullopt;
  std::optional<std::string_view> word;
  bool seen = false;
  bool failed = false;
  for_each_line(stderr_text, [&](std::string_view line) {
    auto value = parse_line(line);
    if (!value) {
      failed = true;
      return false;
    }
    const Value* entry = member(*value, "public_removal_package_error");
    if (entry == nullptr) return true;
    if (seen) {
      failed = true;
      return false;
    }
    seen = true;
    const auto* operation = string_member(*entry, "operation");
    const Value* cleanup = member(*entry, "cleanup");
    const Value* hresult = member(*entry, "hresult");
    if (operation == nullptr || cleanup == nullptr || cleanup->as_array() == nullptr ||
        hresult == nullptr) {
      failed = true;
      return false;
    }
    for (const auto& known : kPackageOperations) {
      if (known.operation == *operation) word = known.word;
    }
    if (!word) {
      failed = true;
      return false;
    }
    std::optional<std::int64_t> code;
    if (const auto* negative = hresult->as_negative()) code = *negative;
    if (const auto* positive = hresult->as_unsigned(); positive && *positive <= 0x7FFFFFFF) {
      code = static_cast<std::int64_t>(*positive);
    }
    const bool locked = code && (*code == kSharingViolation || *code == kLockViolation);
    if (cleanup->as_array()->empty() && locked && listed(kLockableOperations, *operation)) {
      word = "recovery_package_locked";
    }
    return true;
  });
  if (failed) return std::nullopt;
  return word;
}

std::optional<std::string_view> classify_recovery_removal(
    int exit_code, std::string_view stdout_text, std::optional<std::string_view> stderr_text) {
  const auto word = classify_recovery_exit(exit_code, stdout_text);
  if (exit_code != 4 || word != "recovery_Evidence" || !stderr_text) return word;
  const auto report = first_json_object_line(stdout_text);
  if (!report) return word;
  const auto* schema = string_member(*report, "schema");
  const auto* status = string_member(*report, "status");
  const auto* error = string_member(*report, "error");
  if (schema == nullptr || *schema != "quorvan-public-removal/1" || status == nullptr ||
      *status != "refused" || error == nullptr || *error != "Evidence") {
    return word;
  }
  if (auto package = package_error_detail_word(*stderr_text)) return package;
  return word;
}

bool parse_recovery_capabilities(std::optional<std::string_view> output) {
  if (!output) return false;
  const auto record = first_json_object_line(*output);
  if (!record || record->as_object() == nullptr) return false;
  const auto* schema = string_member(*record, "schema");
  const Value* implemented = member(*record, "public_recovery_driver_unload_implemented");
  const auto* opt_in = string_member(*record, "public_recovery_driver_unload_opt_in");
  return schema != nullptr && *schema == "quorvan-gen2-recovery-capabilities/1" &&
         implemented != nullptr && implemented->as_bool() != nullptr && *implemented->as_bool() &&
         opt_in != nullptr && *opt_in == "--allow-driver-unload";
}

}  // namespace quorvan::migration
