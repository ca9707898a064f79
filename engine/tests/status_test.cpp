/*
 * Checks result codes and the Status and Result types that carry them: the text of each known
 * code, the naming of a number outside the list, and the joining of a detail to the text. Half and
 * Quarter fail on odd input, so that the propagation macro can be watched at two successive steps.
 */
#include "engine/base/status.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace engine {
namespace {

TEST(StatusTest, EveryCodeHasItsOwnText) {
  const std::vector<ResultCode> codes = KnownCodes();
  ASSERT_FALSE(codes.empty());
  EXPECT_EQ(codes.front(), kOk);
  std::set<ResultCode> seen;
  std::set<std::string> texts;
  for (ResultCode code : codes) {
    SCOPED_TRACE(code);
    EXPECT_TRUE(seen.insert(code).second) << "code listed twice";
    EXPECT_TRUE(IsKnownCode(code));
    std::string text = ErrorText(code);
    EXPECT_FALSE(text.empty());
    // The fallback text contains the code's number, so it is neither empty nor repeated; without
    // this check a listed code lacking its own text would pass the other two.
    EXPECT_EQ(text.find("Unknown engine error"), std::string::npos) << text;
    EXPECT_TRUE(texts.insert(text).second) << "text used twice: " << text;
  }
  EXPECT_EQ(ErrorText(kUnsupportedExpression), "Index key expression not supported");
  EXPECT_EQ(ErrorText(kTableExists), "Table already exists");
  EXPECT_EQ(ErrorText(kTableBusy), "Table is busy: another program has it open");
}

TEST(StatusTest, UnknownCodeIsNamedInHexAndDecimal) {
  EXPECT_FALSE(IsKnownCode(0x1234));
  EXPECT_EQ(ErrorText(0x1234), "Unknown engine error 0x1234 (4660)");
  EXPECT_EQ(ErrorText(0xFFFF), "Unknown engine error 0xFFFF (65535)");
}

TEST(StatusTest, MessageAppendsDetailOnlyWhenPresent) {
  EXPECT_TRUE(Status().IsOk());
  EXPECT_EQ(Status::Error(kTableNotFound).Message(), "Table not found");
  EXPECT_EQ(Status::Error(kTableNotFound, "/data/ORDERS.DB").Message(),
            "Table not found: /data/ORDERS.DB");

  Status corrupt = Status::Corrupt(kCorruptHeader, "/data/A.DBF", 8, "header length 0");
  EXPECT_EQ(corrupt.Code(), kCorruptHeader);
  EXPECT_EQ(corrupt.Detail(), "/data/A.DBF, offset 8: header length 0");
  EXPECT_EQ(corrupt.Message(), ErrorText(kCorruptHeader) + ": /data/A.DBF, offset 8: header length 0");
}

Result<int> Half(int n) {
  if (n % 2 != 0) return Status::Error(kInvalidParameter, std::to_string(n) + " is odd");
  return n / 2;
}

// Either call of Half can end the function early: 12 gives 6 and then 3, while 6 gives 3, which
// the second call refuses.
Result<int> Quarter(int n) {
  TS_ASSIGN_OR_RETURN(int half, Half(n));
  TS_ASSIGN_OR_RETURN(int quarter, Half(half));
  return quarter;
}

TEST(StatusTest, AssignOrReturnPassesTheFirstFailureOn) {
  EXPECT_EQ(Quarter(12).Value(), 3);
  Result<int> failed = Quarter(6);
  EXPECT_EQ(failed.Code(), kInvalidParameter);
  EXPECT_EQ(failed.status().Detail(), "3 is odd");
}

}  // namespace
}  // namespace engine
