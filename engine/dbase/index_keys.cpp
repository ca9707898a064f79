#include "engine/dbase/index_keys.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "engine/dbase/mdx_format.h"
#include "engine/dbase/ntx.h"

namespace engine::dbase {
namespace {

constexpr int kBcdExponentBias = 0x34;
constexpr int kBcdMaxDigits = 20;
constexpr int kSignificantDigits = 15;

// The 8-byte image of a double that memcmp orders like the numbers: big
// endian, sign bit flipped for positives, every bit flipped for negatives.
void PutOrderedDouble(double value, std::uint8_t* out) {
  if (std::isnan(value) || value == 0) value = 0;  // also folds -0 into +0
  std::uint64_t bits = std::bit_cast<std::uint64_t>(value);
  bits = (bits & 0x8000000000000000ULL) != 0 ? ~bits : bits | 0x8000000000000000ULL;
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(bits);
    bits >>= 8;
  }
}

double GetOrderedDouble(const std::uint8_t* in) {
  std::uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits = (bits << 8) | in[i];
  bits = (bits & 0x8000000000000000ULL) != 0 ? bits & ~0x8000000000000000ULL : ~bits;
  return std::bit_cast<double>(bits);
}

void PutLeDouble(double value, std::uint8_t* out) {
  std::uint64_t bits = std::bit_cast<std::uint64_t>(value);
  for (int i = 0; i < 8; ++i) {
    out[i] = static_cast<std::uint8_t>(bits);
    bits >>= 8;
  }
}

double GetLeDouble(const std::uint8_t* in) {
  std::uint64_t bits = 0;
  for (int i = 7; i >= 0; --i) bits = (bits << 8) | in[i];
  return std::bit_cast<double>(bits);
}

}  // namespace

