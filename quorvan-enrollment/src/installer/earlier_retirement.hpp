#pragma once

// The retirement of earlier editions: only what the classification approved in a plan is
// removed, nothing is changed until every precondition holds and a second snapshot gave the same
// plan, the removal carries every independent step as far as it can (the first failure is the
// one reported), and a last snapshot proves the result.

#include <filesystem>

#include "quorvan_migration/removal/retirement_outcome.hpp"

namespace quorvan::quorvan_enrollment {

using migration::PublicRetirementOutcome;

// present: the first snapshot gave no plan; running: an earlier program runs; refused: a
// precondition failed, nothing changed; refused_at_route_stop: refused after earlier services
// were stopped; incomplete: a removal step failed or the result was not proved; done: retired,
// or retired once the machine restarts.
PublicRetirementOutcome retire_earlier_installation(const std::filesystem::path& payload);

// A fresh snapshot decides: the current edition's own retirement when nothing earlier is there,
// present for an earlier edition that may not be retired, else the earlier retirement.
PublicRetirementOutcome plan_earlier_retirement(const std::filesystem::path& payload);

}  // namespace quorvan::quorvan_enrollment
