// How a table's character keys are made and ordered, as its own indexes
// show it (CharacterKeys in index_rebuild.h).
#include "engine/dbase/index_plan.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "engine/base/byte_order.h"
#include "engine/base/names.h"
#include "engine/base/parallel.h"
#include "engine/core/key_evidence.h"
#include "engine/dbase/dbase_driver.h"
#include "engine/dbase/index_plan.h"
#include "engine/dbase/nearby_indexes.h"
#include "engine/storage/early_sync.h"
#include "engine/xbase/compact_check.h"

namespace engine::dbase {
namespace {

// What a walk of a tree shows of how its character keys were kept: which
// of several orders they ascend in (descending tags: descend; equal keys
// allowed), and the first entry out of each; and whether any key holds a
// byte that each of several case tables would have changed, where the key
// expression calls UPPER() or LOWER() alone.
class KeyingVisitor : public TreeVisitor {
 public:
  KeyingVisitor(const KeyFormat& format, const std::vector<const collation::Collation*>& orders,
                const std::vector<const collation::Collation*>& case_tables,
                KeyExpression::CaseUse case_use)
      : case_tables_(case_tables), case_use_(case_use), clean_(case_tables.size(), true) {
    for (const collation::Collation* order : orders) {
      KeyFormat ordered = format;
      ordered.order = order;
      orders_.push_back({ordered, std::vector<std::uint8_t>(ordered.SortWidth()),
                         std::vector<std::uint8_t>(ordered.SortWidth()), 0});
    }
    length_ = format.length;
  }

  Status Entry(const std::uint8_t* stored, std::uint32_t) override {
    ++entries_;
    for (Order& o : orders_) {
      if (o.first_out != 0) continue;
      SortFormFromStored(o.format, stored, o.key.data());
      if (entries_ > 1 && CompareSortForms(o.format, o.previous.data(), o.key.data()) > 0) {
        o.first_out = entries_;
      }
      o.previous.swap(o.key);
    }
    if (case_use_ == KeyExpression::CaseUse::kUpper || case_use_ == KeyExpression::CaseUse::kLower) {
      const bool upper = case_use_ == KeyExpression::CaseUse::kUpper;
      for (std::size_t m = 0; m < case_tables_.size(); ++m) {
        if (!clean_[m]) continue;
        const collation::Collation& cases = *case_tables_[m];
        for (std::size_t b = 0; b < length_ && clean_[m]; ++b) {
          const std::uint8_t byte = stored[b];
          clean_[m] = (upper ? cases.Upper(byte) : cases.Lower(byte)) == byte;
        }
      }
    }
    return Status::Ok();
  }
  void Separator(const std::uint8_t*, const std::uint8_t*, std::uint64_t) override {}
  void Fault(const std::string&) override { faulted_ = true; }

  bool Faulted() const { return faulted_; }
  // The first entry out of the i-th order, 0 when none is.
  std::uint64_t FirstOut(std::size_t i) const { return orders_[i].first_out; }
  bool Clean(std::size_t m) const { return clean_[m]; }

 private:
  struct Order {
    KeyFormat format;
    std::vector<std::uint8_t> key;
    std::vector<std::uint8_t> previous;
    std::uint64_t first_out;
  };
  std::vector<Order> orders_;
  std::vector<const collation::Collation*> case_tables_;
  KeyExpression::CaseUse case_use_;
  std::vector<bool> clean_;
  std::size_t length_ = 0;
  std::uint64_t entries_ = 0;
  bool faulted_ = false;
};

// One character index of the table as a witness of how its keys were kept
// (engine/core/key_evidence.h). Its tree is walked once, for every order
// and case table at a time; whether its entries are exactly the records'
// keys is proved only when a convention depends on it, under the case
// tables in question, since that reads the whole table.
class IndexWitness : public KeyWitness {
 public:
  struct Context {
    Env& env;
    File& data;
    const TableDescription& description;
    const std::string& dbf_path;
    const CharacterKeys& driver_keys;
    const EngineOptions& options;
    std::vector<const collation::Collation*> orders;
    std::vector<const collation::Collation*> case_tables;
  };

  IndexWitness(const Context& context, const PreparedIndex& index, std::string path,
               const TreeLayout& layout, std::uint32_t root_page)
      : context_(context), index_(index), path_(std::move(path)), layout_(layout),
        root_page_(root_page) {}

