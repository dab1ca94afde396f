#include "engine/shaper.h"

#include <gtest/gtest.h>

#include <cmath>

namespace ostrel {
namespace {

TEST(Shaper, NewTableIsIdentity) {
    ShaperTable t;
    EXPECT_EQ(t.cachedCurve, 0);
    EXPECT_EQ(t.cachedVariant, 3);
    EXPECT_EQ(t.cachedDrive, 0.0);
    for (double x = -1.0; x <= 1.0; x += 0.0137) EXPECT_NEAR(shape(t, x), x, 1e-7);
    EXPECT_DOUBLE_EQ(shape(t, 5.0), 1.0);
    EXPECT_DOUBLE_EQ(shape(t, std::nan("")), static_cast<double>(t.points[0]));
}

TEST(Shaper, KneeSoftClip) {
    ShaperTable t;
    buildShaper(t, 8, 0.94, 3);
    EXPECT_NEAR(shape(t, 0.5), 0.5, 1e-6);
    EXPECT_FLOAT_EQ(static_cast<float>(shape(t, 1.0)), 0.995f);
    EXPECT_FLOAT_EQ(static_cast<float>(shape(t, -1.0)), -0.995f);
    EXPECT_FLOAT_EQ(static_cast<float>(shape(t, 3.0)), 0.995f);
    EXPECT_EQ(shape(t, 0.0), 0.0);
    for (float p : t.points) EXPECT_LE(std::fabs(p), 0.995f);

    // Drive below the range (and NaN) puts the knee at 0.72.
    ShaperTable low, nan;
    buildShaper(low, 8, 0.5, 0);
    buildShaper(nan, 8, std::nan(""), 0);
    ShaperTable ref;
    buildShaper(ref, 8, 0.72, 0);
    EXPECT_EQ(low.points, ref.points);
    EXPECT_EQ(nan.points, ref.points);
    EXPECT_NEAR(shape(ref, 0.71), 0.71, 1e-6);
    EXPECT_NE(shape(ref, 0.8), shape(t, 0.8));  // 0.8 is above this knee but below the other
}

TEST(Shaper, VariantsAboveThreeActAsThree) {
    ShaperTable a, b;
    buildShaper(a, 1, 4.0, 7);
    buildShaper(b, 1, 4.0, 3);
    EXPECT_EQ(a.points, b.points);
    ShaperTable c;
    buildShaper(c, 1, 4.0, 0);
    EXPECT_NE(a.points, c.points);
}

TEST(Shaper, CacheIgnoresDriftLevelDriveChanges) {
    ShaperTable t;
    buildShaper(t, 2, 1.0, 1);
    const auto first = t.points;
    buildShaper(t, 2, 1.00005, 1);
    EXPECT_EQ(t.points, first);
    EXPECT_EQ(t.cachedDrive, 1.0);
    buildShaper(t, 2, 2.0, 1);
    EXPECT_NE(t.points, first);
}

// Every saturating curve, every variant, a range of drives: silence maps to exact silence, the
// curve stays within its limit, is monotonic and bends (is not the identity).
TEST(Shaper, SaturatingCurvesMapZeroToZeroAndStayBounded) {
    const double limits[8] = {0, 0.98, 0.98, 0.97, 0.965, 0.92, 0.96, 0.9};
    for (std::uint8_t curve = 1; curve <= 7; ++curve) {
        for (std::uint8_t variant = 0; variant <= 3; ++variant) {
            for (double drive : {0.0, 3.0, 12.0, 40.0, std::nan("")}) {
                ShaperTable t;
                buildShaper(t, curve, drive, variant);
                EXPECT_EQ(shape(t, 0.0), 0.0) << int(curve) << " " << int(variant) << " " << drive;
                double prev = -10;
                for (std::size_t i = 0; i < kShaperPoints; ++i) {
                    ASSERT_LE(std::fabs(t.points[i]), limits[curve] + 1e-6);
                    ASSERT_GE(t.points[i], prev - 1e-6) << int(curve);
                    prev = t.points[i];
                }
                // shape() stays within the limit shifted by the small offset it removes.
                EXPECT_LT(std::fabs(t.zeroOffset), 0.05);
                EXPECT_NE(t.points[1023], 1.0f);
            }
        }
    }
}

TEST(Shaper, EvenBiasCurveHasItsOffsetRemoved) {
    // Curve 2 has b*(x^2 - 1/3): the raw table reads about -0.0075 at 0 (variant 3, drive 0).
    ShaperTable t;
    buildShaper(t, 2, 0.0, 3);
    EXPECT_LT(shapeRaw(t, 0.0), -0.005);
    EXPECT_EQ(t.zeroOffset, shapeRaw(t, 0.0));
    EXPECT_DOUBLE_EQ(shape(t, 0.5), shapeRaw(t, 0.5) - t.zeroOffset);
    // Rebuilding as the identity drops the offset.
    buildShaper(t, 0, 0.0, 3);
    EXPECT_EQ(t.zeroOffset, 0.0);
    EXPECT_NEAR(shape(t, 0.3), 0.3, 1e-7);
}

}  // namespace
}  // namespace ostrel
