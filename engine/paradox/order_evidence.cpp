#include "engine/paradox/order_evidence.h"

#include <cstring>

#include "engine/core/key_evidence.h"
#include "engine/paradox/db_header.h"

namespace engine::paradox {
namespace {

std::string N(std::uint64_t v) { return std::to_string(v); }

bool Weighted(const collation::Collation* c) { return c != nullptr && !c->Bytewise(); }

// Follows a sequence of keys and tells whether it ascends strictly under
// an order, and where it first does not.
class Ascent {
 public:
  explicit Ascent(const KeyOrder& order) : order_(order) {}
  void Next(const std::uint8_t* previous, const std::uint8_t* key, std::uint64_t offset,
            std::uint64_t number) {
    if (!fits_) return;
    const KeyCompare c = order_.Compare(previous, key);
    if (c == KeyCompare::kLess || c == KeyCompare::kUnknown) return;
    fits_ = false;
    offset_ = offset;
    number_ = number;
  }
  bool Fits() const { return fits_; }
  std::uint64_t Offset() const { return offset_; }
  std::uint64_t Number() const { return number_; }

 private:
  const KeyOrder& order_;
  bool fits_ = true;
  std::uint64_t offset_ = 0;
  std::uint64_t number_ = 0;
};

// What is read of one index that needs settling.
struct IndexReading {
  bool examine = false;
  bool settle_order = false;  // its alpha fields sort by a weighted model
  bool ascii_differs = false; // the model's case tables change more than a-z
  SecondaryIndex as_is;       // the index, keeping case
  SecondaryIndex upper;       // the index, ignoring case by the model's tables
  SecondaryIndex upper_ascii; // the index, ignoring case of a-z only
  std::uint32_t digest_size = 0;
  KeyDigest expected_as_is;
  KeyDigest expected_upper;
  KeyDigest expected_upper_ascii;
  std::vector<std::uint8_t> record;
};

std::string Describe(const SecondaryIndex& index, const collation::Collation* order) {
  return DescribeOrder(order, index.sort_order, index.sort_order_id);
}

// Where a sequence of keys first falls out of an order, for messages.
std::string OutOf(const char* what, const Ascent& ascent, const std::string& order) {
  return std::string(what) + " " + N(ascent.Number()) + " (offset " + N(ascent.Offset()) +
         ") is out of order under " + order;
}

// A keyed table's records, in chain order, as a witness of its key order:
// they fit the order they ascend in. Case plays no part in a primary key.
class ChainWitness : public KeyWitness {
 public:
  ChainWitness(const DbTable& db, const Ascent& model, const Ascent& bytes)
      : db_(db), model_(model), bytes_(bytes) {}
  std::string Label() const override { return db_.path; }
  Result<Testimony> Tell(const KeyConvention& convention) override {
    return Ascends(convention) ? Testimony::kFits : Testimony::kContradicts;
  }
  std::string Against(const KeyConvention& convention) override {
    const bool model = convention.order == db_.collation;
    return OutOf("record", model ? model_ : bytes_,
                 model ? DescribeOrder(db_.collation, db_.sort_order_name, db_.sort_order_id)
                       : "byte order");
  }

 private:
  bool Ascends(const KeyConvention& convention) const {
    return convention.order == db_.collation ? model_.Fits() : bytes_.Fits();
  }
  const DbTable& db_;
  const Ascent& model_;
  const Ascent& bytes_;
};

// A secondary index as a witness: sound and up to date, it fits the
// conventions whose keys it holds (as the records have them, or upper-cased
// by the case tables in question, as the index keeps case) in their order;
// otherwise it is silent.
class SecondaryWitness : public KeyWitness {
 public:
  struct Seen {
    bool as_is = false;        // the entries are the records' values
    bool upper = false;        // ... upper-cased by the model's tables
    bool upper_ascii = false;  // ... upper-cased a-z only
    const Ascent* model = nullptr;
    const Ascent* bytes = nullptr;
  };
  SecondaryWitness(const SecondaryIndex& index, const Seen& seen) : index_(index), seen_(seen) {}
  std::string Label() const override { return index_.x_path; }
  Result<Testimony> Tell(const KeyConvention& convention) override {
    const bool ignores = index_.index_case == IndexCase::kIgnored;
    const bool any = ignores ? seen_.upper || seen_.upper_ascii : seen_.as_is;
    if (!any) return Testimony::kSilent;
    if (!Holds(convention)) return Testimony::kContradicts;
    return AscentUnder(convention).Fits() ? Testimony::kFits : Testimony::kContradicts;
  }
  std::string Against(const KeyConvention& convention) override {
    if (!Holds(convention)) {
      return "its entries are not the records' values upper-cased with " +
             DescribeCases(convention.model_cases ? convention.cases : nullptr);
    }
    const bool model = convention.order == index_.model;
    return OutOf("entry", AscentUnder(convention),
                 model ? Describe(index_, index_.model) : "byte order");
  }