  // Walks the tree; an index that cannot be read or walked stays silent.
  void Walk() {
    auto file = context_.env.Open(path_, OpenMode::kRead);
    if (!file.IsOk()) return;
    auto parsed = KeyExpression::Parse(index_.expression, context_.description.fields);
    if (!parsed.IsOk()) return;
    case_use_ = parsed->CaseFunctions();
    KeyingVisitor visitor(index_.format, context_.orders, context_.case_tables, case_use_);
    if (!WalkTree(*file.Value(), path_, layout_, root_page_, visitor, nullptr).IsOk() ||
        visitor.Faulted()) {
      return;
    }
    for (std::size_t i = 0; i < context_.orders.size(); ++i) first_out_.push_back(visitor.FirstOut(i));
    for (std::size_t m = 0; m < context_.case_tables.size(); ++m) {
      // Where both UPPER() and LOWER() shape the keys, no byte tells:
      // the driver's tables are taken until the entries say otherwise.
      clean_.push_back(case_use_ == KeyExpression::CaseUse::kBoth ? m == 0 : visitor.Clean(m));
    }
  }

  std::string Label() const override { return index_.label; }

  Result<Testimony> Tell(const KeyConvention& convention) override {
    if (first_out_.empty()) return Testimony::kSilent;
    const std::size_t o = OrderAt(convention.order), m = CasesAt(convention.cases);
    if (first_out_[o] == 0 && clean_[m]) return Testimony::kFits;
    bool any = false;
    for (std::size_t k = 0; k < context_.case_tables.size() && !any; ++k) {
      TS_ASSIGN_OR_RETURN(any, Sound(k));
    }
    if (!any) return Testimony::kSilent;
    TS_ASSIGN_OR_RETURN(const bool sound, Sound(m));
    return sound && first_out_[o] == 0 ? Testimony::kFits : Testimony::kContradicts;
  }

  std::string Against(const KeyConvention& convention) override {
    const std::size_t o = OrderAt(convention.order), m = CasesAt(convention.cases);
    if (!first_out_.empty() && first_out_[o] != 0) {
      return "entry " + std::to_string(first_out_[o]) + " is out of order under " +
             OrderName(convention.order);
    }
    if (m < sound_.size() && sound_[m] && !*sound_[m]) {
      return "its keys are not those the records give with " +
             DescribeCases(convention.cases);
    }
    return "it does not fit " + convention.Describe();
  }

 private:
  std::size_t OrderAt(const collation::Collation* order) const {
    for (std::size_t i = 0; i < context_.orders.size(); ++i) {
      if (context_.orders[i] == order) return i;
    }
    return 0;
  }
  std::size_t CasesAt(const collation::Collation* cases) const {
    for (std::size_t i = 0; i < context_.case_tables.size(); ++i) {
      if (context_.case_tables[i] == cases) return i;
    }
    return 0;
  }

  // True when the entries are exactly the keys the records give under the
  // m-th case tables; their order is not judged.
  Result<bool> Sound(std::size_t m) {
    // Keys that no case function shapes are the same under every table.
    if (case_use_ == KeyExpression::CaseUse::kNone) m = 0;
    if (sound_.size() < context_.case_tables.size()) sound_.resize(context_.case_tables.size());
    if (!sound_[m]) {
      CharacterKeys keys = context_.driver_keys;
      keys.order = &collation::ByteOrder();
      keys.cases = context_.case_tables[m];
      auto prepared = Prepare(index_.label, index_.expression, index_.filter_text,
                              index_.stored_format, context_.description, keys);
      if (!prepared.IsOk()) {
        sound_[m] = false;
      } else {
        std::vector<std::string> faults;
        TS_RETURN_IF_ERROR(CheckOne(context_.env, context_.data, context_.description,
                                    context_.dbf_path, path_, prepared.Value(), layout_,
                                    root_page_, &faults, context_.options,
                                    /*judge_order=*/false));
        sound_[m] = faults.empty();
      }
    }
    if (case_use_ == KeyExpression::CaseUse::kNone) {
      for (auto& each : sound_) each = sound_[0];
    }
    return *sound_[m];
  }

