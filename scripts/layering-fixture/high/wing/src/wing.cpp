#include "wing/wing.hpp"
#include "low/low.hpp"
// An arrow back up: the wing includes its parent, which its DEPS does not name.
#include "high/high.hpp"
