#include "wing/wing.hpp"
#include "low/low.hpp"
// An arrow back up in angle brackets: the wing includes its parent, which its DEPS does not name.
#include <high/high.hpp>
