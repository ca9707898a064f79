// Index keys: how a key expression's value becomes the bytes an .MDX tag or
// an .NDX file stores, and the order the index keeps them in.
//
// Stored forms:
//   .NTX       every key a string compared bytewise (ntx.h): character
//              values as below, dates as DTOS(), numbers as NtxNumberKey;
//   character  the value padded with blanks (or cut) to the key length;
//   numeric    .MDX: 12-byte BCD (below); .NDX: 8-byte little-endian double;
//   date       the Julian day number as an 8-byte little-endian double
//              (.NDX files keep dates under key type "numeric").
//
// .MDX BCD key: byte 0 is 0x34 plus the decimal exponent e, byte 1 holds the
// sign in bit 7, the number of digits in bits 2..6 (the significant digits,
// but at least those of the integer part) and 1 in bit 0; bytes 2..11 hold up to 20 digits, two to a byte, high nibble first, so
// that the value is 0.d1d2d3... * 10^e. Zero is 34 01 and ten zero bytes.
//
// For sorting, every key also has a sort form that memcmp orders correctly:
// for character keys in byte order the stored bytes; for character keys
// under a language order the order's sort key of the stored bytes, padded
// with zeros to a fixed width, then the stored bytes, which give the
// stored key back (keys the order ranks level are equal keys: by record
// number, as real indexes keep them); for numeric and date keys an 8-byte
// order-preserving image of the number, and for .MDX numeric keys then the
// BCD form of that number, so that it is encoded once, where the key is made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "engine/collation/collation.h"
#include "engine/xbase/key_expression.h"
#include "engine/base/status.h"

namespace engine::dbase {

enum class IndexFileKind { kMdx, kNdx, kNtx };

// How one index (an .MDX tag or an .NDX file) keys its records.
struct KeyFormat {
  IndexFileKind file_kind = IndexFileKind::kMdx;
  char type = 'C';              // 'C', 'N' or 'D' (.NDX: 'C' or 'N')
  std::uint16_t length = 0;     // stored key bytes
  bool descending = false;
  bool unique = false;
  // The order of character keys; nullptr or a bytewise order: byte order.
  const collation::Collation* order = nullptr;
  std::uint8_t decimals = 0;    // .NTX: of a number's key

  bool Collated() const { return type == 'C' && order != nullptr && !order->Bytewise(); }
  // Bytes of the order's sort key in the sort form (0 in byte order).
  std::size_t CollationWidth() const { return Collated() ? order->MaxSortKeySize(length) : 0; }
  // .MDX numeric keys: their sort form carries the BCD bytes to store.
  bool CarriesBcd() const { return type == 'N' && file_kind == IndexFileKind::kMdx; }
  // Bytes of the sort form: `length` (after the sort key) for character
  // keys, else 8 (and the 12 BCD bytes after them where carried).
  std::size_t SortWidth() const {
    return type == 'C' ? CollationWidth() + length : CarriesBcd() ? 20 : 8;
  }
  // The bytes of the sort form that order it: keys that a language order
  // ranks level are equal keys, whatever their bytes.
  std::size_t OrderWidth() const { return Collated() ? CollationWidth() : SortWidth(); }
};

// Ok when an expression of `type` can key an index of `format`, and the key
// length fits the key type. Otherwise kUnsupportedExpression (type mismatch,
// logical keys) or kCorruptIndex (impossible length); `what` starts the detail.
Status CheckKeyFormat(const KeyFormat& format, KeyValueType type, const std::string& what);

// Writes the sort form of `value` (SortWidth() bytes) to `out`.
// REQUIRES: CheckKeyFormat accepted the value's type.
void SortFormFromValue(const KeyFormat& format, const KeyValue& value, std::uint8_t* out);

// Writes the stored key (format.length bytes) for a sort form to `out`.
void StoredFromSortForm(const KeyFormat& format, const std::uint8_t* sort_form, std::uint8_t* out);

// Reads a stored key (format.length bytes) into its sort form. False when
// the bytes are no valid key (a BCD nibble above 9).
bool SortFormFromStored(const KeyFormat& format, const std::uint8_t* stored, std::uint8_t* out);

// The key as a person reads it, for findings: quoted text, or the number.
std::string DescribeSortForm(const KeyFormat& format, const std::uint8_t* sort_form);
std::string DescribeStored(const KeyFormat& format, const std::uint8_t* stored);

// Index order of two sort forms (their OrderWidth() bytes): <0, 0, >0
// (descending tags reversed).
int CompareSortForms(const KeyFormat& format, const std::uint8_t* a, const std::uint8_t* b);

// The 12-byte .MDX BCD form of a number, and back. Numbers are kept to 15
// significant digits; magnitudes below 1e-52 are zero.
void EncodeBcd(double value, std::uint8_t out[12]);
bool DecodeBcd(const std::uint8_t in[12], double* value);

}  // namespace engine::dbase
