#include "engine/core/key_evidence.h"

namespace engine {
namespace {

// Changes a-z and A-Z only.
bool AsciiCase(const collation::Collation& cases) {
  for (int b = 0; b < 256; ++b) {
    const auto byte = static_cast<std::uint8_t>(b);
    const bool upper = byte >= 'A' && byte <= 'Z', lower = byte >= 'a' && byte <= 'z';
    if (cases.Upper(byte) != (lower ? byte - 32 : byte)) return false;
    if (cases.Lower(byte) != (upper ? byte + 32 : byte)) return false;
  }
  return true;
}

std::string OrderText(const collation::Collation* order) {
  if (order == nullptr) return "no known order";
  return order->Bytewise() ? "byte order" : order->Name();
}

}  // namespace

std::string DescribeCases(const collation::Collation* cases) {
  if (cases == nullptr || AsciiCase(*cases)) return "a-z case only";
  return "the case tables of " + cases->Name();
}

std::string KeyConvention::Describe() const {
  return OrderText(order) + (model_cases ? "" : " with a-z case only");
}

std::vector<KeyConvention> KnownConventions(const collation::Collation* model) {
  const collation::Collation* bytes = &collation::ByteOrder();
  std::vector<const collation::Collation*> orders = {model};
  if (model != nullptr && !model->Bytewise()) orders.push_back(bytes);
  std::vector<const collation::Collation*> cases = {model != nullptr ? model : bytes};
  if (!AsciiCase(*cases.front())) cases.push_back(bytes);
  std::vector<KeyConvention> conventions;
  for (std::size_t c = 0; c < cases.size(); ++c) {
    for (const collation::Collation* order : orders) {
      conventions.push_back({order, cases[c], /*model_cases=*/c == 0});
    }
  }
  return conventions;
}

Result<KeyVerdict> WeighKeyEvidence(const std::vector<KeyConvention>& conventions,
                                    std::size_t preferred,
                                    const std::vector<KeyWitness*>& witnesses) {
  std::vector<std::size_t> ranking = {preferred};
  for (std::size_t i = 0; i < conventions.size(); ++i) {
    if (i != preferred) ranking.push_back(i);
  }
  // The first witness against each convention, as the ranking meets it.
  std::vector<KeyWitness*> against(conventions.size(), nullptr);
  for (const std::size_t c : ranking) {
    for (KeyWitness* witness : witnesses) {
      TS_ASSIGN_OR_RETURN(const Testimony said, witness->Tell(conventions[c]));
      if (said == Testimony::kContradicts) {
        against[c] = witness;
        break;
      }
    }
    if (against[c] != nullptr) continue;
    KeyVerdict verdict;
    verdict.followed = c;
    if (c != preferred) {
      KeyWitness& showed = *against[preferred];
      verdict.note = showed.Label() + ": " + showed.Against(conventions[preferred]) +
                     ", but it holds the keys of " + conventions[c].Describe() + ": " +
                     conventions[c].Describe() + " followed";
    }
    return verdict;
  }
  // No convention fits them all: one witness that fits none, or two that
  // disagree.
  KeyVerdict verdict;
  std::string detail;
  for (KeyWitness* witness : witnesses) {
    std::string where;
    bool fits_any = false;
    for (const std::size_t c : ranking) {
      TS_ASSIGN_OR_RETURN(const Testimony said, witness->Tell(conventions[c]));
      if (said != Testimony::kContradicts) {
        fits_any = true;
        break;
      }
      where += (where.empty() ? "" : ", and ") + witness->Against(conventions[c]);
    }
    if (!fits_any) {
      detail = witness->Label() + ": " + where + ": it follows no known order";
      break;
    }
  }
  if (detail.empty()) {
    // The witness against the preferred convention fits another, which
    // another witness contradicts.
    KeyWitness& first = *against[preferred];
    for (const std::size_t c : ranking) {
      TS_ASSIGN_OR_RETURN(const Testimony said, first.Tell(conventions[c]));
      if (said == Testimony::kContradicts) continue;
      KeyWitness& second = *against[c];
      detail = first.Label() + ": " + first.Against(conventions[preferred]) + ", while " +
               second.Label() + ": " + second.Against(conventions[c]) +
               ": the files together follow no known order";
      break;
    }
  }
  verdict.refusal = Status::Error(kUnsupportedSortOrder, detail + "; no file was changed");
  return verdict;
}

}  // namespace engine
