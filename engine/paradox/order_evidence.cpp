#include "engine/paradox/order_evidence.h"

#include <cstring>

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
  SecondaryIndex as_is;       // the index, keeping case
  SecondaryIndex upper;       // the index, ignoring case
  std::uint32_t digest_size = 0;
  KeyDigest expected_as_is;
  KeyDigest expected_upper;
  std::vector<std::uint8_t> record;
};

std::string Describe(const SecondaryIndex& index, const collation::Collation* order) {
  return DescribeOrder(order, index.sort_order, index.sort_order_id);
}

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
                                   const std::vector<IndexInFamily>& indexes) {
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
    r.examine = r.settle_order || index.index_case == IndexCase::kUnknown;
    if (!r.examine) continue;
    any = true;
    r.as_is = index;
    r.as_is.index_case = IndexCase::kSensitive;
    r.upper = index;
    r.upper.index_case = IndexCase::kIgnored;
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
  ChainReader reader(db_file, db->blocks, chain);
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
      }
    }
  }

  // The table's own order, which indexes without evidence follow.
  const collation::Collation* table_order = db->collation;
  const std::string table_order_name =
      DescribeOrder(db->collation, db->sort_order_name, db->sort_order_id);
  if (settle_chain && !model_chain.Fits()) {
    if (bytes_chain.Fits()) {
      table_order = bytes;
      db->key_order = bytes_key;
      settled.notes.push_back(db->path + ": record " + N(model_chain.Number()) + " (offset " +
                              N(model_chain.Offset()) + ") is out of key order under " +
                              table_order_name +
                              ", but the records follow byte order: the table's own order, "
                              "byte order, is followed");
    } else {
      settled.chain = Status::Corrupt(
          kUnsupportedSortOrder, db->path, model_chain.Offset(),
          "record " + N(model_chain.Number()) + " is out of key order under " + table_order_name +
              ", and record " + N(bytes_chain.Number()) +
              " under byte order: the records follow no known order; no file was changed");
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
    ChainReader entries(*indexes[i].x_file, index.x, x_chain.Value());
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
    const bool as_is = up_to_date && found == r.expected_as_is;
    const bool upper = up_to_date && found == r.expected_upper;
    if (index.index_case == IndexCase::kUnknown) {
      if (as_is || lower_case) {
        index.index_case = IndexCase::kSensitive;
      } else if (upper) {
        index.index_case = IndexCase::kIgnored;
        settled.notes.push_back(index.x_path +
                                ": the index ignores case: its alpha fields hold the records' "
                                "values upper-cased");
      }
    }
    // A sound, up-to-date index shows its order where only one fits it;
    // where both do, it follows the table's.
    if (!r.settle_order || !(as_is || upper)) continue;
    settled.indexes[i] = Status::Ok();
    if (model_entries.Fits()) {
      if (!bytes_entries.Fits()) index.order = model_order;
    } else if (bytes_entries.Fits()) {
      index.order = bytes_order;
      settled.notes.push_back(index.x_path + ": entry " + N(model_entries.Number()) +
                              " (offset " + N(model_entries.Offset()) +
                              ") is out of order under " + Describe(index, index.model) +
                              ", but the entries follow byte order: the index's own order, "
                              "byte order, is followed");
    } else {
      index.order = model_order;
      settled.indexes[i] = Status::Corrupt(
          kUnsupportedSortOrder, index.x_path, model_entries.Offset(),
          "entry " + N(model_entries.Number()) + " of index " + index.name +
              " is out of order under " + Describe(index, index.model) + ", and entry " +
              N(bytes_entries.Number()) +
              " under byte order: the entries, which match the records, follow no known order; "
              "no file was changed");
    }
  }
  return settled;
}

}  // namespace engine::paradox