  const Context& context_;
  const PreparedIndex& index_;
  std::string path_;
  TreeLayout layout_;
  std::uint32_t root_page_;
  KeyExpression::CaseUse case_use_ = KeyExpression::CaseUse::kNone;
  std::vector<std::uint64_t> first_out_;  // empty: silent
  std::vector<bool> clean_;
  std::vector<std::optional<bool>> sound_;
};


}  // namespace

std::string CharacterKeys::Describe() const {
  std::string text = driver.Label();
  if (driver.kind == LanguageDriver::Kind::kDriver && driver.collation == nullptr) {
    return text + ": not modelled; character keys cannot be ordered";
  }
  if (order == nullptr) return text + ": " + refusal.Detail();
  text += ": " + KeyConvention{order, cases, cases == driver.collation}.Describe();
  if (!note.empty()) text += " (" + note + ")";
  return text;
}

KeyFormat OrderedFormat(KeyFormat format, const CharacterKeys& order) {
  // An .NTX's keys are strings in byte order whatever the table's driver.
  if (format.type == 'C') {
    format.order = format.file_kind == IndexFileKind::kNtx ? &collation::ByteOrder() : order.order;
  }
  return format;
}

Status OrderFollowed(const CharacterKeys& order) {
  return order.note.empty() ? Status::Ok() : Status(kOk, order.note);
}

Status RebuildSucceeded(const CharacterKeys& order, const Family& family) {
  std::string note = order.note;
  const std::string nearby = NearbyIndexNote(family);
  if (!nearby.empty()) note += (note.empty() ? "" : "; ") + nearby;
  return note.empty() ? Status::Ok() : Status(kOk, note);
}

CharacterKeys DriverCharacterKeys(const TableDescription& description,
                                  const std::string& dbf_path) {
  CharacterKeys result;
  result.driver = LanguageDriverOf(description);
  result.order = result.driver.collation;
  result.cases = result.driver.collation;
  if (!result.driver.Modelled()) {
    result.refusal = Status::Error(
        kUnsupportedSortOrder, dbf_path + ": language driver " + result.driver.Label() +
                                   " names a sort order no model holds; its character keys "
                                   "cannot be ordered");
  }
  return result;
}

Result<CharacterKeys> DecideCharacterKeys(Env& env, File& data,
                                          const TableDescription& description,
                                          const Family& family, const EngineOptions& options) {
  CharacterKeys result = DriverCharacterKeys(description, family.dbf);
  const LanguageDriver& driver = result.driver;
  if (!driver.Modelled()) return result;
  const std::vector<KeyConvention> conventions = KnownConventions(driver.collation);
  if (conventions.size() < 2) return result;  // nothing to weigh

  auto plan = PlanIndexes(env, description, family, result);
  if (!plan.IsOk()) return result;  // the rebuild or check tells what is wrong
  IndexWitness::Context context{env, data, description, family.dbf, result, options, {}, {}};
  for (const KeyConvention& convention : conventions) {
    for (auto* list : {&context.orders, &context.case_tables}) {
      const collation::Collation* c = list == &context.orders ? convention.order : convention.cases;
      if (std::find(list->begin(), list->end(), c) == list->end()) list->push_back(c);
    }
  }
  std::vector<std::unique_ptr<IndexWitness>> witnesses;
  for (const PreparedIndex& index : plan->indexes) {
    if (index.format.type != 'C' || index.format.file_kind == IndexFileKind::kNtx) continue;
    witnesses.push_back(std::make_unique<IndexWitness>(context, index, plan->Path(index),
                                                       plan->Layout(index),
                                                       plan->RootPage(index)));
  }
  // The trees are walked two at a time on two threads.
  ForEachOnThreads(witnesses.size(), std::min(options.threads, 2u),
                   [&](std::size_t i) { witnesses[i]->Walk(); });
  std::vector<KeyWitness*> heard;
  for (const auto& witness : witnesses) heard.push_back(witness.get());
  TS_ASSIGN_OR_RETURN(const KeyVerdict verdict, WeighKeyEvidence(conventions, 0, heard));
  if (!verdict.refusal.IsOk()) {
    result.order = nullptr;
    result.refusal = Status::Error(kUnsupportedSortOrder,
                                   family.dbf + ": " + verdict.refusal.Detail() +
                                       "; language driver " + driver.Label() + ", its model " +
                                       OrderName(driver.collation));
    return result;
  }
  result.order = conventions[verdict.followed].order;
  result.cases = conventions[verdict.followed].cases;
  result.note = verdict.note;
  return result;
}


}  // namespace engine::dbase
