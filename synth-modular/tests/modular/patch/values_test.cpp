/*
 * Checks a column of parameter values that are all stored in one precision, either binary32 or
 * binary64. Single values go in and out with their precision attached, and whole columns are
 * copied over each other. Broken rules surface as a thrown InvariantFailure, whose exact text
 * failure_of hands to the comparison.
 */
#include "synth/modular/patch/values.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "base/invariant.hpp"

namespace synth {
namespace {

// Runs f and returns the message of a broken invariant. Other exceptions pass through and fail the
// test.
template <typename F>
std::string failure_of(F&& f) {
  try {
    f();
  } catch (const base::InvariantFailure& failure) {
    return failure.message();
  }
  return "no failure";
}

TEST(ParameterValueColumn, Binary32SetIntoBinary64ColumnWidensExactly) {
  const std::array<double, 2> zeros{0.0, 0.0};
  ParameterValueColumn column = ParameterValueColumn::binary64(zeros);
  column.set(1, ParameterValue::binary32(0.1f));
  const ParameterValue read = column.value_at(1);
  EXPECT_EQ(read.precision, ValuePrecision::Binary64);
  // 0.1f is not 0.1: widening keeps the binary32 value exactly, and that is this number in
  // binary64.
  EXPECT_EQ(read.value, 0.10000000149011612);
  EXPECT_NE(read.value, 0.1);
  column.set(0, ParameterValue::binary64(0.1));
  EXPECT_EQ(column.value_at(0), ParameterValue::binary64(0.1));
}

TEST(ParameterValueColumn, Binary32ColumnTakesBinary32Only) {
  const std::array<float, 1> one{1.0f};
  ParameterValueColumn column = ParameterValueColumn::binary32(one);
  column.set(0, ParameterValue::binary32(0.25f));
  EXPECT_EQ(column.value_at(0), ParameterValue::binary32(0.25f));
  EXPECT_EQ(failure_of([&] { column.set(0, ParameterValue::binary64(0.25)); }),
            "assertion `left == right` failed\n  left: 1\n right: 0");
  // The refused write must leave the old value in place.
  EXPECT_EQ(column.value_at(0), ParameterValue::binary32(0.25f));
}

TEST(ParameterValueColumn, CopyFromAndItsBrokenInvariants) {
  const std::array<float, 3> a{1.0f, 2.0f, 3.0f};
  const std::array<float, 3> b{4.0f, 5.0f, 6.0f};
  const std::array<float, 2> short_list{4.0f, 5.0f};
  const std::array<double, 3> wide{4.0, 5.0, 6.0};
  ParameterValueColumn column = ParameterValueColumn::binary32(a);
  column.copy_from(ParameterValueColumn::binary32(b));
  EXPECT_EQ(column.value_at(2), ParameterValue::binary32(6.0f));

  // Both columns have three values, so the precision alone is wrong.
  EXPECT_EQ(failure_of([&] { column.copy_from(ParameterValueColumn::binary64(wide)); }),
            "internal error: entered unreachable code: admitted parameter domain");
  EXPECT_EQ(failure_of([&] { column.copy_from(ParameterValueColumn::binary32(short_list)); }),
            "source slice length (2) does not match destination slice length (3)");
  // Index 3 equals the length and is the first one out of range.
  EXPECT_EQ(failure_of([&] { (void)column.value_at(3); }), "index out of bounds: the len is 3 but the index is 3");
  EXPECT_EQ(failure_of([&] { column.set(7, ParameterValue::binary32(0.0f)); }),
            "index out of bounds: the len is 3 but the index is 7");

  // Columns of length zero are legal, and copying between them does nothing.
  ParameterValueColumn empty = ParameterValueColumn::binary64({});
  empty.copy_from(ParameterValueColumn::binary64({}));
  EXPECT_EQ(empty.size(), 0u);
}

}  // namespace
}  // namespace synth
