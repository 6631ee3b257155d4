#pragma once

// The updater program's entry: one run mode chosen from the command line alone (the update
// window, the two maintenance modes, or the service), its result turned into the exit code.

#include <ostream>
#include <span>
#include <string>

#include "base/result.hpp"
#include "quorvan_update/maintenance_modes.hpp"
#include "quorvan_update/service_start.hpp"

namespace quorvan::quorvan_update {

// 0 when the mode ended well; 1 after "Error: " and the failure's chain on `err`. The service
// runs with `release`.
int updater_main(std::span<const std::string> arguments, std::ostream& err,
                 const ReleaseData& release);

// Hands this thread to the service manager with the one service QuorvanUpdate; returns once it
// has stopped. Started any other way: the system's error 1063.
base::Result<void> run_service_dispatcher(const ReleaseData& release);

}  // namespace quorvan::quorvan_update
