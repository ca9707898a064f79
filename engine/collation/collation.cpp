#include "engine/collation/collation.h"

#include <algorithm>
#include <iterator>
#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "engine/collation/weights.h"

namespace engine::collation {
namespace {

// The case tables measured per order (tools/collation/case_tables.py).
struct CaseTable {
  const char* model;
  std::uint8_t maps[2][256];  // upper, lower
};

const CaseTable kCaseTables[] = {
#include "engine/collation/case_tables.inc"
};

struct MeasuredOrder {
  const char* name;
  int code_page;
  Weights weights;
};

// The measured orders, by the reference implementation's names.
const MeasuredOrder kMeasured[] = {
#include "engine/collation/weights.inc"
    {nullptr, 0, {}},
};

// a-z and A-Z only: the byte orders whose drivers real files show to
// change no other letter, and that have no measured table of their own.
CaseTable AsciiCase() {
  CaseTable table{nullptr, {}};
  for (int b = 0; b < 256; ++b) {
    table.maps[0][b] = static_cast<std::uint8_t>(b >= 'a' && b <= 'z' ? b - 32 : b);
    table.maps[1][b] = static_cast<std::uint8_t>(b >= 'A' && b <= 'Z' ? b + 32 : b);
  }
  return table;
}

const CaseTable& CaseFor(std::string_view model) {
  for (const CaseTable& table : kCaseTables) {
    if (model == table.model) return table;
  }
  static const CaseTable ascii = AsciiCase();
  return ascii;
}

const Weights* MeasuredWeights(std::string_view name, int* code_page) {
  for (const MeasuredOrder& order : kMeasured) {
    if (order.name != nullptr && name == order.name) {
      *code_page = order.code_page;
      return &order.weights;
    }
  }
  return nullptr;
}

// What a table's header may name, and the model it stands for.
struct Naming {
  const char* model;
  int code_page;  // for byte orders; measured orders bring their own
};

// Paradox sort order names (case matters: "intl" and "ANSIINTL" differ).
const std::map<std::string, Naming>& ParadoxNames() {
  static const std::map<std::string, Naming> names = {
      {"ascii", {"PDOX_ASCII", 437}},
      {"DBWINUS0", {"WIN1252", 1252}},
      {"ANSIINTL", {"PXW_INTL", 1252}},
      {"ANSII850", {"PXW_INTL850", 1252}},
      {"ANSISWFN", {"PXW_SWEDFIN", 1252}},
      {"ANSISPAN", {"PXW_SPAN", 1252}},
      {"ANSINOR4", {"PXW_NORDAN4", 1252}},
      {"intl", {"PDOX_INTL", 437}},
      {"nordan40", {"PDOX_NORDAN4", 865}},
      {"swedfin", {"PDOX_SWEDFIN", 437}},
      {"cyrr", {"PDOX_CYRL", 866}},
  };
  return names;
}

// dBASE language drivers by name (compared without case) and by id.
struct DbaseDriver {
  const char* name;
  std::uint8_t ids[2];  // 0 = none
  Naming naming;
};

const DbaseDriver kDbaseDrivers[] = {
    {"DBWINUS0", {0x57, 0}, {"WIN1252", 1252}},
    // Real files written under it keep byte order and upper-case ASCII only.
    {"DB437US0", {0x01, 0x1B}, {"DOS437", 437}},
    {"DB850US0", {0x37, 0}, {"DB_US850", 850}},
    {"DB437DE0", {0x0F, 0}, {"DB_DEU437", 437}},
    {"DB850DE0", {0x10, 0}, {"DB_DEU850", 850}},
    // Named in level 7 headers; no two public tables agree on its id.
    {"DB850FR0", {0, 0}, {"DB_FRA850", 850}},
    {"DB437UK0", {0x19, 0}, {"DB_UK437", 437}},
    {"DB850UK0", {0x1A, 0}, {"DB_UK850", 850}},
    {"DB865DA0", {0x08, 0}, {"DB_DAN865", 865}},
    {"DB865NO0", {0x17, 0}, {"DB_NOR865", 865}},
    {"DB866RU0", {0x26, 0}, {"DB_RUS", 866}},
    {"DB852HDC", {0x22, 0}, {"DB_CSY", 852}},
};

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) ==
                  std::toupper(static_cast<unsigned char>(y));
         });
}

// The orders that are the bytes' own, with the code page of their letters.
// PDOX_ASCII has measured case tables; the others have ASCII case.
const std::map<std::string, int, std::less<>>& ByteOrders() {
  static const std::map<std::string, int, std::less<>> orders = {
      {"BYTES", 0}, {"PDOX_ASCII", 437}, {"WIN1252", 1252}, {"DOS437", 437}};
  return orders;
}

// One Collation per model, made on first use and kept for the process.
const Collation* Model(const Naming& naming) {
  static std::map<std::string, std::unique_ptr<Collation>>* models =
      new std::map<std::string, std::unique_ptr<Collation>>();
  static std::mutex* lock = new std::mutex();
  std::lock_guard<std::mutex> guard(*lock);
  auto it = models->find(naming.model);
  if (it != models->end()) return it->second.get();
  int code_page = naming.code_page;
  const Weights* weights = MeasuredWeights(naming.model, &code_page);
  if (weights == nullptr) {
    const auto byte_order = ByteOrders().find(naming.model);
    if (byte_order == ByteOrders().end()) return nullptr;
    code_page = byte_order->second;
  }
  const CaseTable& cases = CaseFor(naming.model);
  auto made = std::make_unique<Collation>(naming.model, code_page, weights, cases.maps[0],
                                          cases.maps[1]);
  const Collation* result = made.get();
  models->emplace(naming.model, std::move(made));
  return result;
}

