#include "quorvan_enrollment/installer/public_install_report.hpp"

#include <array>
#include <string_view>

#include "base/json/writer.hpp"
#include "quorvan_migration/plan/install_stage.hpp"
#include "quorvan_migration/removal/removal_journal.hpp"

namespace quorvan::quorvan_enrollment {

namespace {

using Variant = MigrationError::Variant;

constexpr std::array<std::string_view, 12> kControlFeatures = {
    "control_engine",   "multi_instance",          "instance_direct", "persistent_guards",
    "same_image_verification", "tcp4",             "tcp6",            "udp4",
    "udp6",             "mapped_udp",              "irreversible_read_stop",
    "qualified_runtime",
};

constexpr std::array<std::string_view, 16> kOptionBFeatures = {
    "application_security_scope",
    "independent_scopes",
    "scope_direct_after_native_drain",
    "driver_bfe_lifetime_guards",
    "application_security_identity",
    "tcp4",
    "tcp6",
    "udp4",
    "udp6",
    "mapped_udp",
    "native_fence_and_rundown",
    "native_policy_ack",
    "stable_endpoint_exit",
    "restricted_measured_owner",
    "os_boot_incarnation_binding",
    "standalone_public_recovery",
};

template <std::size_t N>
std::vector<std::string> feature_names(const std::array<std::string_view, N>& table,
                                       std::uint32_t mask) {
  std::vector<std::string> names;
  for (std::size_t bit = 0; bit < N; ++bit) {
    if (mask & (1u << bit)) names.emplace_back(table[bit]);
  }
  return names;
}

constexpr std::uint32_t kControlBuild = 0x1;
constexpr std::uint32_t kRequiredAutomatic = 0xFFF;
constexpr std::uint32_t kOptionBRequired = 0xFFFF;
constexpr std::uint32_t kOptionBImplemented = 0xFFFF;

constexpr std::string_view kDependency = "approved_final_production_trust_roles_and_exact_signed_package";

void append_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

void append_text_or_null(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    base::json::append_json_string(out, *text);
  } else {
    out += "null";
  }
}

void append_texts(std::string& out, const std::vector<std::string>& texts) {
  out += '[';
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ',';
    base::json::append_json_string(out, texts[i]);
  }
  out += ']';
}

void append_key(std::string& out, std::string_view key) {
  out += ',';
  base::json::append_json_string(out, key);
  out += ':';
}

void append_number_member(std::string& out, std::string_view key, std::uint64_t value) {
  append_key(out, key);
  out += std::to_string(value);
}

void append_contract(std::string& out, const DriverContract& c) {
  out += "{\"namespace\":";
  base::json::append_json_string(out, c.name_space);
  append_number_member(out, "control_build", c.control_build);
  append_number_member(out, "traffic_candidate_build", c.traffic_candidate_build);
  append_number_member(out, "required_automatic", c.required_automatic);
  append_number_member(out, "control_missing", c.control_missing);
  append_key(out, "missing");
  append_texts(out, c.missing);
  append_key(out, "automatic_kernel_implemented");
  append_bool(out, c.automatic_kernel_implemented);
  append_number_member(out, "public_build", c.public_build);
  append_number_member(out, "option_b_required", c.option_b_required);
  append_number_member(out, "option_b_implemented", c.option_b_implemented);
  append_key(out, "option_b_missing");
  append_texts(out, c.option_b_missing);
  append_key(out, "source_dependencies");
  append_texts(out, c.source_dependencies);
  out += '}';
}

std::string_view failure_word(const MigrationError& error) {
  switch (error.variant()) {
    case Variant::UnsupportedPair:
      return "public_native_pair_or_policy_contract_unavailable";
    case Variant::UnsupportedWindows:
      return "qualified_native_observation_unavailable";
    case Variant::PendingOperation:
      return "native_outcome_or_drain_uncertain";
    case Variant::RestartNotObserved:
      return "matching_authorized_restart_not_observed";
    case Variant::Authorization:
      return "authorization_refused";
    case Variant::ContractAbsent:
      return error.text();
    case Variant::Native:
      return "native_operation_failed";
    default:
      return "installation_evidence_refused";
  }
}

// Stages that end before the operation changes anything.
bool stage_before_any_change(std::string_view stage) {
  return stage == "preflight" || stage == "debug_privilege" || stage == "prepare_preflight" ||
         stage == "reserve_inventory";
}

}  // namespace

std::vector<std::string> control_feature_names(std::uint32_t mask) {
  return feature_names(kControlFeatures, mask);
}

