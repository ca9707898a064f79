// How a table's own program kept its character keys, as its files show it,
// and the one rule both drivers follow to decide it.
//
// A convention is an order of the keys and the case tables that made them
// (dBASE UPPER() and LOWER(), the upper-cased fields of a case-insensitive
// Paradox index). The table's sort order names a model; the programs that
// wrote real files have been seen to keep keys otherwise: in byte order, or
// upper-cased a-z only. Each file that shows how its keys were kept (a
// sound index, a keyed table's records) is a witness:
//   - it fits a convention whose keys it holds, in that convention's order;
//   - it contradicts one whose keys or order it does not hold;
//   - it is silent when it holds no convention's keys (stale or damaged):
//     it tells nothing.
// The rule: the preferred convention when no witness contradicts it; else
// the first other convention that none contradicts, with a note naming the
// witness that showed it; else a refusal (kUnsupportedSortOrder), as no
// known convention makes the keys the files hold, and nothing is written.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "engine/base/status.h"
#include "engine/collation/collation.h"

namespace engine {

struct KeyConvention {
  const collation::Collation* order = nullptr;  // nullptr: not known
  const collation::Collation* cases = nullptr;  // whose Upper()/Lower() made the keys
  bool model_cases = true;  // `cases` are the model's own, not a-z only in its place

  // "DB_DEU437", "byte order", "DB_DEU437 with a-z case only".
  std::string Describe() const;
  bool operator==(const KeyConvention& other) const {
    return order == other.order && cases == other.cases && model_cases == other.model_cases;
  }
};

// How a convention's case tables read in messages: "the case tables of
// DB_DEU437", "a-z case only".
std::string DescribeCases(const collation::Collation* cases);

// The conventions a model's keys may follow, the model first: the model,
// byte order (when the model's order is not), then each of those with case
// tables that change a-z and A-Z only (when the model's change more).
std::vector<KeyConvention> KnownConventions(const collation::Collation* model);

enum class Testimony { kFits, kContradicts, kSilent };

class KeyWitness {
 public:
  virtual ~KeyWitness() = default;
  // "T.MDX tag UNAME", "T.XG0", "the records of T.DB".
  virtual std::string Label() const = 0;
  // What the witness says of `convention`. Fails only when a file cannot
  // be read.
  virtual Result<Testimony> Tell(const KeyConvention& convention) = 0;
  // Where it contradicts `convention`, for messages: "entry 7 (offset 4096)
  // is out of order under DB_DEU437"; "" when it cannot tell where.
  virtual std::string Against(const KeyConvention& convention) = 0;
};

struct KeyVerdict {
  std::size_t followed = 0;  // in the conventions weighed
  std::string note;          // when it is not the preferred one: why
  Status refusal;            // when no convention fits every witness
};

// Weighs `witnesses` over `conventions`, `preferred` first (see above).
// A refusal's detail names the witnesses and where each contradicts.
Result<KeyVerdict> WeighKeyEvidence(const std::vector<KeyConvention>& conventions,
                                    std::size_t preferred,
                                    const std::vector<KeyWitness*>& witnesses);

}  // namespace engine