 private:
  bool Holds(const KeyConvention& convention) const {
    if (index_.index_case != IndexCase::kIgnored) return seen_.as_is;
    return convention.model_cases ? seen_.upper : seen_.upper_ascii;
  }
  const Ascent& AscentUnder(const KeyConvention& convention) const {
    return convention.order == index_.model ? *seen_.model : *seen_.bytes;
  }
  const SecondaryIndex& index_;
  Seen seen_;
};

}  // namespace

Status SettledOrders::FirstRefusal() const {
  if (!chain.IsOk()) return chain;
  for (const Status& s : indexes) {
    if (!s.IsOk()) return s;
  }
  return Status::Ok();
}

std::string JoinNotes(const std::vector<std::string>& notes) {
  std::string text;
  for (const std::string& note : notes) text += (text.empty() ? "" : "; ") + note;
  return text;
}

Result<SettledOrders> SettleOrders(File& db_file, DbTable* db, const Chain& chain,
                                   const std::vector<IndexInFamily>& indexes,
                                   const EngineOptions& options) {
  SettledOrders settled;
  settled.indexes.resize(indexes.size());
  const collation::Collation* bytes = &collation::ByteOrder();

  const bool settle_chain =
      db->Keyed() && db->key_order.HasAlpha() && Weighted(db->collation);
  std::vector<IndexReading> readings(indexes.size());
  bool any = settle_chain;
  for (std::size_t i = 0; i < indexes.size(); ++i) {
    const SecondaryIndex& index = *indexes[i].index;
    IndexReading& r = readings[i];
    r.settle_order = index.IndexesAlpha() && Weighted(index.model);
    r.ascii_differs = index.IndexesAlpha() && index.model != nullptr &&
                      KnownConventions(index.model).size() > (Weighted(index.model) ? 2u : 1u);
    r.examine = r.settle_order || index.index_case == IndexCase::kUnknown ||
                (index.index_case == IndexCase::kIgnored && r.ascii_differs);
    if (!r.examine) continue;
    any = true;
    r.as_is = index;
    r.as_is.index_case = IndexCase::kSensitive;
    r.upper = index;
    r.upper.index_case = IndexCase::kIgnored;
    r.upper_ascii = r.upper;
    r.upper_ascii.case_map = bytes;
    // A maintained index's hints may be stale and still be sound.
    r.digest_size = index.keyed_layout ? index.key_size : index.x.record_size;
    r.record.resize(index.x.record_size);
  }
  if (!any) return settled;

  // The records: the chain's order, and the entries each index should hold.
  const KeyOrder bytes_key = db->key_order.WithAlpha(bytes);
  Ascent model_chain(db->key_order);
  Ascent bytes_chain(bytes_key);
  std::vector<std::uint8_t> previous(db->key_size);
  ChainReader reader(db_file, db->blocks, chain, options);
  std::uint64_t number = 0;
  for (std::size_t b = 0; b < chain.blocks.size(); ++b) {
    TS_ASSIGN_OR_RETURN(const std::uint8_t* block, reader.Block(b));
    for (std::uint32_t slot = 0; slot < chain.counts[b]; ++slot) {
      const std::uint64_t at = kBlockHeaderSize + static_cast<std::uint64_t>(slot) * db->blocks.record_size;
      const std::uint8_t* record = block + at;
      ++number;
      if (settle_chain) {
        if (number > 1) {
          const std::uint64_t offset = db->blocks.BlockOffset(chain.blocks[b]) + at;
          model_chain.Next(previous.data(), record, offset, number);
          bytes_chain.Next(previous.data(), record, offset, number);
        }
        std::memcpy(previous.data(), record, db->key_size);
      }
      const RecordPlace place{chain.blocks[b], slot, number};
      for (IndexReading& r : readings) {
        if (!r.examine) continue;
        MakeIndexRecord(r.as_is, *db, record, place, r.record.data());
        r.expected_as_is.Add(r.record.data(), r.digest_size);
        MakeIndexRecord(r.upper, *db, record, place, r.record.data());
        r.expected_upper.Add(r.record.data(), r.digest_size);
        if (r.ascii_differs) {
          MakeIndexRecord(r.upper_ascii, *db, record, place, r.record.data());
          r.expected_upper_ascii.Add(r.record.data(), r.digest_size);
        }
      }
    }
  }

  // The table's own order, which indexes without evidence follow: the
  // records decide it where it is weighed.
  const collation::Collation* table_order = db->collation;
  if (settle_chain) {
    const std::vector<KeyConvention> conventions = KnownConventions(db->collation);
    ChainWitness records(*db, model_chain, bytes_chain);
    TS_ASSIGN_OR_RETURN(const KeyVerdict verdict, WeighKeyEvidence(conventions, 0, {&records}));
    if (!verdict.refusal.IsOk()) {
      settled.chain = verdict.refusal;
    } else if (conventions[verdict.followed].order != db->collation) {
      table_order = conventions[verdict.followed].order;
      db->key_order = db->key_order.WithAlpha(table_order);
      settled.notes.push_back(verdict.note);
    }
  }

  for (std::size_t i = 0; i < indexes.size(); ++i) {
    IndexReading& r = readings[i];
    if (!r.examine) continue;
    SecondaryIndex& index = *indexes[i].index;
    const bool follows_table = index.model == db->collation;
    if (follows_table && table_order != db->collation) {
      index.order = index.order.WithAlpha(table_order);
    }
    // Where the table's records follow no known order, an index without
    // evidence of its own has none either.
    if (follows_table && r.settle_order && !settled.chain.IsOk()) settled.indexes[i] = settled.chain;
    // The index's entries: their digest, their order under the model and
    // under byte order, and whether one holds a lower-case letter.
    auto x_chain = WalkChain(*indexes[i].x_file, index.x_path, index.x);
    if (!x_chain.IsOk()) continue;  // damaged: no evidence
    const KeyOrder model_order = index.order.WithAlpha(index.model);
    const KeyOrder bytes_order = index.order.WithAlpha(bytes);
    Ascent model_entries(model_order);
    Ascent bytes_entries(bytes_order);
    KeyDigest found;
    bool lower_case = false;
    std::vector<std::uint8_t> last(index.key_size);
    ChainReader entries(*indexes[i].x_file, index.x, x_chain.Value(), options);
    std::uint64_t seen = 0;
    bool readable = true;
    for (std::size_t b = 0; b < x_chain->blocks.size() && readable; ++b) {
      auto read = entries.Block(b);
      readable = read.IsOk();
      if (!readable) break;
      const std::uint8_t* block = read.Value();
      for (std::uint32_t e = 0; e < x_chain->counts[b]; ++e) {
        const std::uint64_t at = kBlockHeaderSize + static_cast<std::uint64_t>(e) * index.x.record_size;
        const std::uint8_t* entry = block + at;
        ++seen;
        found.Add(entry, r.digest_size);
        if (seen > 1) {
          const std::uint64_t offset = index.x.BlockOffset(x_chain->blocks[b]) + at;
          model_entries.Next(last.data(), entry, offset, seen);
          bytes_entries.Next(last.data(), entry, offset, seen);
        }
        std::memcpy(last.data(), entry, index.key_size);
        if (!lower_case && index.index_case == IndexCase::kUnknown) {
          lower_case = EntryHoldsLowerCase(index, entry);
        }
      }
    }
    if (!readable) continue;  // no evidence; the rebuild does not need it
    const bool up_to_date = x_chain->records == chain.records;
    SecondaryWitness::Seen evidence;
    evidence.as_is = up_to_date && found == r.expected_as_is;
    evidence.upper = up_to_date && found == r.expected_upper;
    evidence.upper_ascii = up_to_date && r.ascii_differs && found == r.expected_upper_ascii;
    evidence.model = &model_entries;
    evidence.bytes = &bytes_entries;
    // Entries that are the records' values upper-cased say so even where
    // they hold a letter the model would upper-case: a-z case leaves it.
    if (index.index_case == IndexCase::kUnknown) {
      if (evidence.as_is || (lower_case && !evidence.upper && !evidence.upper_ascii)) {
        index.index_case = IndexCase::kSensitive;
      } else if (evidence.upper || evidence.upper_ascii) {
        index.index_case = IndexCase::kIgnored;
        settled.notes.push_back(index.x_path +
                                ": the index ignores case: its alpha fields hold the records' "
                                "values upper-cased");
      }
    }
    if (index.model == nullptr || index.index_case == IndexCase::kUnknown) continue;
    // Sound and up to date, the index shows how it keeps its keys; where
    // several ways fit it, it follows the table's.
    const std::vector<KeyConvention> conventions = KnownConventions(index.model);
    std::size_t preferred = 0;
    for (std::size_t c = 0; c < conventions.size(); ++c) {
      if (conventions[c].model_cases &&
          conventions[c].order == (follows_table ? table_order : index.model)) {
        preferred = c;
        break;
      }
    }
    SecondaryWitness witness(index, evidence);
    TS_ASSIGN_OR_RETURN(const KeyVerdict verdict,
                        WeighKeyEvidence(conventions, preferred, {&witness}));
    if (!verdict.refusal.IsOk()) {
      if (r.settle_order) {
        settled.indexes[i] = verdict.refusal;
      } else if (index.index_case == IndexCase::kIgnored && !evidence.upper &&
                 evidence.upper_ascii) {
        // Byte order has nothing to weigh; out of order, the entries still
        // show their case.
        index.case_map = bytes;
      }
      continue;
    }
    const bool silent = !(evidence.as_is || evidence.upper || evidence.upper_ascii);
    if (!silent) settled.indexes[i] = Status::Ok();
    const KeyConvention& followed = conventions[verdict.followed];
    index.order = index.order.WithAlpha(followed.order);
    if (index.index_case == IndexCase::kIgnored) index.case_map = followed.cases;
    if (!verdict.note.empty()) settled.notes.push_back(verdict.note);
  }
  return settled;
}

}  // namespace engine::paradox
