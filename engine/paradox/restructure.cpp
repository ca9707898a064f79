#include "engine/paradox/restructure.h"

#include <cstring>
#include <string>

#include "engine/base/byte_order.h"

namespace engine::paradox {
namespace {

Status Refuse(std::size_t offset, const std::string& what) {
  return Status::Error(kNotSupported, "not supported: restructure descriptor byte " +
                                          std::to_string(offset) + ": " + what +
                                          "; only the pack is supported");
}

}  // namespace

Status CheckPackDescriptor(const std::uint8_t* descriptor, std::size_t size) {
  if (descriptor == nullptr || size != kRestructureDescriptorSize) {
    return Status::Error(kNotSupported, "not supported: a restructure descriptor has " +
                                            std::to_string(kRestructureDescriptorSize) +
                                            " bytes, not " + std::to_string(size));
  }
  std::size_t name_end = 0;
  while (name_end < kDescriptorNameSize && descriptor[name_end] != 0) ++name_end;
  if (name_end == 0) return Refuse(0, "no table name");
  if (name_end == kDescriptorNameSize) return Refuse(kDescriptorNameSize - 1, "the table name has no end");
  static const char kDriver[] = "PARADOX";
  if (std::memcmp(descriptor + kDescriptorDriverOffset, kDriver, sizeof kDriver) != 0) {
    return Refuse(kDescriptorDriverOffset, "the driver is not PARADOX");
  }
  if (GetLe16(descriptor + kDescriptorPackFlagOffset) != kDescriptorPackFlag) {
    return Refuse(kDescriptorPackFlagOffset, "the pack flag is not set");
  }
  for (std::size_t i = name_end; i < size; ++i) {
    const bool fixed = (i >= kDescriptorDriverOffset && i < kDescriptorDriverOffset + sizeof kDriver) ||
                       i == kDescriptorPackFlagOffset || i == kDescriptorPackFlagOffset + 1;
    if (!fixed && descriptor[i] != 0) return Refuse(i, "asks for a change of structure");
  }
  return Status::Ok();
}

}  // namespace engine::paradox
