// The restructure descriptor that asks for a pack of a Paradox table.
//
// The descriptor is 682 bytes:
//
//   OFFSET SIZE DESCRIPTION
//        0  261 table name, zero-terminated (at most 260 characters)
//      261    8 driver name "PARADOX", zero-terminated
//      620    2 pack flag 0xFFFF
//
// Every other byte is zero: no change to the structure is asked for. The
// engine answers such a restructure with PackTable.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/base/status.h"

namespace engine::paradox {

inline constexpr std::size_t kRestructureDescriptorSize = 682;
inline constexpr std::size_t kDescriptorNameSize = 261;
inline constexpr std::size_t kDescriptorDriverOffset = 261;
inline constexpr std::size_t kDescriptorPackFlagOffset = 620;
inline constexpr std::uint16_t kDescriptorPackFlag = 0xFFFF;

// Ok when `descriptor` (`size` bytes) asks for the pack and nothing else.
// Anything else, a wrong size included, is kNotSupported with a detail that
// names the first byte that asks for more; the caller then changes nothing.
Status CheckPackDescriptor(const std::uint8_t* descriptor, std::size_t size);

}  // namespace engine::paradox
