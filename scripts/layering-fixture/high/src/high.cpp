#include "high/high.hpp"
#include <low/low.hpp>
// A relative include into the lower layer's sources.
#include "../../low/src/detail.hpp"
// The parent includes its wing without naming it.
#include "wing/wing.hpp"
// The code may not include what only its tests may.
#include "ring_b/ring_b.hpp"
