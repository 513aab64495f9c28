// The fuzz targets' source of divisions and faults: small and deterministic,
// so that a crashing input always replays the same way.
#pragma once

#include <cstdint>

struct Rng {
  uint64_t s;  // never 0
  uint32_t Next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return static_cast<uint32_t>(s >> 11);
  }
};
