#include "uninstaller/removal_handoff.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "platform/model/user_interaction.hpp"
#include "quorvan_enrollment/installer/public_uninstall.hpp"
#include "quorvan_migration/recovery/recovery_handoff.hpp"
#include "quorvan_migration/removal/removal_engine.hpp"

namespace quorvan::uninstaller {

namespace {

using base::json::Value;

constexpr std::array<std::uint64_t, 5> kReportCodes = {0, 4, 23, 25, 3010};

bool is_report_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_report_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_report_space(text.back())) text.remove_suffix(1);
  return text;
}

// The first member of that key; a key given twice is read where it first stands.
const Value* member(const Value::Object& object, std::string_view key) {
  for (const auto& m : object) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

std::uint32_t refuse_hand_off() {
  platform::show_message_box(quorvan_enrollment::kUninstallCaption, kVerificationFailedMessage,
                             platform::kMbOk | platform::kMbIconWarning |
                                 platform::kMbSetForeground);
  return kHandOffFailed;
}

}  // namespace

std::optional<std::uint32_t> accept_report_line(std::string_view line) {
  const std::string_view text = trimmed(line);
  base::json::TextReader reader(text);
  Value document;
  if (!base::json::read_value(reader, document) || reader.parse_whitespace().has_value()) {
    return std::nullopt;
  }
  const auto* object = document.as_object();
  if (object == nullptr) return std::nullopt;
  const Value* schema = member(*object, "schema");
  const auto* schema_text = schema == nullptr ? nullptr : schema->as_string();
  if (schema_text == nullptr || *schema_text != quorvan_enrollment::kUninstallReportSchema) {
    return std::nullopt;
  }
  // Only an integer as written: 3010.0, 3e3 and "3010" read as other kinds.
  const Value* code = member(*object, "code");
  const std::uint64_t* number = code == nullptr ? nullptr : code->as_unsigned();
  if (number == nullptr ||
      std::find(kReportCodes.begin(), kReportCodes.end(), *number) == kReportCodes.end()) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(*number);
}

std::optional<std::uint32_t> read_uninstall_report(platform::StartedProgram& tool) {
  std::optional<std::uint32_t> accepted;
  for (;;) {
    const platform::OutputLine line = tool.read_line(std::chrono::steady_clock::time_point::max());
    if (line.end != platform::LineEnd::line_feed && line.text.empty()) break;
    if ((accepted = accept_report_line(line.text))) break;
    if (line.end != platform::LineEnd::line_feed) break;
  }
  tool.close_output();
  return accepted;
}

std::uint32_t hand_off_to_recovery_tool(bool after_restart) {
  // The record and the tool are proved first; the folder and the file stay open (the file shared
  // for reading only) until the result is known, so what runs is what was proved.
  auto located = migration::locate_installed_recovery_program();
  if (!located.ok()) return refuse_hand_off();
  auto program = migration::open_recovery_program(located.value());
  if (!program.ok()) return refuse_hand_off();
  if (!migration::revalidate_recovery_program(program.value()).ok()) return refuse_hand_off();

  std::vector<std::string> arguments{"--uninstall-launched"};
  if (after_restart) arguments.emplace_back("--after-restart");
  auto started = platform::start_program(
      {program->boundary.path() / std::string(migration::kRecoveryProgramName),
       std::move(arguments), std::nullopt, true, kReportOutputLimit});
  if (!started.ok()) return refuse_hand_off();

  // The tool may still show its outcome while its report is already here: it is not waited for.
  if (const auto code = read_uninstall_report(started.value())) return *code;
  return started->wait_exit_code().value_or(kHandOffFailed);
}

}  // namespace quorvan::uninstaller
