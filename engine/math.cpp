// The engine's elementary functions (engine/math.h). Compiled with -fno-builtin and without
// contraction, so that the compiler substitutes neither its own versions of these functions nor
// fused multiply-adds, and every platform rounds the same operations the same way.
//
// Where a result needs more than double precision on the way, it is carried as an unevaluated sum
// hi + lo of two doubles ("double-double") with the exact sum and product of T. J. Dekker, "A
// floating-point technique for extending the available precision", Numerische Mathematik 18 (1971),
// and D. E. Knuth, The Art of Computer Programming vol. 2, 4.2.2.
//
// The tables and the split constants come from engine/math_constants.py (multiple-precision
// arithmetic, each entry the nearest double); the polynomials are Taylor polynomials with the
// coefficients 1/n! and 1/n, the nearest doubles to those numbers, of a degree where the first term
// left out is far below the result's last place on the reduced interval.
#include "engine/math.h"

#include <bit>
#include <cstdint>

#include "engine/simd.h"

namespace ostrel::math {

namespace {

using std::uint64_t;
__extension__ using Uint128 = unsigned __int128;

using simd::kRoundMagic;

constexpr uint64_t kSignBit = 0x8000000000000000ull;
constexpr uint64_t kMantissa = 0x000fffffffffffffull;
constexpr double kInfinity = std::bit_cast<double>(0x7ff0000000000000ull);
constexpr double kNaN = std::bit_cast<double>(0x7ff8000000000000ull);

inline uint64_t bitsOf(double x) { return std::bit_cast<uint64_t>(x); }
inline double fromBits(uint64_t b) { return std::bit_cast<double>(b); }
inline double magnitude(double x) { return fromBits(bitsOf(x) & ~kSignBit); }
inline bool isNaN(double x) { return x != x; }
// x with the sign of s.
inline double withSign(double x, double s) { return fromBits((bitsOf(x) & ~kSignBit) | (bitsOf(s) & kSignBit)); }
// The nearest integer to x (ties to even), for |x| < 2^51; x is a double or a vector of them.
template <class T>
[[gnu::always_inline]] inline T nearestInteger(T x) {
    return (x + kRoundMagic) - kRoundMagic;
}
// 2^e for -1022 <= e <= 1023.
inline double powerOfTwo(int e) { return fromBits(static_cast<uint64_t>(e + 1023) << 52); }

// ---- double-double arithmetic ----
// On doubles, or on four doubles in a vector (the same operations lane by lane, so the same bits).

using simd::F64x4;
using simd::U64x4;

template <class T>
struct DdOf {
    T hi, lo;
};
using Dd = DdOf<double>;

// Knuth's TwoSum: s + e == a + b exactly, s the rounded sum.
template <class T>
[[gnu::always_inline]] inline DdOf<T> twoSum(T a, T b) {
    const T s = a + b;
    const T bv = s - a;
    const T av = s - bv;
    return {s, (a - av) + (b - bv)};
}

// Dekker's FastTwoSum, for |a| >= |b| (or a == 0).
template <class T>
[[gnu::always_inline]] inline DdOf<T> fastTwoSum(T a, T b) {
    const T s = a + b;
    return {s, b - (s - a)};
}

// Veltkamp's split of a into two halves of 26 bits (|a| < 2^995).
template <class T>
[[gnu::always_inline]] inline DdOf<T> split(T a) {
    const T t = 134217729.0 * a;  // 2^27 + 1
    const T hi = t - (t - a);
    return {hi, a - hi};
}

// Dekker's exact product: p + e == a * b exactly (barring underflow), without a fused multiply-add.
template <class T>
[[gnu::always_inline]] inline DdOf<T> twoProduct(T a, T b) {
    const T p = a * b;
    const DdOf<T> as = split(a), bs = split(b);
    return {p, ((as.hi * bs.hi - p) + as.hi * bs.lo + as.lo * bs.hi) + as.lo * bs.lo};
}

// (a.hi + a.lo) * (b.hi + b.lo) as a double-double, to about 2^-102 relative.
inline Dd multiply(const Dd& a, const Dd& b) {
    const Dd p = twoProduct(a.hi, b.hi);
    return fastTwoSum(p.hi, p.lo + (a.hi * b.lo + a.lo * b.hi));
}
[[gnu::always_inline]] inline DdOf<F64x4> multiply(const DdOf<F64x4>& a, const Dd& b) {
    const DdOf<F64x4> p = twoProduct(a.hi, F64x4{} + b.hi);
    return fastTwoSum(p.hi, p.lo + (a.hi * b.lo + a.lo * b.hi));
}

// ---- exponential ----
//
// P. T. P. Tang, "Table-driven implementation of the exponential function in IEEE floating-point
// arithmetic", ACM Transactions on Mathematical Software 15 (1989): x = (32 m + j) ln2/32 + r with
// |r| <= ln2/64 (Cody and Waite's reduction with ln2/32 in two parts), then
// exp(x) = 2^m 2^(j/32) exp(r), 2^(j/32) from a table of 32 entries in two parts and exp(r) - 1 from
// its Taylor polynomial of degree 7. The whole evaluation is carried in double-double, so that the
// result before its last rounding is within about 2^-64 relative and the power function and tanh
// can build on it.

// 2^(j/32), j = 0 ... 31, as the nearest double and the nearest double to the rest.
constexpr Dd kExp2Table[32] = {
    {0x1.0000000000000p+0, 0x0.0p+0},
    {0x1.059b0d3158574p+0, 0x1.d73e2a475b465p-55},
    {0x1.0b5586cf9890fp+0, 0x1.8a62e4adc610bp-54},
    {0x1.11301d0125b51p+0, -0x1.6c51039449b3ap-54},
    {0x1.172b83c7d517bp+0, -0x1.19041b9d78a76p-55},
    {0x1.1d4873168b9aap+0, 0x1.e016e00a2643cp-54},
    {0x1.2387a6e756238p+0, 0x1.9b07eb6c70573p-54},
    {0x1.29e9df51fdee1p+0, 0x1.612e8afad1255p-55},
    {0x1.306fe0a31b715p+0, 0x1.6f46ad23182e4p-55},
    {0x1.371a7373aa9cbp+0, -0x1.63aeabf42eae2p-54},
    {0x1.3dea64c123422p+0, 0x1.ada0911f09ebcp-55},
    {0x1.44e086061892dp+0, 0x1.89b7a04ef80d0p-59},
    {0x1.4bfdad5362a27p+0, 0x1.d4397afec42e2p-56},
    {0x1.5342b569d4f82p+0, -0x1.07abe1db13cadp-55},
    {0x1.5ab07dd485429p+0, 0x1.6324c054647adp-54},
    {0x1.6247eb03a5585p+0, -0x1.383c17e40b497p-54},
    {0x1.6a09e667f3bcdp+0, -0x1.bdd3413b26456p-54},
    {0x1.71f75e8ec5f74p+0, -0x1.16e4786887a99p-55},
    {0x1.7a11473eb0187p+0, -0x1.41577ee04992fp-55},
    {0x1.82589994cce13p+0, -0x1.d4c1dd41532d8p-54},
    {0x1.8ace5422aa0dbp+0, 0x1.6e9f156864b27p-54},
    {0x1.93737b0cdc5e5p+0, -0x1.75fc781b57ebcp-57},
    {0x1.9c49182a3f090p+0, 0x1.c7c46b071f2bep-56},
    {0x1.a5503b23e255dp+0, -0x1.d2f6edb8d41e1p-54},
    {0x1.ae89f995ad3adp+0, 0x1.7a1cd345dcc81p-54},
    {0x1.b7f76f2fb5e47p+0, -0x1.5584f7e54ac3bp-56},
    {0x1.c199bdd85529cp+0, 0x1.11065895048ddp-55},
    {0x1.cb720dcef9069p+0, 0x1.503cbd1e949dbp-56},
    {0x1.d5818dcfba487p+0, 0x1.2ed02d75b3707p-55},
    {0x1.dfc97337b9b5fp+0, -0x1.1a5cd4f184b5cp-54},
    {0x1.ea4afa2a490dap+0, -0x1.e9c23179c2893p-54},
    {0x1.f50765b6e4540p+0, 0x1.9d3e12dd8a18bp-54},
};

constexpr double kThirtyTwoOverLn2 = 0x1.71547652b82fep+5;
// ln2/32 with 36 significant bits, so that k * kLn2Over32Hi is exact for |k| < 2^17, and the rest.
constexpr double kLn2Over32Hi = 0x1.62e42fefa0000p-6;
constexpr double kLn2Over32Lo = 0x1.cf79abc9e3b3ap-45;

// exp(x) for x = xh + xl (|xh| <= 746, |xl| <= 2^-40 |xh|) as 2^m (y.hi + y.lo), 0.98 < y < 1.99.
struct ScaledDd {
    Dd y;
    int m;
};

ScaledDd expCore(double xh, double xl) {
    const double kd = nearestInteger(xh * kThirtyTwoOverLn2);
    const int k = static_cast<int>(kd);
    // xh - k ln2/32: the first difference is exact (the two are within a factor two of each other
    // whenever k != 0), the second is formed with its rounding error.
    const double a = xh - kd * kLn2Over32Hi;
    const double b = kd * kLn2Over32Lo;
    const Dd d = twoSum(a, -b);
    const Dd r = fastTwoSum(d.hi, d.lo + xl);
    // exp(r) - 1 = r + q; q = r^2/2! + ... + r^7/7! and the cross term of r.lo.
    const double rh = r.hi;
    const double q =
        rh * rh *
            (1.0 / 2.0 +
             rh * (1.0 / 6.0 +
                   rh * (1.0 / 24.0 + rh * (1.0 / 120.0 + rh * (1.0 / 720.0 + rh * (1.0 / 5040.0)))))) +
        rh * r.lo;
    // 2^(j/32) (1 + r + q) = T + T.hi r.hi + (T.hi (r.lo + q) + T.lo (r.hi + r.lo + q)).
    const Dd& t = kExp2Table[k & 31];
    const Dd p = twoProduct(t.hi, rh);
    const Dd s = fastTwoSum(t.hi, p.hi);
    const double lo = s.lo + (p.lo + (t.hi * (r.lo + q) + (t.lo + t.lo * (rh + q))));
    return {fastTwoSum(s.hi, lo), k >> 5};
}

// 2^m (y.hi + y.lo) rounded once, also where the result is subnormal, 0 or infinite.
double scaleResult(const Dd& y, int m) {
    if (m > 1023) return ((y.hi + y.lo) * 0x1p1023) * powerOfTwo(m - 1023);
    if (m > -1022 || (m == -1022 && y.hi >= 1.0)) return (y.hi + y.lo) * powerOfTwo(m);
    if (m < -1100) return 0.0;
    // Subnormal: v = y 2^(m + 1022) < 1; 1 + v rounds at 2^-52, which is 2^-1074 of the result, so
    // (1 + v - 1) 2^-1022 is the correctly placed rounding of the result and the last step is exact.
    const double scale = powerOfTwo(m + 1022);
    const Dd v = twoSum(1.0, y.hi * scale);
    const double w = v.hi + (v.lo + y.lo * scale);
    return (w - 1.0) * 0x1p-1022;
}

// exp(x) - 1 for -45 <= x < 0 as a double-double, to about 2^-64 relative.
Dd expMinusOne(double x) {
    const ScaledDd e = expCore(x, 0.0);
    const double a = e.y.hi * powerOfTwo(e.m);  // m >= -65: exact
    const Dd s = twoSum(a, -1.0);
    return fastTwoSum(s.hi, s.lo + e.y.lo * powerOfTwo(e.m));
}

// ---- logarithm ----
//
// P. T. P. Tang, "Table-driven implementation of the logarithm function in IEEE floating-point
// arithmetic", ACM Transactions on Mathematical Software 16 (1990): x = 2^k m with
// sqrt(1/2) <= m < sqrt(2), m = F + f with F = 1 + j/128 the nearest such point (f is exact and
// |f| <= 1/256), log(x) = k ln2 + log(F) + log(1 + f/F), log(F) from a table in two parts and
// log(1 + t) from its Taylor polynomial of degree 10 (|t| < 2^-7.5). The quotient t and the
// leading terms are carried in double-double, so the sum is within about 2^-68 relative before its
// last rounding (the power function multiplies it by y).

// log(1 + j/128), j = -37 ... 53, as the nearest double and the nearest double to the rest.
constexpr int kLogTableFirst = -37;
constexpr Dd kLogTable[91] = {
    {-0x1.5d5bddf595f30p-2, 0x1.6541148cbb8a2p-56},  // -37
    {-0x1.522ae0738a3d8p-2, 0x1.8f7e9b38a6979p-57},  // -36
    {-0x1.4718dc271c41bp-2, -0x1.8fb4c14c56eefp-60},  // -35
    {-0x1.3c25277333184p-2, 0x1.2ad27e50a8ec6p-56},  // -34
    {-0x1.314f1e1d35ce4p-2, 0x1.3d69909e5c3dcp-56},  // -33
    {-0x1.269621134db92p-2, -0x1.e0efadd9db02bp-56},  // -32
    {-0x1.1bf99635a6b95p-2, 0x1.12aeb84249223p-57},  // -31
    {-0x1.1178e8227e47cp-2, 0x1.0e63a5f01c691p-57},  // -30
    {-0x1.07138604d5862p-2, -0x1.cdb16ed4e9138p-56},  // -29
    {-0x1.f991c6cb3b379p-3, -0x1.f665066f980a2p-57},  // -28
    {-0x1.e530effe71012p-3, -0x1.2276041f43042p-59},  // -27
    {-0x1.d1037f2655e7bp-3, -0x1.60629242471a2p-57},  // -26
    {-0x1.bd087383bd8adp-3, -0x1.dd355f6a516d7p-60},  // -25
    {-0x1.a93ed3c8ad9e3p-3, -0x1.bcafa9de97203p-57},  // -24
    {-0x1.95a5adcf7017fp-3, -0x1.142c507fb7a3dp-58},  // -23
    {-0x1.823c16551a3c2p-3, 0x1.1232ce70be781p-57},  // -22
    {-0x1.6f0128b756abcp-3, 0x1.8de59c21e166cp-57},  // -21
    {-0x1.5bf406b543db2p-3, 0x1.1f5b44c0df7e7p-61},  // -20
    {-0x1.4913d8333b561p-3, 0x1.0d5604930f135p-58},  // -19
    {-0x1.365fcb0159016p-3, -0x1.7d411a5b944adp-58},  // -18
    {-0x1.23d712a49c202p-3, 0x1.6e38161051d69p-57},  // -17
    {-0x1.1178e8227e47cp-3, 0x1.0e63a5f01c691p-58},  // -16
    {-0x1.fe89139dbd566p-4, 0x1.ac9f4215f9393p-58},  // -15
    {-0x1.da727638446a2p-4, -0x1.401fa71733019p-58},  // -14
    {-0x1.b6ac88dad5b1cp-4, 0x1.0057eed1ca59fp-59},  // -13
    {-0x1.9335e5d594989p-4, 0x1.478a85704ccb7p-58},  // -12
    {-0x1.700d30aeac0e1p-4, 0x1.72566212cdd05p-61},  // -11
    {-0x1.4d3115d207eacp-4, -0x1.769f42c7842ccp-58},  // -10
    {-0x1.2aa04a44717a5p-4, 0x1.d15d38d2fa3f7p-58},  // -9
    {-0x1.08598b59e3a07p-4, 0x1.dd7009902bf32p-58},  // -8
    {-0x1.ccb73cdddb2ccp-5, 0x1.e48fb0500efd4p-59},  // -7
    {-0x1.894aa149fb343p-5, -0x1.a8be97660a23dp-60},  // -6
    {-0x1.466aed42de3eap-5, 0x1.cdd6f7f4a137ep-59},  // -5
    {-0x1.0415d89e74444p-5, -0x1.c05cf1d753622p-59},  // -4
    {-0x1.8492528c8cabfp-6, 0x1.d192d0619fa67p-60},  // -3
    {-0x1.0205658935847p-6, -0x1.27c8e8416e71fp-60},  // -2
    {-0x1.010157588de71p-7, -0x1.46662d417ced0p-62},  // -1
    {0x0.0p+0, 0x0.0p+0},  // 0
    {0x1.fe02a6b106789p-8, -0x1.e44b7e3711ebfp-67},  // 1
    {0x1.fc0a8b0fc03e4p-7, -0x1.83092c59642a1p-62},  // 2
    {0x1.7b91b07d5b11bp-6, -0x1.5b602ace3a510p-60},  // 3
    {0x1.f829b0e783300p-6, 0x1.33e3f04f1ef23p-60},  // 4
    {0x1.39e87b9febd60p-5, -0x1.5bfa937f551bbp-59},  // 5
    {0x1.77458f632dcfcp-5, 0x1.18d3ca87b9296p-59},  // 6
    {0x1.b42dd711971bfp-5, -0x1.eb9759c130499p-60},  // 7
    {0x1.f0a30c01162a6p-5, 0x1.85f325c5bbacdp-59},  // 8
    {0x1.16536eea37ae1p-4, -0x1.79da3e8c22cdap-60},  // 9
    {0x1.341d7961bd1d1p-4, -0x1.b599f227becbbp-58},  // 10
    {0x1.51b073f06183fp-4, 0x1.a49e39a1a8be4p-58},  // 11
    {0x1.6f0d28ae56b4cp-4, -0x1.906d99184b992p-58},  // 12
    {0x1.8c345d6319b21p-4, -0x1.4a697ab3424a9p-61},  // 13
    {0x1.a926d3a4ad563p-4, 0x1.942f48aa70ea9p-58},  // 14
    {0x1.c5e548f5bc743p-4, 0x1.5d617ef8161b1p-60},  // 15
    {0x1.e27076e2af2e6p-4, -0x1.61578001e0162p-60},  // 16
    {0x1.fec9131dbeabbp-4, -0x1.5746b9981b36cp-58},  // 17
    {0x1.0d77e7cd08e59p-3, 0x1.9a5dc5e9030acp-57},  // 18
    {0x1.1b72ad52f67a0p-3, 0x1.483023472cd74p-58},  // 19
    {0x1.29552f81ff523p-3, 0x1.301771c407dbfp-57},  // 20
    {0x1.371fc201e8f74p-3, 0x1.de6cb62af18a0p-58},  // 21
    {0x1.44d2b6ccb7d1ep-3, 0x1.9f4f6543e1f88p-57},  // 22
    {0x1.526e5e3a1b438p-3, -0x1.746ff8a470d3ap-57},  // 23
    {0x1.5ff3070a793d4p-3, -0x1.bc60efafc6f6ep-58},  // 24
    {0x1.6d60fe719d21dp-3, -0x1.caae268ecd179p-57},  // 25
    {0x1.7ab890210d909p-3, 0x1.be36b2d6a0608p-59},  // 26
    {0x1.87fa06520c911p-3, -0x1.bf7fdbfa08d9ap-57},  // 27
    {0x1.9525a9cf456b4p-3, 0x1.d904c1d4e2e26p-57},  // 28
    {0x1.a23bc1fe2b563p-3, 0x1.93711b07a998cp-59},  // 29
    {0x1.af3c94e80bff3p-3, -0x1.398cff3641985p-58},  // 30
    {0x1.bc286742d8cd6p-3, 0x1.4fce744870f55p-58},  // 31
    {0x1.c8ff7c79a9a22p-3, -0x1.4f689f8434012p-57},  // 32
    {0x1.d5c216b4fbb91p-3, 0x1.6e443597e4d40p-57},  // 33
    {0x1.e27076e2af2e6p-3, -0x1.61578001e0162p-59},  // 34
    {0x1.ef0adcbdc5936p-3, 0x1.48637950dc20dp-57},  // 35
    {0x1.fb9186d5e3e2bp-3, -0x1.caaae64f21acbp-57},  // 36
    {0x1.0402594b4d041p-2, -0x1.28ec217a5022dp-57},  // 37
    {0x1.0a324e27390e3p-2, 0x1.7dcfde8061c03p-56},  // 38
    {0x1.1058bf9ae4ad5p-2, 0x1.89fa0ab4cb31dp-58},  // 39
    {0x1.1675cababa60ep-2, 0x1.ce63eab883717p-61},  // 40
    {0x1.1c898c16999fbp-2, -0x1.0e5c62aff1c44p-60},  // 41
    {0x1.22941fbcf7966p-2, -0x1.76f5eb09628afp-56},  // 42
    {0x1.2895a13de86a3p-2, 0x1.7ad24c13f040ep-56},  // 43
    {0x1.2e8e2bae11d31p-2, -0x1.8f4cdb95ebdf9p-56},  // 44
    {0x1.347dd9a987d55p-2, -0x1.4dd4c580919f8p-57},  // 45
    {0x1.3a64c556945eap-2, -0x1.c68651945f97cp-57},  // 46
    {0x1.404308686a7e4p-2, -0x1.0bcfb6082ce6dp-56},  // 47
    {0x1.4618bc21c5ec2p-2, 0x1.f42decdeccf1dp-56},  // 48
    {0x1.4be5f957778a1p-2, -0x1.259b35b04813dp-57},  // 49
    {0x1.51aad872df82dp-2, 0x1.3927ac19f55e3p-59},  // 50
    {0x1.5767717455a6cp-2, 0x1.526adb283660cp-56},  // 51
    {0x1.5d1bdbf5809cap-2, 0x1.4236383dc7fe1p-56},  // 52
    {0x1.62c82f2b9c795p-2, 0x1.7b7af915300e5p-57},  // 53
};

// 1/(1 + j/128), j = -37 ... 53, the nearest doubles.
constexpr double kInverseTable[91] = {
    0x1.6816816816817p+0, 0x1.642c8590b2164p+0, 0x1.6058160581606p+0, 0x1.5c9882b931057p+0,
    0x1.58ed2308158edp+0, 0x1.5555555555555p+0, 0x1.51d07eae2f815p+0, 0x1.4e5e0a72f0539p+0,
    0x1.4afd6a052bf5bp+0, 0x1.47ae147ae147bp+0, 0x1.446f86562d9fbp+0, 0x1.4141414141414p+0,
    0x1.3e22cbce4a902p+0, 0x1.3b13b13b13b14p+0, 0x1.3813813813814p+0, 0x1.3521cfb2b78c1p+0,
    0x1.323e34a2b10bfp+0, 0x1.2f684bda12f68p+0, 0x1.2c9fb4d812ca0p+0, 0x1.29e4129e4129ep+0,
    0x1.27350b8812735p+0, 0x1.2492492492492p+0, 0x1.21fb78121fb78p+0, 0x1.1f7047dc11f70p+0,
    0x1.1cf06ada2811dp+0, 0x1.1a7b9611a7b96p+0, 0x1.1811811811812p+0, 0x1.15b1e5f75270dp+0,
    0x1.135c81135c811p+0, 0x1.1111111111111p+0, 0x1.0ecf56be69c90p+0, 0x1.0c9714fbcda3bp+0,
    0x1.0a6810a6810a7p+0, 0x1.0842108421084p+0, 0x1.0624dd2f1a9fcp+0, 0x1.0410410410410p+0,
    0x1.0204081020408p+0, 0x1.0000000000000p+0, 0x1.fc07f01fc07f0p-1, 0x1.f81f81f81f820p-1,
    0x1.f44659e4a4271p-1, 0x1.f07c1f07c1f08p-1, 0x1.ecc07b301ecc0p-1, 0x1.e9131abf0b767p-1,
    0x1.e573ac901e574p-1, 0x1.e1e1e1e1e1e1ep-1, 0x1.de5d6e3f8868ap-1, 0x1.dae6076b981dbp-1,
    0x1.d77b654b82c34p-1, 0x1.d41d41d41d41dp-1, 0x1.d0cb58f6ec074p-1, 0x1.cd85689039b0bp-1,
    0x1.ca4b3055ee191p-1, 0x1.c71c71c71c71cp-1, 0x1.c3f8f01c3f8f0p-1, 0x1.c0e070381c0e0p-1,
    0x1.bdd2b899406f7p-1, 0x1.bacf914c1bad0p-1, 0x1.b7d6c3dda338bp-1, 0x1.b4e81b4e81b4fp-1,
    0x1.b2036406c80d9p-1, 0x1.af286bca1af28p-1, 0x1.ac5701ac5701bp-1, 0x1.a98ef606a63bep-1,
    0x1.a6d01a6d01a6dp-1, 0x1.a41a41a41a41ap-1, 0x1.a16d3f97a4b02p-1, 0x1.9ec8e951033d9p-1,
    0x1.9c2d14ee4a102p-1, 0x1.999999999999ap-1, 0x1.970e4f80cb872p-1, 0x1.948b0fcd6e9e0p-1,
    0x1.920fb49d0e229p-1, 0x1.8f9c18f9c18fap-1, 0x1.8d3018d3018d3p-1, 0x1.8acb90f6bf3aap-1,
    0x1.886e5f0abb04ap-1, 0x1.8618618618618p-1, 0x1.83c977ab2beddp-1, 0x1.8181818181818p-1,
    0x1.7f405fd017f40p-1, 0x1.7d05f417d05f4p-1, 0x1.7ad2208e0ecc3p-1, 0x1.78a4c8178a4c8p-1,
    0x1.767dce434a9b1p-1, 0x1.745d1745d1746p-1, 0x1.724287f46debcp-1, 0x1.702e05c0b8170p-1,
    0x1.6e1f76b4337c7p-1, 0x1.6c16c16c16c17p-1, 0x1.6a13cd1537290p-1,
};

// ln2 with 42 significant bits (k * kLn2Hi is exact for the exponents k of doubles) and the rest.
constexpr double kLn2Hi = 0x1.62e42fefa3800p-1;
constexpr double kLn2Lo = 0x1.ef35793c76730p-45;
constexpr double kSqrt2 = 0x1.6a09e667f3bcdp+0;

// The table entries for the points F = 1 + jd/128, one lane at a time for vectors.
inline void logTableEntry(double jd, double& inverseF, Dd& logF) {
    const int j = static_cast<int>(jd) - kLogTableFirst;
    inverseF = kInverseTable[j];
    logF = kLogTable[j];
}
[[gnu::always_inline]] inline void logTableEntry(const F64x4& jd, F64x4& inverseF, DdOf<F64x4>& logF) {
    for (int i = 0; i < 4; ++i) {
        const int j = static_cast<int>(jd[i]) - kLogTableFirst;
        inverseF[i] = kInverseTable[j];
        logF.hi[i] = kLogTable[j].hi;
        logF.lo[i] = kLogTable[j].lo;
    }
}

// log(2^k m) for 1 <= m < 2 as a double-double; T is double or four doubles.
template <class T>
[[gnu::always_inline]] inline DdOf<T> logOfParts(T m, T kd) {
    const auto high = m > kSqrt2;
    m = high ? m * 0.5 : m;
    kd = high ? kd + 1.0 : kd;
    const T jd = nearestInteger((m - 1.0) * 128.0);  // m - 1 and the product are exact
    const T bigF = 1.0 + jd * (1.0 / 128.0);
    const T f = m - bigF;  // exact: both lie in one binade, or F = 1 and m is within 1/256 of it
    T inverseF{};
    DdOf<T> logF{};
    logTableEntry(jd, inverseF, logF);
    // t = f / F to double-double: th from the rounded reciprocal, then the rest of the division. F has
    // 8 significant bits, so with th split in halves th F is exactly p + e (Dekker's product).
    const T th = f * inverseF;
    const DdOf<T> halves = split(th);
    const T p = th * bigF;
    const T e = (halves.hi * bigF - p) + halves.lo * bigF;
    const T tl = ((f - p) - e) * inverseF;
    // log(1 + t) = t - t^2/2 + t^3 (1/3 - t/4 + ... - t^7/10) + tl (1 - t), t^2 exactly from the
    // same halves and the polynomial in pairs (Estrin's scheme) for a short dependency chain.
    const DdOf<T> square = {th * th, ((halves.hi * halves.hi - th * th) + 2.0 * (halves.hi * halves.lo)) +
                                         halves.lo * halves.lo};
    const T t2 = square.hi, t4 = t2 * t2;
    const T poly = ((1.0 / 3.0 + th * (-1.0 / 4.0)) + t2 * (1.0 / 5.0 + th * (-1.0 / 6.0))) +
                   t4 * ((1.0 / 7.0 + th * (-1.0 / 8.0)) + t2 * (1.0 / 9.0 + th * (-1.0 / 10.0)));
    const T tail = (th * t2) * poly;
    const DdOf<T> lead = fastTwoSum(th, -0.5 * square.hi);
    const DdOf<T> logOnePlusT = fastTwoSum(lead.hi, lead.lo + (tail - 0.5 * square.lo + tl * (1.0 - th)));
    // k ln2 + log(F) + log(1 + t), largest parts first.
    const DdOf<T> big = twoSum(kd * kLn2Hi, logF.hi);
    const DdOf<T> sum = twoSum(big.hi, logOnePlusT.hi);
    return fastTwoSum(sum.hi, sum.lo + (big.lo + (logOnePlusT.lo + (logF.lo + kd * kLn2Lo))));
}

// log(x) as a double-double for positive finite x (normal or subnormal).
Dd logCore(double x) {
    uint64_t b = bitsOf(x);
    int k = 0;
    if (b < 0x0010000000000000ull) {  // subnormal: scale into the normal range first
        b = bitsOf(x * 0x1p54);
        k = -54;
    }
    k += static_cast<int>(b >> 52) - 1023;
    return logOfParts(fromBits((b & kMantissa) | 0x3ff0000000000000ull), static_cast<double>(k));
}

// logCore of four positive normal finite values.
[[gnu::always_inline]] inline DdOf<F64x4> logCore(const F64x4& x) {
    const U64x4 b = __builtin_bit_cast(U64x4, x);
    const F64x4 m = __builtin_bit_cast(F64x4, (b & kMantissa) | 0x3ff0000000000000ull);
    // The biased exponent as a double, exactly: 2^52 + e less 2^52.
    const F64x4 biased = __builtin_bit_cast(F64x4, (b >> 52) | 0x4330000000000000ull) - 0x1p52;
    return logOfParts(m, biased - 1023.0);
}

// The result of the logarithms for x that is not positive and finite (NaN for x < 0).
inline double logSpecial(double x) {
    if (isNaN(x)) return x + x;
    if (x == 0.0) return -kInfinity;
    if (x < 0.0) return kNaN;
    return x;  // +inf
}

inline bool positiveFinite(double x) { return x > 0.0 && x < kInfinity; }

// 1/ln2 and 1/ln10 in two parts.
constexpr Dd kInverseLn2 = {0x1.71547652b82fep+0, 0x1.777d0ffda0d24p-56};
constexpr Dd kInverseLn10 = {0x1.bcb7b1526e50ep-2, 0x1.95355baaafad3p-57};

// ---- sine and cosine ----
//
// Argument reduction to r = x - n pi/2 with |r| <= pi/4 (and a little), carried as a double-double:
// - |x| < 2^20: W. J. Cody and W. Waite, Software Manual for the Elementary Functions (1980), with
//   pi/2 in four parts, the first three of at most 33 significant bits so that n times each is exact;
// - larger |x|: M. H. Payne and R. N. Hanek, "Radian reduction for trigonometric functions", SIGNUM
//   Newsletter 18 (1983): x (2/pi) modulo 4 in exact integer arithmetic from a window of 192 bits of
//   2/pi chosen by the exponent of x, which leaves at least 130 correct bits of the fraction (the
//   closest a double comes to a multiple of pi/2 is about 2^-61 away).
// Then the Taylor polynomials of sin (degree 17) and cos (degree 18) on r, with the leading terms in
// double-double and the low part of r added last (the arrangement of Sun Microsystems' freely
// distributable fdlibm, k_sin.c and k_cos.c).

constexpr double kPiOver4 = 0x1.921fb54442d18p-1;
constexpr double kTwoOverPi = 0x1.45f306dc9c883p-1;
constexpr double kPiOver2Part1 = 0x1.921fb54400000p+0;
constexpr double kPiOver2Part2 = 0x1.0b4611a600000p-34;
constexpr double kPiOver2Part3 = 0x1.3198a2e000000p-69;
constexpr double kPiOver2Part4 = 0x1.b839a252049c1p-104;
constexpr Dd kPiOver2 = {0x1.921fb54442d18p+0, 0x1.1a62633145c07p-54};

// The bits of 2/pi after the binary point, 64 to a word, most significant first.
constexpr uint64_t kTwoOverPiBits[20] = {
    0xa2f9836e4e441529ull, 0xfc2757d1f534ddc0ull, 0xdb6295993c439041ull,
    0xfe5163abdebbc561ull, 0xb7246e3a424dd2e0ull, 0x06492eea09d1921cull,
    0xfe1deb1cb129a73eull, 0xe88235f52ebb4484ull, 0xe99c7026b45f7e41ull,
    0x3991d639835339f4ull, 0x9c845f8bbdf9283bull, 0x1ff897ffde05980full,
    0xef2f118b5a0a6d1full, 0x6d367ecf27cb09b7ull, 0x4f463f669e5fea2dull,
    0x7527bac7ebe5f17bull, 0x3d0739f78a5292eaull, 0x6bfb5fb11f8d5d08ull,
    0x56033046fc7b6babull, 0xf0cfbc209af4361dull,
};

// x - n pi/2 for 2^20 <= |x| < infinity; returns n modulo 4.
int reduceLarge(double x, Dd& r) {
    const uint64_t b = bitsOf(x);
    const int e = static_cast<int>((b >> 52) & 0x7ff) - 1023;  // 20 ... 1023
    const uint64_t mantissa = (b & kMantissa) | (1ull << 52);   // |x| = mantissa 2^(e - 52)
    // Bit i of 2/pi (i = 1 right after the point) adds mantissa 2^(e - 52 - i), a multiple of 4 for
    // i <= e - 54, which drops out modulo 4. The window starts at bit first = max(1, e - 53).
    const int first = e - 53 > 1 ? e - 53 : 1;
    const int offset = first - 1;
    const int word = offset / 64, shift = offset % 64;
    uint64_t w[3];
    for (int i = 0; i < 3; ++i) {
        const uint64_t high = kTwoOverPiBits[word + i];
        const uint64_t low = kTwoOverPiBits[word + i + 1];
        w[i] = shift == 0 ? high : (high << shift) | (low >> (64 - shift));
    }
    // product = mantissa * window, 245 bits in four limbs (limb 0 least significant).
    const Uint128 p2 = static_cast<Uint128>(mantissa) * w[0];
    const Uint128 p1 = static_cast<Uint128>(mantissa) * w[1];
    const Uint128 p0 = static_cast<Uint128>(mantissa) * w[2];
    uint64_t limb[4];
    limb[0] = static_cast<uint64_t>(p0);
    Uint128 carry = (p0 >> 64) + static_cast<uint64_t>(p1);
    limb[1] = static_cast<uint64_t>(carry);
    carry = (carry >> 64) + (p1 >> 64) + static_cast<uint64_t>(p2);
    limb[2] = static_cast<uint64_t>(carry);
    limb[3] = static_cast<uint64_t>((carry >> 64) + (p2 >> 64));
    // x (2/pi) = product 2^-point (mod 4); move the binary point to bit 192.
    const int point = 52 - e + first + 191;  // 190 ... 224
    if (point < 192) {
        const int s = 192 - point;
        for (int i = 3; i > 0; --i) limb[i] = (limb[i] << s) | (limb[i - 1] >> (64 - s));
        limb[0] <<= s;
    } else if (point > 192) {
        const int s = point - 192;
        for (int i = 0; i < 3; ++i) limb[i] = (limb[i] >> s) | (limb[i + 1] << (64 - s));
        limb[3] >>= s;
    }
    int n = static_cast<int>(limb[3] & 3);
    // The fraction in limbs 2, 1, 0; from one half on, the nearer multiple is the next one and the
    // remainder is negative: 1 - fraction, negated.
    bool negative = false;
    if (limb[2] >> 63) {
        ++n;
        negative = true;
        limb[0] = ~limb[0] + 1;
        limb[1] = ~limb[1] + (limb[0] == 0 ? 1 : 0);
        limb[2] = ~limb[2] + (limb[0] == 0 && limb[1] == 0 ? 1 : 0);
    }
    // Normalise so that limb 2 has its top bit set (the fraction is at least 2^-70 for every double).
    int zeros = 0;
    while (limb[2] == 0 && zeros < 128) {
        limb[2] = limb[1];
        limb[1] = limb[0];
        limb[0] = 0;
        zeros += 64;
    }
    if (limb[2] == 0) {  // not reached for any double; kept for safety
        r = {withSign(0.0, x), 0.0};
        return 0;
    }
    const int lead = __builtin_clzll(limb[2]);
    if (lead > 0) {
        limb[2] = (limb[2] << lead) | (limb[1] >> (64 - lead));
        limb[1] = (limb[1] << lead) | (limb[0] >> (64 - lead));
    }
    zeros += lead;
    // fraction = (limb2 2^64 + limb1) 2^(-128 - zeros): the top 53 bits exactly, the next 64 rounded.
    const double hi = static_cast<double>(limb[2] >> 11) * powerOfTwo(11 + 64 - 128 - zeros);
    const double lo = static_cast<double>(((limb[2] & 0x7ff) << 53) | (limb[1] >> 11)) * powerOfTwo(11 - 128 - zeros);
    Dd fraction = fastTwoSum(hi, lo);
    Dd reduced = multiply(fraction, kPiOver2);
    if (negative) reduced = {-reduced.hi, -reduced.lo};
    if (x < 0.0) {
        reduced = {-reduced.hi, -reduced.lo};
        n = -n;
    }
    r = reduced;
    return n & 3;
}

// x - n pi/2 as a double-double with |r| <= pi/4 (a little more for |x| near 2^20); returns n
// modulo 4. x is finite.
int reduce(double x, Dd& r) {
    const double ax = magnitude(x);
    if (ax <= kPiOver4) {
        r = {x, 0.0};
        return 0;
    }
    if (ax >= 0x1p20) return reduceLarge(x, r);
    const double nd = nearestInteger(x * kTwoOverPi);
    // n times each of the first three parts is exact; the first difference is exact as well.
    const double a = x - nd * kPiOver2Part1;
    const Dd s = twoSum(a, -(nd * kPiOver2Part2));
    const Dd t = twoSum(s.hi, -(nd * kPiOver2Part3));
    r = fastTwoSum(t.hi, t.lo + (s.lo - nd * kPiOver2Part4));
    return static_cast<int>(nd) & 3;
}

// sin(x + y) for |x| <= pi/4 + 2^-30, |y| <= 2^-52 |x|: x - x^3/6 in double-double, then
// x^5 (1/5! - x^2/7! + ...) + y (1 - x^2/2).
constexpr Dd kMinusOneSixth = {-0x1.5555555555555p-3, -0x1.5555555555555p-57};

double sinKernel(double x, double y) {
    if (y == 0.0 && magnitude(x) < 0x1p-26) return x;  // x^3/6 is below a quarter of x's last place
    const Dd z = twoProduct(x, x);
    const Dd xz = twoProduct(x, z.hi);
    const Dd cube = fastTwoSum(xz.hi, xz.lo + x * z.lo);
    const Dd third = multiply(cube, kMinusOneSixth);
    const double zh = z.hi;
    const double p =
        1.0 / 120.0 +
        zh * (-1.0 / 5040.0 +
              zh * (1.0 / 362880.0 +
                    zh * (-1.0 / 39916800.0 +
                          zh * (1.0 / 6227020800.0 +
                                zh * (-1.0 / 1307674368000.0 + zh * (1.0 / 355687428096000.0))))));
    const Dd lead = fastTwoSum(x, third.hi);
    return lead.hi + (lead.lo + (third.lo + ((cube.hi * zh) * p + (y - 0.5 * zh * y))));
}

// cos(x + y) for |x| <= pi/4 + 2^-30, |y| <= 2^-52 |x|.
double cosKernel(double x, double y) {
    const Dd z = twoProduct(x, x);
    const double zh = z.hi;
    const double p =
        zh * zh *
        (1.0 / 24.0 +
         zh * (-1.0 / 720.0 +
               zh * (1.0 / 40320.0 +
                     zh * (-1.0 / 3628800.0 +
                           zh * (1.0 / 479001600.0 +
                                 zh * (-1.0 / 87178291200.0 +
                                       zh * (1.0 / 20922789888000.0 + zh * (-1.0 / 6402373705728000.0))))))));
    // 1 - x^2/2 with its rounding error recovered, then x^4 p - x y.
    const double half = 0.5 * zh;
    const double w = 1.0 - half;
    return w + ((((1.0 - w) - half) - 0.5 * z.lo) + (p - x * y));
}

// ---- hyperbolic tangent ----
// tanh|x| = -t / (t + 2) with t = exp(-2|x|) - 1 from the double-double exponential (the form of
// fdlibm's s_tanh.c), the quotient formed in double-double; tanh x = x below 2^-27 and +-1 beyond 22.

}  // namespace

double exp(double x) {
    if (isNaN(x)) return x + x;
    if (x > 709.8) return kInfinity;
    if (x < -745.2) return 0.0;
    const ScaledDd e = expCore(x, 0.0);
    return scaleResult(e.y, e.m);
}

double log(double x) {
    if (!positiveFinite(x)) return logSpecial(x);
    return logCore(x).hi;
}

double log2(double x) {
    if (!positiveFinite(x)) return logSpecial(x);
    return multiply(logCore(x), kInverseLn2).hi;
}

double log10(double x) {
    if (!positiveFinite(x)) return logSpecial(x);
    return multiply(logCore(x), kInverseLn10).hi;
}

void log10Block(const double* x, double* out, std::size_t n) {
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        F64x4 v;
        __builtin_memcpy(&v, x + i, sizeof v);  // one vector move (the file is compiled without builtins)
        if (simd::allLanes(v >= simd::kMinNormalDouble && v <= simd::kMaxDouble)) {
            const F64x4 result = multiply(logCore(v), kInverseLn10).hi;
            __builtin_memcpy(out + i, &result, sizeof result);
        } else {
            for (std::size_t j = i; j < i + 4; ++j) out[j] = log10(x[j]);
        }
    }
    for (; i < n; ++i) out[i] = log10(x[i]);
}

