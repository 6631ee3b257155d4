#include <high/high.hpp>
#include "ring_b/ring_b.hpp"
