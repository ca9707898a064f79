// Reads the key and FOR expressions of FoxPro's indexes (compact_index.h).
#include "engine/xbase/foreign_index.h"

#include "engine/xbase/compact_index.h"

namespace engine::xbase {
namespace {

// Tags keep the order in which the compact index lists them, and an index without tags gives a
// ForeignIndex without keys.
ForeignIndex KeysOf(const CompactIndex& compact) {
  ForeignIndex index;
  index.dialect = "FoxPro";
  for (const CompactTag& tag : compact.tags) {
    index.keys.push_back({tag.name, tag.expression, tag.filter});
  }
  return index;
}

}  // namespace

// The false tells ReadCompactIndex to expect a single .IDX; ReadCdxHeader passes true for a .CDX.
Result<ForeignIndex> ReadIdxHeader(File& file, const std::string& path) {
  TS_ASSIGN_OR_RETURN(const CompactIndex index, ReadCompactIndex(file, path, false));
  return KeysOf(index);
}

Result<ForeignIndex> ReadCdxHeader(File& file, const std::string& path) {
  TS_ASSIGN_OR_RETURN(const CompactIndex index, ReadCompactIndex(file, path, true));
  return KeysOf(index);
}

}  // namespace engine::xbase
