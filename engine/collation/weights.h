// The measured tables of one language sort order (made by tools/collation).
#pragma once

#include <cstdint>

namespace engine::collation {

// One collation element. A weight of 0 means the unit has no weight at that
// level.
struct Unit {
  std::uint8_t primary = 0;
  std::uint8_t secondary = 0;
  std::uint8_t tertiary = 0;
};

// Two letters that sort as one ("ch" in Czech and traditional Spanish).
struct Contraction {
  std::uint8_t first = 0;
  std::uint8_t second = 0;
  Unit unit;
};

struct Weights {
  // Per byte: how many units it stands for (1, or 2 for an expansion) and
  // the units themselves.
  std::uint8_t unit_count[256];
  Unit units[256][2];
  int levels = 2;  // 2: primary and one lower level; 3: accent, then case
  int contraction_count = 0;
  Contraction contractions[8];
};

}  // namespace engine::collation
