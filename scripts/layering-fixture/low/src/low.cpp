// An arrow back up: the lower layer includes the upper one.
#include "high/high.hpp"
#include "low/low.hpp"
#include <vector>