namespace {

// Powers of ten; exact as doubles up to 10^22.
double Pow10(int k) {
  static const double kExact[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                  1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                  1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  return k >= 0 && k <= 22 ? kExact[k] : std::pow(10.0, k);
}

// The 15 significant decimal digits of a positive finite number, as an
// integer `digits` in [10^14, 10^15) with value = digits * 10^(exponent - 15).
void SignificantDigits(double magnitude, std::uint64_t* digits, int* exponent) {
  constexpr double kLow = 1e14;
  constexpr double kHigh = 1e15;
  int e = static_cast<int>(std::floor(std::log10(magnitude))) + 1;
  const auto scaled = [&](int at) {
    const int k = kSignificantDigits - at;
    return std::nearbyint(k >= 0 ? magnitude * Pow10(k) : magnitude / Pow10(-k));
  };
  double m = scaled(e);
  // log10 may be off by one near powers of ten; rounding may carry a digit.
  if (m >= kHigh) m = scaled(++e);
  if (m < kLow) m = scaled(--e);
  if (m >= kHigh) {
    m = kLow;
    ++e;
  }
  *digits = static_cast<std::uint64_t>(m);
  *exponent = e;
}

}  // namespace

void EncodeBcd(double value, std::uint8_t out[12]) {
  std::memset(out, 0, 12);
  out[0] = kBcdExponentBias;
  out[1] = 0x01;
  if (std::isnan(value) || value == 0) return;
  const bool negative = value < 0;
  double magnitude = std::fabs(value);
  if (std::isinf(magnitude)) magnitude = 9.99999999999999e200;
  if (magnitude < 1e-53) return;  // below 0.1 * 10^-52: zero
  std::uint64_t mantissa = 0;
  int exponent = 0;
  SignificantDigits(magnitude, &mantissa, &exponent);
  char digits[kBcdMaxDigits];
  for (int i = kSignificantDigits - 1; i >= 0; --i) {
    digits[i] = static_cast<char>(mantissa % 10);
    mantissa /= 10;
  }
  int count = kSignificantDigits;
  while (count > 0 && digits[count - 1] == 0) --count;
  if (count == 0 || exponent + kBcdExponentBias < 0) return;  // too small: zero
  // The digit count covers the whole integer part: 1170 keeps four digits,
  // 1.5 two. Real files do so.
  for (; count < std::min(exponent, kBcdMaxDigits); ++count) digits[count] = 0;
  if (exponent + kBcdExponentBias > 0xFF) {
    // Too large for the exponent byte: the largest key there is.
    out[0] = 0xFF;
    count = kBcdMaxDigits;
    for (int i = 0; i < count; ++i) digits[i] = 9;
  } else {
    out[0] = static_cast<std::uint8_t>(exponent + kBcdExponentBias);
  }
  out[1] = static_cast<std::uint8_t>((negative ? 0x80 : 0) | (count << 2) | 0x01);
  for (int i = 0; i < count; ++i) {
    const std::uint8_t d = static_cast<std::uint8_t>(digits[i]);
    out[2 + i / 2] |= (i % 2 == 0) ? static_cast<std::uint8_t>(d << 4) : d;
  }
}

bool DecodeBcd(const std::uint8_t in[12], double* value) {
  // Read the digits as an integer, then scale once: exact for up to 15 digits.
  double mantissa = 0;
  int used = 0;
  for (int i = 0; i < kBcdMaxDigits; ++i) {
    const std::uint8_t d = (i % 2 == 0) ? in[2 + i / 2] >> 4 : in[2 + i / 2] & 0x0F;
    if (d > 9) return false;
    if (d != 0) used = i + 1;
  }
  for (int i = 0; i < used; ++i) {
    const std::uint8_t d = (i % 2 == 0) ? in[2 + i / 2] >> 4 : in[2 + i / 2] & 0x0F;
    mantissa = mantissa * 10 + d;
  }
  const int exponent = static_cast<int>(in[0]) - kBcdExponentBias - used;
  const double result = exponent >= 0 ? mantissa * Pow10(exponent) : mantissa / Pow10(-exponent);
  *value = (in[1] & 0x80) != 0 ? -result : result;
  return true;
}

Status CheckKeyFormat(const KeyFormat& format, KeyValueType type, const std::string& what) {
  const bool mdx = format.file_kind == IndexFileKind::kMdx;
  bool fits = false;
  switch (format.type) {
    case 'C':
      fits = type == KeyValueType::kCharacter ||
             (format.file_kind == IndexFileKind::kNtx && type != KeyValueType::kLogical);
      if (format.length == 0 || format.length > kMaxCharacterKeyLength) {
        return Status::Error(kCorruptIndex, what + ": character key length " +
                                                std::to_string(format.length));
      }
      break;
    case 'N':
      fits = type == KeyValueType::kNumeric || (!mdx && type == KeyValueType::kDate);
      if (format.length != (mdx ? kMdxNumericKeySize : kNdxNumericKeySize)) {
        return Status::Error(kCorruptIndex,
                             what + ": numeric key length " + std::to_string(format.length));
      }
      break;
    case 'D':
      fits = mdx && type == KeyValueType::kDate;
      if (format.length != kMdxDateKeySize) {
        return Status::Error(kCorruptIndex,
                             what + ": date key length " + std::to_string(format.length));
      }
      break;
    default:
      return Status::Error(kCorruptIndex,
                           what + ": unknown key type " + std::to_string(format.type));
  }
  if (!fits) {
    return Status::Error(kUnsupportedExpression,
                         what + ": a " + KeyValueTypeName(type) + " expression cannot key a '" +
                             std::string(1, format.type) + "' index");
  }
  return Status::Ok();
}

namespace {

// The sort key of the stored character key at `out + CollationWidth()`,
// zero-padded, in front of it.
void PutCollationKey(const KeyFormat& format, std::uint8_t* out) {
  const std::size_t width = format.CollationWidth();
  const std::size_t size = format.order->WriteSortKey(
      std::string_view(reinterpret_cast<const char*>(out + width), format.length), out);
  std::memset(out + size, 0, width - size);
}

}  // namespace

void SortFormFromValue(const KeyFormat& format, const KeyValue& value, std::uint8_t* out) {
  if (format.type == 'C') {
    std::uint8_t* stored = out + format.CollationWidth();
    // An .NTX keys numbers and dates as strings too.
    std::string text_of_number;
    const std::string* text = &value.text;
    if (format.file_kind == IndexFileKind::kNtx && value.type == KeyValueType::kNumeric) {
      text_of_number = NtxNumberKey(value.number, format.length, format.decimals);
      text = &text_of_number;
    } else if (format.file_kind == IndexFileKind::kNtx && value.type == KeyValueType::kDate) {
      text_of_number = DateKeyText(value.number);
      text = &text_of_number;
    }
    const std::size_t n = std::min<std::size_t>(text->size(), format.length);
    std::memcpy(stored, text->data(), n);
    std::memset(stored + n, ' ', format.length - n);
    if (format.Collated()) PutCollationKey(format, out);
    return;
  }
  if (format.CarriesBcd()) {
    // The number as its BCD form holds it, so that keys equal in the file
    // are equal while sorting.
    EncodeBcd(value.number, out + 8);
    double rounded = 0;
    DecodeBcd(out + 8, &rounded);
    PutOrderedDouble(rounded, out);
    return;
  }
  PutOrderedDouble(value.number, out);
}

void StoredFromSortForm(const KeyFormat& format, const std::uint8_t* sort_form,
                        std::uint8_t* out) {
  if (format.type == 'C') {
    std::memcpy(out, sort_form + format.CollationWidth(), format.length);
  } else if (format.CarriesBcd()) {
    std::memcpy(out, sort_form + 8, 12);
  } else {
    PutLeDouble(GetOrderedDouble(sort_form), out);
  }
}

bool SortFormFromStored(const KeyFormat& format, const std::uint8_t* stored, std::uint8_t* out) {
  if (format.type == 'C') {
    std::memcpy(out + format.CollationWidth(), stored, format.length);
    if (format.Collated()) PutCollationKey(format, out);
    return true;
  }
  double number = 0;
  if (format.type == 'N' && format.file_kind == IndexFileKind::kMdx) {
    if (!DecodeBcd(stored, &number)) return false;
  } else {
    number = GetLeDouble(stored);
    if (std::isnan(number)) return false;
  }
  PutOrderedDouble(number, out);
  // The BCD form the number has when made from a value: two stored forms
  // of one number are one key.
  if (format.CarriesBcd()) EncodeBcd(number, out + 8);
  return true;
}

std::string DescribeSortForm(const KeyFormat& format, const std::uint8_t* sort_form) {
  if (format.type == 'C') return DescribeStored(format, sort_form + format.CollationWidth());
  char text[40];
  std::snprintf(text, sizeof text, "%.15g", GetOrderedDouble(sort_form));
  return text;
}

std::string DescribeStored(const KeyFormat& format, const std::uint8_t* stored) {
  if (format.type == 'C') {
    std::size_t n = format.length;
    while (n > 0 && stored[n - 1] == ' ') --n;
    std::string text = "'";
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t c = stored[i];
      if (c >= 0x20 && c < 0x7F) {
        text += static_cast<char>(c);
      } else {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02X", c);
        text += hex;
      }
    }
    return text + "'";
  }
  std::uint8_t number[20];  // a numeric sort form, BCD bytes and all
  if (!SortFormFromStored(format, stored, number)) return "(undecodable)";
  return DescribeSortForm(format, number);
}

int CompareSortForms(const KeyFormat& format, const std::uint8_t* a, const std::uint8_t* b) {
  const int c = std::memcmp(a, b, format.OrderWidth());
  return format.descending ? -c : c;
}

}  // namespace engine::dbase
