#pragma once

// The driver host's filtering engine and the machine-wide engine as one store: the persistent
// objects live in the machine's state, where the install library and the recovery tool read
// them, and the driver's engine writes its whole object set there after every change, its
// dynamic objects and runtime registrations under one kernel-mode session of its process, so
// they are gone from the machine's view once that process ends.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/model/filter_engine.hpp"

namespace quorvan::platform::filtering::machine_share {

struct Objects {
  std::vector<Provider> providers;
  std::vector<Sublayer> sublayers;
  std::vector<Callout> callouts;
  std::vector<Filter> filters;
  std::vector<ProviderContext> contexts;
  std::map<Guid, std::vector<std::uint8_t>> security;  // set descriptors by object key
  std::set<Guid> dynamic;     // keys of the objects of the driver's dynamic sessions
  std::set<Guid> registered;  // callouts the driver holds registered
  std::uint64_t next_filter = 1;
  std::uint32_t next_callout = 1;
};

// The machine's persistent objects (none of a session); none when its state is damaged.
std::optional<Objects> load_persistent();

// What other programs' dynamic sessions hold in the machine's state, as the driver's engine last
// read it: each session's objects by its id. Kernel-mode sessions are left out: they are driver
// engines' own publications, whose objects those engines hold themselves.
struct Foreign {
  Foreign() = default;
  Foreign(const Foreign&) = delete;
  Foreign& operator=(const Foreign&) = delete;
  ~Foreign();
  std::array<std::int64_t, 4> mark{};  // the state file as last read (a write replaces it)
  std::map<std::string, Objects> sessions;
  // Told of the state's replacement and of every session's end, so that a refresh with nothing
  // to tell costs one read; -1 until made, or when it cannot be (then every refresh looks).
  int watch = -1;
  bool unwatched = false;
};
// Reads the sessions' objects again when the state was written since the last read, and drops
// the objects of every session that has ended meanwhile (closed, or its process gone). `own` is
// the driver engine's session. A damaged state reads as no objects.
void refresh_foreign(const EngineHandle& own, Foreign& foreign);

// Puts `objects` in the machine's state in place of the keys `previous` names (what the last
// call put there): the persistent ones as the machine's own, the dynamic ones and the
// registrations under `session`. Waits for a read-only transaction to end rather than failing.
std::uint32_t publish(const EngineHandle& session, const std::set<Guid>& previous,
                      const Objects& objects);

}  // namespace quorvan::platform::filtering::machine_share
