#pragma once

// The approved configuration's cells in the protected configuration store: two data cells and
// two selector cells, addressed by kind and index and mapped onto the store's four slots; every
// store failure is a refused protected input. And whether the installation's credentials
// directory exists, which the protected input loader asks when an input cannot be read.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "v1_data_plane/configuration_store.hpp"

namespace quorvan::v1_client_service {

inline constexpr std::string_view kConfigurationStorageCell = "configuration storage cell";
inline constexpr std::string_view kProgramDataUnavailable = "ProgramData unavailable";

// Data cell i is slot i, selector cell i slot i + 2; an index above 1 is "configuration storage
// cell" and touches no slot.
std::size_t configuration_cell_slot(bool selector, std::size_t index);
base::Status write_configuration_cell(v1_data_plane::ConfigurationStore& store, bool selector,
                                      std::size_t index, std::string_view bytes);
base::Result<std::string> read_configuration_cell(v1_data_plane::ConfigurationStore& store,
                                                  bool selector, std::size_t index);

// ProgramData\Quorvan\Gen2\Credentials: true when absent (a not-found answer), false when
// anything is there (a file too), otherwise the error.
base::Result<bool> credentials_directory_absent();

}  // namespace quorvan::v1_client_service
