#pragma once

// The installer's stage cell: the name of the step now running on this thread, which a failed
// operation's report names. Setting a stage clears the failure detail, so a detail always
// belongs to the stage it is reported with.

#include <optional>
#include <string_view>

namespace quorvan::migration {

// `name` must be a static text.
void set_install_stage(std::string_view name);
std::optional<std::string_view> current_install_stage();
// The cell's stage, leaving it empty.
std::optional<std::string_view> take_install_stage();

}  // namespace quorvan::migration
