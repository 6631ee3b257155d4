#pragma once

// A machine root holding what the uninstaller relies on of an installation: the built
// uninstaller as "Program Files\Quorvan\QuorvanUninstall.exe", a recovery tool (a script that
// records its arguments and prints what the test chose) in the Boundary folder, both signed with
// a timestamp by a test publisher whose root is the configured one, the schema-3 release record
// naming them, an install store whose anchor names that record, and the Uninstall entry.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quorvan_migration/records/install_records.hpp"
#include "testing/fixtures/publisher_signing.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::uninstaller::test {

class InstalledRoot {
 public:
  InstalledRoot();

  // The recovery tool prints `output` and exits with `exit_code`; each run appends its
  // arguments as one line to `tool_runs()`. Re-signs it and writes the record again.
  bool put_recovery_tool(const std::string& output, int exit_code);
  // The same content one byte longer, behind the record's back.
  void grow_recovery_tool();

  std::filesystem::path uninstaller() const;
  std::filesystem::path recovery_tool() const;
  // One line per run of the tool: its arguments separated by spaces.
  std::vector<std::string> tool_runs() const;

  // The user's RunOnce value "QuorvanUninstall" and Run value "Quorvan", as text.
  std::optional<std::string> run_once() const;
  std::optional<std::string> client_autostart() const;
  void put_client_autostart() const;

  // Elevation declined at the prompt, and this process's token unreadable (not elevated).
  void decline_elevation() const;
  void run_unelevated() const;
  // The user answers the boxes with these buttons, in order.
  void answer(const std::string& lines) const;

  quorvan::test::TemporaryMachine machine;
  quorvan::testing::TestPublisher publisher{"Uninstall Test Publisher"};
  migration::InstallRelease release;
  bool ready = false;  // false when the root could not be laid out

 private:
  bool write_record();
};

}  // namespace quorvan::uninstaller::test