// Bytewise keys: each byte as itself, a NUL as 00 FF, the end as 00 00.
void AppendBytewiseKey(std::string_view text, std::string* out) {
  for (char c : text) {
    out->push_back(c);
    if (c == '\0') out->push_back('\xFF');
  }
  out->append(2, '\0');
}

}  // namespace

void Collation::AppendSortKey(std::string_view text, std::string* out) const {
  const std::size_t at = out->size();
  out->resize(at + MaxSortKeySize(text.size()));
  const std::size_t size = WriteSortKey(text, reinterpret_cast<std::uint8_t*>(out->data() + at));
  out->resize(at + size);
}

std::size_t Collation::WriteSortKey(std::string_view text, std::uint8_t* out) const {
  if (weights_ == nullptr) {
    std::string key;
    AppendBytewiseKey(text, &key);
    std::memcpy(out, key.data(), key.size());
    return key.size();
  }
  std::uint8_t* at = out;
  // The text ends at its first NUL; trailing blanks are padding.
  const std::size_t nul = text.find('\0');
  if (nul != std::string_view::npos) text = text.substr(0, nul);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  // The text as collation units; short keys stay on the stack.
  Unit stack_units[64];
  std::vector<Unit> heap_units;
  Unit* units = stack_units;
  if (2 * text.size() > std::size(stack_units)) {
    heap_units.resize(2 * text.size());
    units = heap_units.data();
  }
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<std::uint8_t>(text[i]);
    if (weights_->contraction_count != 0 && i + 1 < text.size()) {
      const auto next = static_cast<std::uint8_t>(text[i + 1]);
      const Contraction* found = nullptr;
      for (int k = 0; k < weights_->contraction_count; ++k) {
        const Contraction& c = weights_->contractions[k];
        if (c.first == byte && c.second == next) found = &c;
      }
      if (found != nullptr) {
        units[count++] = found->unit;
        ++i;
        continue;
      }
    }
    for (int u = 0; u < weights_->unit_count[byte]; ++u) units[count++] = weights_->units[byte][u];
  }
  for (int level = 0; level < weights_->levels; ++level) {
    for (std::size_t u = 0; u < count; ++u) {
      const std::uint8_t w = level == 0   ? units[u].primary
                             : level == 1 ? units[u].secondary
                                          : units[u].tertiary;
      if (w != 0) *at++ = w;
    }
    *at++ = 0;
  }
  return static_cast<std::size_t>(at - out);
}

Collation::Collation(std::string name, int code_page, const Weights* weights,
                     const std::uint8_t* upper, const std::uint8_t* lower)
    : name_(std::move(name)), code_page_(code_page), weights_(weights) {
  for (int i = 0; i < 256; ++i) {
    upper_[i] = upper[i];
    lower_[i] = lower[i];
    // A contraction gives one unit for two bytes; only expansions give more
    // than one unit for a byte.
    if (weights_ != nullptr) {
      units_per_byte_ = std::max<std::size_t>(units_per_byte_, weights_->unit_count[i]);
    }
  }
}

std::size_t Collation::MaxSortKeySize(std::size_t text_size) const {
  if (weights_ == nullptr) return 2 * text_size + 2;
  return static_cast<std::size_t>(weights_->levels) * (units_per_byte_ * text_size + 1);
}

int Collation::Compare(std::string_view a, std::string_view b) const {
  std::string key_a;
  std::string key_b;
  AppendSortKey(a, &key_a);
  AppendSortKey(b, &key_b);
  const int c = key_a.compare(key_b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

const Collation& ByteOrder() {
  static const Collation* bytes = Model({"BYTES", 0});
  return *bytes;
}

const Collation* ForParadoxSortOrder(std::uint8_t id, const std::string& name) {
  if (name.empty()) {
    // Version 3 headers name no order; id 0 is "ascii".
    return id == 0 ? Model(ParadoxNames().at("ascii")) : nullptr;
  }
  const auto it = ParadoxNames().find(name);
  return it == ParadoxNames().end() ? nullptr : Model(it->second);
}

const Collation* ForDbaseDriver(std::uint8_t id, const std::string& name) {
  if (!name.empty()) {
    for (const DbaseDriver& driver : kDbaseDrivers) {
      if (SameName(name, driver.name)) return Model(driver.naming);
    }
    return nullptr;
  }
  if (id == 0) return &ByteOrder();
  for (const DbaseDriver& driver : kDbaseDrivers) {
    if (driver.ids[0] == id || driver.ids[1] == id) return Model(driver.naming);
  }
  return nullptr;
}

const Collation* Named(std::string_view model_name) {
  return Model({std::string(model_name).c_str(), 0});
}

std::vector<const Collation*> All() {
  std::vector<const Collation*> all = {&ByteOrder()};
  for (const auto& [name, naming] : ParadoxNames()) {
    if (const Collation* c = Model(naming)) all.push_back(c);
  }
  for (const DbaseDriver& driver : kDbaseDrivers) {
    if (const Collation* c = Model(driver.naming)) all.push_back(c);
  }
  // Measured orders that no header names (DB_US437) are models all the same.
  for (const MeasuredOrder& order : kMeasured) {
    if (order.name != nullptr) all.push_back(Model({order.name, order.code_page}));
  }
  std::sort(all.begin() + 1, all.end());
  all.erase(std::unique(all.begin() + 1, all.end()), all.end());
  return all;
}

}  // namespace engine::collation