namespace {

// 0 when y is not an integer, 1 for an odd integer, 2 for an even one (y finite).
int integerKind(double y) {
    const uint64_t b = bitsOf(y);
    const int e = static_cast<int>((b >> 52) & 0x7ff) - 1023;
    if (e >= 53) return 2;
    if (e < 0) return y == 0.0 ? 2 : 0;
    const uint64_t mantissa = (b & kMantissa) | (1ull << 52);
    const int fractionBits = 52 - e;
    if (fractionBits > 0 && (mantissa & ((1ull << fractionBits) - 1)) != 0) return 0;
    return ((mantissa >> fractionBits) & 1) != 0 ? 1 : 2;
}

}  // namespace

// pow(x, y) = exp(y log|x|): the logarithm in double-double, its exact product with y, and the
// double-double exponential, so that the argument of the exponential is within about 2^-60 even
// where it approaches the overflow threshold. The special cases follow ISO C's Annex F.
double pow(double x, double y) {
    if (y == 0.0 || x == 1.0) return 1.0;
    if (isNaN(x) || isNaN(y)) return x + y;
    const double ax = magnitude(x), ay = magnitude(y);
    const bool negative = bitsOf(x) >> 63 != 0;
    if (ay == kInfinity) {
        if (ax == 1.0) return 1.0;
        return (ax < 1.0) == (y < 0.0) ? kInfinity : 0.0;
    }
    const int kind = integerKind(y);
    const bool oddPower = negative && kind == 1;
    if (ax == 0.0 || ax == kInfinity) {
        // 0^y and inf^y: 0 or inf by the signs, with the sign of x for odd integers y.
        const bool large = (ax == 0.0) == (y < 0.0);
        const double result = large ? kInfinity : 0.0;
        return oddPower ? -result : result;
    }
    if (negative && kind == 0) return kNaN;
    const Dd l = logCore(ax);
    const double estimate = y * l.hi;
    double result;
    if (estimate > 710.0) {
        result = kInfinity;
    } else if (estimate < -746.0) {
        result = 0.0;
    } else {
        // |y| < 2^64 here (|log x| >= 2^-53 for x != 1), so the split of y cannot overflow.
        const Dd p = twoProduct(y, l.hi);
        const Dd arg = fastTwoSum(p.hi, p.lo + y * l.lo);
        const ScaledDd e = expCore(arg.hi, arg.lo);
        result = scaleResult(e.y, e.m);
    }
    return oddPower ? -result : result;
}

