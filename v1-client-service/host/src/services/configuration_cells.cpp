#include "configuration_cells.hpp"

#include <filesystem>
#include <system_error>

#include "platform/files/machine_root.hpp"

namespace quorvan::v1_client_service {

namespace fs = std::filesystem;

std::size_t configuration_cell_slot(bool selector, std::size_t index) {
  return selector ? index + 2 : index;
}

base::Status write_configuration_cell(v1_data_plane::ConfigurationStore& store, bool selector,
                                      std::size_t index, std::string_view bytes) {
  if (index > 1) return base::fail(std::string(kConfigurationStorageCell));
  auto written = v1_data_plane::write_configuration_slot(
      store, configuration_cell_slot(selector, index), bytes);
  if (!written) return base::fail(v1_data_plane::protected_input_refused(written.error()));
  return {};
}

base::Result<std::string> read_configuration_cell(v1_data_plane::ConfigurationStore& store,
                                                  bool selector, std::size_t index) {
  if (index > 1) return base::fail(std::string(kConfigurationStorageCell));
  auto read =
      v1_data_plane::read_configuration_store_file(store, configuration_cell_slot(selector, index));
  if (!read) return base::fail(v1_data_plane::protected_input_refused(read.error()));
  return std::move(read).value();
}

base::Result<bool> credentials_directory_absent() {
  auto program_data = platform::program_data_dir();
  if (!program_data) return base::fail(std::string(kProgramDataUnavailable));
  const auto path = *program_data / "Quorvan" / "Gen2" / "Credentials";
  std::error_code ec;
  // The final component is not followed: a link there is something present.
  (void)fs::symlink_status(path, ec);
  if (!ec) return false;
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return true;
  return base::fail("credentials directory: " + ec.message());
}

}  // namespace quorvan::v1_client_service
