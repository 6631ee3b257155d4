#pragma once

// The checks and steps of a Direct command over the relayed scopes of one application (its
// family): the family's consistency and authority, the identity and executable the selection
// was verified with, and the family's stop. The request task runs them in order and hands a
// stopped family over to the Direct lease task.

#include <boost/asio/any_io_executor.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/channel.hpp"
#include "base/result.hpp"
#include "platform/processes/executable_identity.hpp"
#include "v1_client_service/account_session.hpp"
#include "v1_client_service/scope_direct_records.hpp"
#include "v1_client_service/scope_record.hpp"

namespace quorvan::v1_client_service {

// A selection's authority, live while its hold is kept.
SelectionAuthority make_selection_authority();

// The family a Direct command may act on, non-empty: every member of `session` and of a
// selection record equal to the first member's ("Direct family selection differs"), that record of
// `selection_generation` ("Direct account/selection mismatch"), the first member's run deadline
// pending and its selection authority set ("Direct catalogue/selection authority retired").
base::Status check_direct_family(const std::vector<RegisteredScope>& family,
                                 const std::shared_ptr<LockedAccountSession>& session,
                                 std::uint64_t selection_generation);

// The session's binding now against the one the selection recorded, and the application:
// "Direct identity changed" on any difference.
base::Status check_direct_identity(const ScopeSelectionRecord& record,
                                   const IssuedRequestBinding& now,
                                   const std::array<std::uint8_t, 32>& application);

// A copy of the scope's verified executable: "Direct requires a fresh verified selection" when
// the slot is empty.
base::Result<SelectionExecutable> take_verified_executable(Gen2Scope& scope);

// Blocking: the verified path must be well-formed UTF-8 ("Direct application path"); the game
// executable fenced again.
base::Result<platform::FencedExecutable> fence_direct_application_step(
    const SelectionExecutable& verified);

// After the fence: "selection retired before Direct" when the slot emptied meanwhile, "Direct
// executable changed since verification" when the fenced file is another one or its fence
// already saw it stopped, lost or changed.
base::Status recheck_direct_executable(Gen2Scope& scope, const platform::FencedExecutable& fenced);

// Stops every member with the Direct end record stamped now.
void stop_direct_family(const std::vector<RegisteredScope>& family);

}  // namespace quorvan::v1_client_service
