// Counts heap allocations made through the global operator new in the benchmark binary.
#pragma once

#include <cstdint>

namespace perpsweep {

// Allocations made so far by the process through operator new.
int64_t allocationCount();

}  // namespace perpsweep
