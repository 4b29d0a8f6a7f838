/*
 * Pins the text forms and the numeric helpers to literal expected values, one test for each group,
 * with no fixture or shared state.
 */
#include "motionhost/internal/extras/bed_mesh/mathutil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zelto::bed_mesh {
namespace {

TEST(BedMeshText, NumbersPrintInTheirShortestDecimalForm) {
  struct Case {
    double v;
    std::string want;
  };
  const Case cases[] = {
      {1, "1.0"},          {0.1, "0.1"},        {0.00001, "1e-05"},  {1e20, "1e+20"},
      {-0.0, "-0.0"},      {0.0, "0.0"},        {1.5e16, "1.5e+16"}, {0.0001, "0.0001"},
      {0.005, "0.005"},    {10, "10.0"},        {NAN, "nan"},        {-INFINITY, "-inf"},
  };
  // Comparing text rather than doubles lets the NaN row match and tells -0.0 from 0.0, which
  // compare equal as numbers.
  for (const Case& c : cases) EXPECT_EQ(PyFloatRepr(c.v), c.want) << c.want;
  EXPECT_EQ(PyFloatTupleRepr({10, 20.5}), "(10.0, 20.5)");
  EXPECT_EQ(PyFloatSliceRepr({99.5, 130.5}), "[99.5, 130.5]");
  EXPECT_EQ(PyFloatSliceRepr({}), "[]");
  EXPECT_EQ(PyMatrixRepr({{0, 0.1}, {0.2, 0}}), "[[0.0, 0.1], [0.2, 0.0]]");
  EXPECT_EQ(PyCoordListRepr({{1, 2}, {3.5, -4}}), "[(1.0, 2.0), (3.5, -4.0)]");
  EXPECT_EQ(PyCoordMatrixRepr({{10, 20}, {30, 40}}), "[[10.0, 20.0], [30.0, 40.0]]");
  EXPECT_EQ(PyStrValue(value::Value()), "None");
  EXPECT_EQ(PyStrValue(value::Value(5)), "5");
  EXPECT_EQ(PyStrValue(value::Value(true)), "True");
  EXPECT_EQ(PyStrValue(value::Value(0.2)), "0.2");
  EXPECT_EQ(PyStrValue(value::Value("lagrange")), "lagrange");
}

TEST(BedMeshText, RoundingClosenessAndClamping) {
  // The stored double of 2.675 lies below the tie; 0.125 is an exact tie and goes even.
  EXPECT_EQ(PyRound(2.675, 2), 2.67);
  EXPECT_EQ(PyRound(0.125, 2), 0.12);
  // The stored double of 0.005 lies just above the tie, so it goes up.
  EXPECT_EQ(PyRound(0.005, 2), 0.01);
  EXPECT_EQ(PyRound(-1.23456789, 6), -1.234568);
  EXPECT_TRUE(std::isinf(PyRound(INFINITY, 2)));
  // This prints 301 integer digits, a point and six decimals, 308 characters in all, which fits
  // the buffer in PyRound.
  EXPECT_EQ(PyRound(1e300, 6), 1e300);
  EXPECT_TRUE(IsClose(1.0, 1.0 + 1e-12, 1e-9, 0));
  // With no absolute tolerance the allowance is 1e-9 × 1e-12 = 1e-21, so nothing but zero itself
  // is close to zero.
  EXPECT_FALSE(IsClose(0, 1e-12, 1e-9, 0));
  EXPECT_TRUE(IsClose(10, 10.4, 1e-9, 0.5));
  EXPECT_FALSE(IsClose(10, 10.6, 1e-9, 0.5));
  EXPECT_EQ(Constrain(-1, 0, 1), 0);
  EXPECT_EQ(Constrain(2, 0, 1), 1);
  EXPECT_EQ(Constrain(0.5, 0, 1), 0.5);
}

}  // namespace
}  // namespace zelto::bed_mesh