double sin(double x) {
    if (magnitude(x) == kInfinity || isNaN(x)) return x - x;  // NaN
    Dd r;
    const int n = reduce(x, r);
    switch (n) {
        case 0: return sinKernel(r.hi, r.lo);
        case 1: return cosKernel(r.hi, r.lo);
        case 2: return -sinKernel(r.hi, r.lo);
        default: return -cosKernel(r.hi, r.lo);
    }
}

double cos(double x) {
    if (magnitude(x) == kInfinity || isNaN(x)) return x - x;
    Dd r;
    const int n = reduce(x, r);
    switch (n) {
        case 0: return cosKernel(r.hi, r.lo);
        case 1: return -sinKernel(r.hi, r.lo);
        case 2: return -cosKernel(r.hi, r.lo);
        default: return sinKernel(r.hi, r.lo);
    }
}

void sincos(double x, double& sine, double& cosine) {
    if (magnitude(x) == kInfinity || isNaN(x)) {
        sine = cosine = x - x;
        return;
    }
    Dd r;
    const int n = reduce(x, r);
    const double s = sinKernel(r.hi, r.lo), c = cosKernel(r.hi, r.lo);
    switch (n) {
        case 0: sine = s; cosine = c; break;
        case 1: sine = c; cosine = -s; break;
        case 2: sine = -s; cosine = -c; break;
        default: sine = -c; cosine = s; break;
    }
}

double tanh(double x) {
    if (isNaN(x)) return x + x;
    const double ax = magnitude(x);
    if (ax > 22.0) return withSign(1.0, x);
    if (ax < 0x1p-27) return x;
    const Dd t = expMinusOne(-2.0 * ax);  // -1 < t < 0
    const Dd denominator = fastTwoSum(2.0 + t.hi, (2.0 - (2.0 + t.hi) + t.hi) + t.lo);
    // -t / denominator: a first quotient, then the rest of the division.
    const double q = -t.hi / denominator.hi;
    const Dd back = twoProduct(q, denominator.hi);
    const double rest = (((-t.hi - back.hi) - back.lo) - t.lo - q * denominator.lo) / denominator.hi;
    return withSign(q + rest, x);
}

float powf(float x, float y) { return static_cast<float>(pow(static_cast<double>(x), static_cast<double>(y))); }
float expf(float x) { return static_cast<float>(exp(static_cast<double>(x))); }
float logf(float x) { return static_cast<float>(log(static_cast<double>(x))); }

}  // namespace ostrel::math
