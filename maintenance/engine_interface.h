// The engine operations that the runs call directly.
//
// The engine is a shared library. On first use its entry table is looked
// up, and each operation is then resolved by ordinal. If the library cannot
// be loaded, or lacks an operation, the call raises EDBEngineError; it does
// not end the program. Every operation returns a 16-bit result code, 0 for
// success; flags are -1 (true) or 0 (false).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace maintenance {

using ResultCode = std::uint16_t;

// The copy declined because the destination exists and overwrite was off.
inline constexpr ResultCode kTableExistsCode = 13057;

inline constexpr std::size_t kPropertiesSize = 427;
inline constexpr std::size_t kDriverNameOffset = 263;
inline constexpr std::size_t kDescriptorSize = 682;
inline constexpr std::size_t kDescriptorDriverOffset = 261;
inline constexpr std::size_t kDescriptorPackFlagOffset = 620;
inline constexpr std::size_t kTextBufferSize = 256;

ResultCode ReadTableProperties(std::uint32_t cursor, unsigned char* properties);
ResultCode RestructureTable(std::uint32_t db, std::uint16_t descriptor_count,
                            const unsigned char* descriptor, const void* zero1, const void* zero2,
                            const void* zero3, const void* zero4);
ResultCode PackTable(std::uint32_t db, std::uint32_t cursor, const char* table_name,
                     const char* driver_type, std::int32_t regenerate_indexes);
ResultCode RegenerateIndexes(std::uint32_t cursor);
ResultCode CopyTable(std::uint32_t db, std::int32_t overwrite, const char* source_name,
                     const char* driver_type, const char* destination_name);
ResultCode ReadErrorText(ResultCode code, char* text);

// The driver type name of an open table ("DBASE", "PARADOX"). A failed
// properties read raises EDBEngineError.
std::string GetTableType(std::uint32_t cursor);

// The library loaded on first use; tests point it elsewhere. The next call
// binds anew.
void SetEngineLibrary(const std::string& file_name);

}  // namespace maintenance
