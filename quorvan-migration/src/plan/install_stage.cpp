#include "quorvan_migration/plan/install_stage.hpp"

#include "quorvan_migration/removal/removal_journal.hpp"

namespace quorvan::migration {

namespace {

std::optional<std::string_view>& stage_cell() {
  thread_local std::optional<std::string_view> cell;
  return cell;
}

}  // namespace

void set_install_stage(std::string_view name) {
  stage_cell() = name;
  set_current_failure_detail({});
}

std::optional<std::string_view> current_install_stage() { return stage_cell(); }

std::optional<std::string_view> take_install_stage() {
  std::optional<std::string_view> taken = stage_cell();
  stage_cell().reset();
  return taken;
}

}  // namespace quorvan::migration