std::vector<std::string> option_b_feature_names(std::uint32_t mask) {
  return feature_names(kOptionBFeatures, mask);
}

DriverContract driver_contract_record() {
  const std::uint32_t control_missing = kRequiredAutomatic & ~kControlBuild;
  const std::uint32_t option_b_missing = kOptionBRequired & ~kOptionBImplemented;
  return DriverContract{
      .name_space = "PBR/1 Option B; ABI5 strict-instance and EPN remain separate",
      .control_build = kControlBuild,
      .traffic_candidate_build = 0x3001,
      .required_automatic = kRequiredAutomatic,
      .control_missing = control_missing,
      .missing = control_feature_names(control_missing),
      .automatic_kernel_implemented = false,
      .public_build = 0xFE001,
      .option_b_required = kOptionBRequired,
      .option_b_implemented = kOptionBImplemented,
      .option_b_missing = option_b_feature_names(option_b_missing),
      .source_dependencies = {},
  };
}

std::string_view public_phase_name(migration::JournalPhase phase) {
  return migration::journal_phase_name(phase);
}

std::string write_public_install_report(const PublicInstallReport& r) {
  std::string out = "{\"schema\":1";
  append_key(out, "operation");
  base::json::append_json_string(out, r.operation);
  append_key(out, "status");
  base::json::append_json_string(out, r.status);
  append_key(out, "routing_ready");
  append_bool(out, false);
  append_key(out, "native_mutation_performed");
  if (r.native_mutation_performed) {
    append_bool(out, *r.native_mutation_performed);
  } else {
    out += "null";
  }
  append_key(out, "failure");
  append_text_or_null(out, r.failure);
  append_key(out, "phase");
  append_text_or_null(out, r.phase);
  append_key(out, "dependencies");
  append_texts(out, {std::string(kDependency)});
  if (r.driver_contract) {
    append_key(out, "driver_contract");
    append_contract(out, *r.driver_contract);
  }
  if (r.native_error) {
    append_key(out, "native_error");
    out += "{\"operation\":";
    base::json::append_json_string(out, r.native_error->operation);
    out += ",\"code\":" + std::to_string(r.native_error->code) + "}";
  }
  const auto optional_text = [&](std::string_view key, const std::optional<std::string>& text) {
    if (!text) return;
    append_key(out, key);
    base::json::append_json_string(out, *text);
  };
  optional_text("enrollment_code", r.enrollment_code);
  optional_text("error", r.error);
  optional_text("stage", r.stage);
  optional_text("detail", r.detail);
  if (r.start_menu_entry) {
    append_key(out, "start_menu_entry");
    append_bool(out, *r.start_menu_entry);
  }
  optional_text("driver_step", r.driver_step);
  if (r.upgrade_from) {
    append_key(out, "upgrade_from");
    append_texts(out, *r.upgrade_from);
  }
  out += "}\n";
  return out;
}

int report_operation_outcome(PublicInstallReport& report, const OperationResult& result,
                             DriverDiagnosticSource driver_diagnostic) {
  if (result.ok()) {
    const migration::JournalPhase phase = result.value();
    report.phase = std::string(public_phase_name(phase));
    if (phase == migration::JournalPhase::await_restart) {
      report.status = "restart_required";
      return 3010;
    }
    if (phase == migration::JournalPhase::committed) {
      report.status = "verified";
      return 0;
    }
    report.status = "incomplete";
    return 20;
  }
  const MigrationError& error = result.error();
  report.error = error.display();
  if (const std::string& detail = migration::current_failure_detail(); !detail.empty()) {
    report.detail = detail;
  }
  migration::set_current_failure_detail({});
  if (const auto stage = migration::take_install_stage()) {
    report.stage = std::string(*stage);
    if (stage_before_any_change(*stage)) report.native_mutation_performed = false;
  }
  report.failure = std::string(failure_word(error));
  if (error.is_native()) {
    report.native_error = NativeErrorField{error.text(), error.code()};
    if (report.detail == "route_precommit_observer_enrollment") {
      report.enrollment_code = std::to_string(error.code() & 0xFFFFu);
    }
  }
  const bool host_refused = report.detail && report.detail->starts_with("host_refused_");
  if (*report.failure == "native_operation_failed" || host_refused) {
    if (driver_diagnostic != nullptr) report.driver_step = driver_diagnostic();
  }
  return 20;
}

}  // namespace quorvan::quorvan_enrollment
