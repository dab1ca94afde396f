// The engine's elementary functions against a reference in quadruple precision (GCC's __float128
// with its quadmath library) and against the platform's C library: a table of argument ranges, the
// ones the chain uses first (filter design angles, one-pole coefficients, decibel conversions,
// saturation curves), then the whole domain, then the edge values and the special cases of ISO C.
#include <gtest/gtest.h>

#include <quadmath.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "engine/math.h"

namespace ostrel {
namespace {

__extension__ typedef __float128 Quad;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMax = std::numeric_limits<double>::max();
constexpr double kMinSubnormal = std::numeric_limits<double>::denorm_min();

// The unit in the last place of the double nearest to v (2^-1074 in the subnormal range).
Quad ulpAt(Quad v) {
    const Quad a = v < 0 ? -v : v;
    if (a < static_cast<Quad>(0x1p-1022)) return static_cast<Quad>(kMinSubnormal);
    int e = 0;
    frexpq(a, &e);  // a = f 2^e, 1/2 <= f < 1
    return ldexpq(static_cast<Quad>(1.0), e - 53);
}

// |got - exact| in units in the last place; 0 when both are NaN or the same infinity, and an
// infinite result counts as right where the exact value rounds to it.
double ulpError(double got, Quad exact) {
    if (std::isnan(got) || isnanq(exact)) return std::isnan(got) && isnanq(exact) ? 0.0 : kInf;
    const Quad overflow = static_cast<Quad>(kMax) + static_cast<Quad>(0x1p970);  // rounds to infinity from here
    if (std::isinf(got)) {
        const bool rounds = got > 0 ? exact >= overflow : exact <= -overflow;
        return rounds ? 0.0 : kInf;
    }
    if (isinfq(exact)) return kInf;
    return std::fabs(static_cast<double>((static_cast<Quad>(got) - exact) / ulpAt(exact)));
}

// The number of doubles between a and b (0 for two NaN).
std::uint64_t doublesApart(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b) ? 0 : ~0ull;
    auto ordered = [](double v) {
        const auto bits = std::bit_cast<std::int64_t>(v);
        return bits < 0 ? std::numeric_limits<std::int64_t>::min() - bits : bits;
    };
    const std::int64_t d = ordered(a) - ordered(b);
    return static_cast<std::uint64_t>(d < 0 ? -d : d);
}

// Deterministic points: an even sweep of the range interleaved with pseudo-random ones.
class Points {
public:
    Points(double lo, double hi, bool logarithmic) : lo_(lo), hi_(hi), logarithmic_(logarithmic) {}
    double at(int i, int count) {
        state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
        const double u = i % 2 == 0 ? static_cast<double>(i) / count : static_cast<double>(state_ >> 11) * 0x1p-53;
        if (!logarithmic_) return lo_ + (hi_ - lo_) * u;
        return std::exp(std::log(lo_) + (std::log(hi_) - std::log(lo_)) * u);
    }

private:
    double lo_, hi_;
    bool logarithmic_;
    std::uint64_t state_ = 0x243f6a8885a308d3ull;
};

struct UnaryCase {
    const char* name;
    double (*ours)(double);
    double (*library)(double);
    Quad (*exact)(double);
    double lo, hi;
    bool logarithmic;
    double tolerance;  // ulps against the exact value
};

double oursSin(double x) { return math::sin(x); }
double oursCos(double x) { return math::cos(x); }
double oursExp(double x) { return math::exp(x); }
double oursLog(double x) { return math::log(x); }
double oursLog2(double x) { return math::log2(x); }
double oursLog10(double x) { return math::log10(x); }
double oursTanh(double x) { return math::tanh(x); }
double oursTenTo(double y) { return math::pow(10.0, y); }
double oursThousandTo(double y) { return math::pow(1000.0, y); }
double libSin(double x) { return std::sin(x); }
double libCos(double x) { return std::cos(x); }
double libExp(double x) { return std::exp(x); }
double libLog(double x) { return std::log(x); }
double libLog2(double x) { return std::log2(x); }
double libLog10(double x) { return std::log10(x); }
double libTanh(double x) { return std::tanh(x); }
double libTenTo(double y) { return std::pow(10.0, y); }
double libThousandTo(double y) { return std::pow(1000.0, y); }
Quad exactSin(double x) { return sinq(x); }
Quad exactCos(double x) { return cosq(x); }
Quad exactExp(double x) { return expq(x); }
Quad exactLog(double x) { return logq(x); }
Quad exactLog2(double x) { return log2q(x); }
Quad exactLog10(double x) { return log10q(x); }
Quad exactTanh(double x) { return tanhq(x); }
Quad exactTenTo(double y) { return powq(10, y); }
Quad exactThousandTo(double y) { return powq(1000, y); }

constexpr double kPi = std::numbers::pi;

// The chain's ranges first: filter design angles 2 pi f / fs (f from 10 Hz to 0.49 fs), the
// analyzer's twiddle and window angles, the parallel mix angle, one-pole coefficients
// exp(-1 / (t fs)), levels and gains in decibels, the analyzer's band centres and tilts, the
// saturation curves' tanh; then the rest of each domain.
const std::vector<UnaryCase>& unaryCases() {
    static const std::vector<UnaryCase> cases = {
        {"sin filter angle", oursSin, libSin, exactSin, 2 * kPi * 10 / 192000, 0.98 * kPi, true, 0.6},
        {"cos filter angle", oursCos, libCos, exactCos, 2 * kPi * 10 / 192000, 0.98 * kPi, true, 0.6},
        {"sin analyzer angles", oursSin, libSin, exactSin, -2 * kPi, 2 * kPi, false, 0.6},
        {"cos analyzer angles", oursCos, libCos, exactCos, -2 * kPi, 2 * kPi, false, 0.6},
        {"sin mix angle", oursSin, libSin, exactSin, 0.0, kPi / 2, false, 0.6},
        {"cos mix angle", oursCos, libCos, exactCos, 0.0, kPi / 2, false, 0.6},
        {"sin moderate", oursSin, libSin, exactSin, -1e5, 1e5, false, 0.6},
        {"cos moderate", oursCos, libCos, exactCos, -1e5, 1e5, false, 0.6},
        {"sin huge", oursSin, libSin, exactSin, 0x1p20, 1e300, true, 0.6},
        {"cos huge", oursCos, libCos, exactCos, 0x1p20, kMax, true, 0.6},
        {"sin tiny", oursSin, libSin, exactSin, 1e-300, 0.5, true, 0.6},
        {"exp one-pole", oursExp, libExp, exactExp, -0.3, 0.0, false, 0.52},
        {"exp whole", oursExp, libExp, exactExp, -745.2, 709.8, false, 0.52},
        {"exp near zero", oursExp, libExp, exactExp, 1e-300, 1e-3, true, 0.52},
        {"log10 levels", oursLog10, libLog10, exactLog10, 1e-12, 1e3, true, 0.52},
        {"log10 near one", oursLog10, libLog10, exactLog10, 0.99, 1.01, false, 0.52},
        {"10^y gains", oursTenTo, libTenTo, exactTenTo, -6.0, 1.8, false, 0.52},
        {"10^y whole", oursTenTo, libTenTo, exactTenTo, -323.0, 308.2, false, 0.52},
        {"1000^y band centres", oursThousandTo, libThousandTo, exactThousandTo, 0.0, 1.0, false, 0.52},
        {"log2 band tilts", oursLog2, libLog2, exactLog2, 0.02, 24.0, true, 0.52},
        {"log2 whole", oursLog2, libLog2, exactLog2, kMinSubnormal, kMax, true, 0.52},
        {"log whole", oursLog, libLog, exactLog, kMinSubnormal, kMax, true, 0.52},
        {"log near one", oursLog, libLog, exactLog, 0.999, 1.001, false, 0.52},
        {"tanh curves", oursTanh, libTanh, exactTanh, -8.0, 8.0, false, 0.52},
        {"tanh small", oursTanh, libTanh, exactTanh, 1e-10, 0.6, true, 0.52},
        {"tanh large", oursTanh, libTanh, exactTanh, 0.6, 30.0, true, 0.52},
    };
    return cases;
}

constexpr int kPointsPerRange = 30000;

TEST(EngineMath, WithinTheToleranceOfTheExactValueAndOneUlpOfTheCLibrary) {
    for (const UnaryCase& c : unaryCases()) {
        Points points(c.lo, c.hi, c.logarithmic);
        double worst = 0.0, worstAt = 0.0;
        std::uint64_t libraryApart = 0;
        double libraryAt = 0.0;
        for (int i = 0; i <= kPointsPerRange; ++i) {
            const double x = points.at(i, kPointsPerRange);
            const double got = c.ours(x);
            const Quad exact = c.exact(x);
            const double error = ulpError(got, exact);
            if (!(error <= worst)) {
                worst = error;
                worstAt = x;
            }
            // Against the C library wherever the library itself is within one ulp of the exact value
            // (some are not everywhere: the difference then is the library's).
            const double library = c.library(x);
            if (ulpError(library, exact) < 1.0 && doublesApart(got, library) > libraryApart) {
                libraryApart = doublesApart(got, library);
                libraryAt = x;
            }
        }
        EXPECT_LE(worst, c.tolerance) << c.name << ": worst at " << std::hexfloat << worstAt;
        EXPECT_LE(libraryApart, 1u) << c.name << ": the C library differs at " << std::hexfloat << libraryAt;
    }
}

TEST(EngineMath, PowerOverItsWholeDomain) {
    struct Area {
        double xLo, xHi;
        double yLo, yHi;
    };
    const Area areas[] = {
        {1e-300, 1e300, -1.0, 1.0},      // any base, the exponents of roots and reciprocals
        {0.5, 2.0, -1000.0, 1000.0},     // bases near one with large exponents
        {0.999, 1.001, -7e5, 7e5},       // results near the overflow and underflow thresholds
        {1e-5, 1e5, -60.0, 60.0},
    };
    for (const Area& a : areas) {
        Points xs(a.xLo, a.xHi, true), ys(a.yLo, a.yHi, false);
        double worst = 0.0, worstX = 0.0, worstY = 0.0;
        for (int i = 0; i <= kPointsPerRange; ++i) {
            const double x = xs.at(i, kPointsPerRange), y = ys.at(kPointsPerRange - i, kPointsPerRange);
            for (const double base : {x, -x}) {
                const double yy = base < 0 ? std::round(y) : y;  // negative bases take integer exponents
                const double got = math::pow(base, yy);
                const Quad exact = powq(base, yy);
                const double error = ulpError(got, exact);
                if (!(error <= worst)) {
                    worst = error;
                    worstX = base;
                    worstY = yy;
                }
                if (ulpError(std::pow(base, yy), exact) < 1.0) {
                    EXPECT_LE(doublesApart(got, std::pow(base, yy)), 1u) << "pow(" << base << ", " << yy << ")";
                }
            }
        }
        EXPECT_LE(worst, 0.52) << "pow(" << std::hexfloat << worstX << ", " << worstY << ")";
    }
}

TEST(EngineMath, FloatFunctionsRoundTheExactValueOnce) {
    struct FloatCase {
        const char* name;
        float (*ours)(float);
        float (*library)(float);
        Quad (*exact)(float);
        double lo, hi;
        bool logarithmic;
    };
    const FloatCase cases[] = {
        {"10^y decibels", [](float y) { return math::powf(10.0f, y); }, [](float y) { return std::pow(10.0f, y); },
         [](float y) { return powq(10, y); }, -6.0, 1.8, false},
        {"exp", [](float x) { return math::expf(x); }, [](float x) { return std::exp(x); },
         [](float x) { return expq(x); }, -104.0, 88.7, false},
        {"log", [](float x) { return math::logf(x); }, [](float x) { return std::log(x); },
         [](float x) { return logq(x); }, 1e-45, 3e38, true},
    };
    for (const FloatCase& c : cases) {
        Points points(c.lo, c.hi, c.logarithmic);
        for (int i = 0; i <= kPointsPerRange; ++i) {
            const auto x = static_cast<float>(points.at(i, kPointsPerRange));
            const float got = c.ours(x);
            const Quad exact = c.exact(x);
            // Rounded once from a double within half a double ulp: at most a hair over half a float ulp.
            const Quad unit = (exact < 0 ? -exact : exact) < static_cast<Quad>(0x1p-126f)
                                  ? static_cast<Quad>(0x1p-149f)
                                  : ulpAt(exact) * static_cast<Quad>(0x1p29);
            const double error = std::fabs(static_cast<double>((static_cast<Quad>(got) - exact) / unit));
            ASSERT_LE(error, 0.5001) << c.name << " at " << std::hexfloat << x;
            const float library = c.library(x);
            const double libraryError = std::fabs(static_cast<double>((static_cast<Quad>(library) - exact) / unit));
            if (libraryError < 1.0) {
                ASSERT_LE(std::fabs(static_cast<double>(got) - static_cast<double>(library)),
                          static_cast<double>(unit) * 1.0001)
                    << c.name << " at " << std::hexfloat << x;
            }
        }
    }
}

// The same bits, as one value's pattern, so that -0 differs from +0 and any NaN equals any NaN.
::testing::AssertionResult sameDouble(double got, double expected) {
    if ((std::isnan(got) && std::isnan(expected)) || std::bit_cast<std::uint64_t>(got) == std::bit_cast<std::uint64_t>(expected))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << std::hexfloat << got << " instead of " << expected;
}

TEST(EngineMath, EdgeValues) {
    struct Edge {
        const char* what;
        double got, expected;
    };
    const double sub = 0x1.8p-1060;  // a subnormal
    const Edge edges[] = {
        {"sin(+0)", math::sin(0.0), 0.0},
        {"sin(-0)", math::sin(-0.0), -0.0},
        {"sin(subnormal)", math::sin(sub), sub},
        {"sin(inf)", math::sin(kInf), kNaN},
        {"sin(NaN)", math::sin(kNaN), kNaN},
        {"cos(-0)", math::cos(-0.0), 1.0},
        {"cos(-inf)", math::cos(-kInf), kNaN},
        {"sin(pi)", math::sin(kPi), 0x1.1a62633145c07p-53},
        {"cos(pi/2)", math::cos(kPi / 2), 0x1.1a62633145c07p-54},
        // the double closest to a multiple of pi/2 (its remainder is about 2^-61)
        {"sin(6381956970095103 2^797)", math::sin(0x1.6ac5b262ca1ffp+849), static_cast<double>(sinq(0x1.6ac5b262ca1ffp+849))},
        {"cos(largest double)", math::cos(kMax), static_cast<double>(cosq(kMax))},
        {"sin(-largest double)", math::sin(-kMax), static_cast<double>(sinq(-kMax))},
        {"exp(+0)", math::exp(0.0), 1.0},
        {"exp(-0)", math::exp(-0.0), 1.0},
        {"exp(subnormal)", math::exp(sub), 1.0},
        {"exp(1)", math::exp(1.0), std::numbers::e},
        {"exp(inf)", math::exp(kInf), kInf},
        {"exp(-inf)", math::exp(-kInf), 0.0},
        {"exp(NaN)", math::exp(kNaN), kNaN},
        {"exp(ln of the largest double)", math::exp(0x1.62e42fefa39efp+9), static_cast<double>(expq(0x1.62e42fefa39efp+9))},
        {"exp(overflow)", math::exp(0x1.62e42fefa39f0p+9), kInf},
        {"exp(subnormal result)", math::exp(-740.0), static_cast<double>(expq(-740.0))},
        {"exp(least subnormal)", math::exp(-745.1), kMinSubnormal},
        {"exp(underflow)", math::exp(-745.2), 0.0},
        {"log(1)", math::log(1.0), 0.0},
        {"log(+0)", math::log(0.0), -kInf},
        {"log(-0)", math::log(-0.0), -kInf},
        {"log(-1)", math::log(-1.0), kNaN},
        {"log(-inf)", math::log(-kInf), kNaN},
        {"log(inf)", math::log(kInf), kInf},
        {"log(NaN)", math::log(kNaN), kNaN},
        {"log(least subnormal)", math::log(kMinSubnormal), static_cast<double>(logq(kMinSubnormal))},
        {"log(largest)", math::log(kMax), static_cast<double>(logq(kMax))},
        {"log10(1e-6)", math::log10(1e-6), static_cast<double>(log10q(1e-6))},
        {"log2(0)", math::log2(0.0), -kInf},
        {"log10(-2)", math::log10(-2.0), kNaN},
        {"tanh(+0)", math::tanh(0.0), 0.0},
        {"tanh(-0)", math::tanh(-0.0), -0.0},
        {"tanh(subnormal)", math::tanh(-sub), -sub},
        {"tanh(inf)", math::tanh(kInf), 1.0},
        {"tanh(-inf)", math::tanh(-kInf), -1.0},
        {"tanh(NaN)", math::tanh(kNaN), kNaN},
        {"tanh(-22.5)", math::tanh(-22.5), -1.0},
    };
    for (const Edge& e : edges) EXPECT_TRUE(sameDouble(e.got, e.expected)) << e.what;

    // Exact results stay exact.
    for (int k = 0; k <= 22; ++k) {
        const double power = static_cast<double>(powq(10, k));  // 10^22 is the largest exact power
        EXPECT_TRUE(sameDouble(math::log10(power), k)) << "log10(10^" << k << ")";
        EXPECT_TRUE(sameDouble(math::pow(10.0, k), power)) << "10^" << k;
    }
    for (int k = -1074; k <= 1023; ++k) {
        const double power = std::ldexp(1.0, k);
        ASSERT_TRUE(sameDouble(math::log2(power), k)) << "log2(2^" << k << ")";
        ASSERT_TRUE(sameDouble(math::pow(2.0, k), power)) << "2^" << k;
    }
}

// ISO C's special cases of pow, each checked against the C library as well.
TEST(EngineMath, PowerSpecialCases) {
    const double values[] = {-kInf, -3.0, -2.0, -1.5, -1.0, -0.5, -0.0, 0.0, 0x1p-1074, 0.5, 1.0, 1.5,
                             2.0, 3.0, 0x1p60, kInf, kNaN};
    for (const double x : values) {
        for (const double y : values) {
            const double got = math::pow(x, y);
            EXPECT_TRUE(sameDouble(got, std::pow(x, y)) || ulpError(got, powq(x, y)) < 0.51)
                << "pow(" << x << ", " << y << ") = " << got << ", the C library " << std::pow(x, y);
        }
    }
    EXPECT_TRUE(sameDouble(math::pow(kNaN, 0.0), 1.0));
    EXPECT_TRUE(sameDouble(math::pow(1.0, kNaN), 1.0));
    EXPECT_TRUE(sameDouble(math::pow(-1.0, kInf), 1.0));
    EXPECT_TRUE(sameDouble(math::pow(-0.0, -3.0), -kInf));
    EXPECT_TRUE(sameDouble(math::pow(-0.0, 3.0), -0.0));
    EXPECT_TRUE(sameDouble(math::pow(-kInf, 3.0), -kInf));
    EXPECT_TRUE(sameDouble(math::pow(-kInf, -3.0), -0.0));
    EXPECT_TRUE(sameDouble(math::pow(-8.0, 1.0 / 3.0), kNaN));
    EXPECT_TRUE(sameDouble(math::pow(-2.0, 0x1p53 + 2.0), kInf));
    EXPECT_TRUE(sameDouble(math::pow(-1.0, 0x1p52 + 1.0), -1.0));  // the largest odd integers
    EXPECT_TRUE(sameDouble(math::pow(-1.0, 0x1p53 - 1.0), -1.0));
    EXPECT_TRUE(sameDouble(math::pow(-1.0, 0x1p51 + 0.5), kNaN));
    EXPECT_TRUE(sameDouble(math::pow(-2.0, -1075.0), -0.0));
    EXPECT_TRUE(sameDouble(math::pow(-2.0, -1074.0), kMinSubnormal));
    EXPECT_TRUE(sameDouble(math::pow(2.0, 1024.0), kInf));
    EXPECT_TRUE(sameDouble(math::powf(-0.0f, -1.0f), -std::numeric_limits<float>::infinity()));
    EXPECT_TRUE(sameDouble(math::powf(10.0f, 0.0f), 1.0f));
    EXPECT_TRUE(sameDouble(math::powf(10.0f, 39.0f), std::numeric_limits<float>::infinity()));
    EXPECT_TRUE(sameDouble(math::logf(0.0f), -std::numeric_limits<float>::infinity()));
    EXPECT_TRUE(sameDouble(math::expf(-104.0f), 0.0f));
}

// The block form gives log10's bits for every element: positive normal values four at a time,
// groups holding a zero, a subnormal, an infinity, a NaN or a negative value element by element.
TEST(EngineMath, Log10BlockIsLog10) {
    Points points(kMinSubnormal, kMax, true);
    std::vector<double> x;
    for (int i = 0; i <= 40000; ++i) x.push_back(points.at(i, 40000));
    const double specials[] = {0.0, -0.0, kInf, -kInf, kNaN, -1.0, 0x1p-1030, 1.0};
    for (std::size_t i = 0; i < std::size(specials); ++i) x[97 * i + 5] = specials[i];
    for (const std::size_t n : {x.size(), std::size_t{3}, std::size_t{0}}) {
        std::vector<double> out(n, 7.0);
        math::log10Block(x.data(), out.data(), n);
        for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(sameDouble(out[i], math::log10(x[i]))) << std::hexfloat << x[i];
    }
    std::vector<double> inPlace(x.begin(), x.begin() + 11);
    math::log10Block(inPlace.data(), inPlace.data(), inPlace.size());
    for (std::size_t i = 0; i < inPlace.size(); ++i) EXPECT_TRUE(sameDouble(inPlace[i], math::log10(x[i])));
}

TEST(EngineMath, SincosIsSinAndCos) {
    Points points(-1e6, 1e6, false);
    for (int i = 0; i <= 20000; ++i) {
        const double x = points.at(i, 20000);
        double s = 0.0, c = 0.0;
        math::sincos(x, s, c);
        ASSERT_TRUE(sameDouble(s, math::sin(x))) << x;
        ASSERT_TRUE(sameDouble(c, math::cos(x))) << x;
    }
}

}  // namespace
}  // namespace ostrel
