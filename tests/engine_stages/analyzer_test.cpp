/*
 * Checks the FFT and the spectrum analyzer built on it with three kinds of evidence. Direct sums
 * and levels worked out by hand are compared within a tolerance; a plain transform and a plain
 * analysis written here are compared with exact equality; and the classes from
 * reference_analyzer.h are compared bit for bit under several instruction sets. The plain analysis
 * runs on the plain transform, so an edit to textbookFft affects both exact checks. In the fixture
 * tests, ring contents, hop counter and smoothed levels carry over from push to push until clear()
 * or prepare(), so the order and length of pushes decide what is measured.
 */
#include "engine/analyzer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <array>
#include <complex>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "engine/simd.h"
#include "reference_analyzer.h"

namespace ostrel {
namespace {

constexpr double kPi = 3.141592653589793;

// Reference transform in double: X[k] = sum x[n] e^(-2 pi i k n / N).
std::complex<double> directDft(const std::vector<float>& re, const std::vector<float>& im, std::size_t k) {
    const std::size_t n = re.size();
    std::complex<double> sum{};
    for (std::size_t t = 0; t < n; ++t) {
        // The factor repeats every n steps, so k * t is reduced modulo n first and the angle stays
        // within one turn, where the sine and cosine lose no accuracy. With n = 4096 and k = t =
        // 4095 the product 16769025 reduces to 1.
        const double angle = -2.0 * kPi * static_cast<double>((k * t) % n) / static_cast<double>(n);
        sum += std::complex<double>(re[t], im[t]) * std::polar(1.0, angle);
    }
    return sum;
}

TEST(FftPlan, MatchesDirectTransform) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    struct Case {
        std::size_t size;
        std::vector<std::size_t> bins;  // empty: every bin
    };
    // A bin costs a sum over the whole input, so the smaller sizes check every bin and 4096 checks
    // seven, among them both ends and the middle bin 2048.
    for (const Case& c : {Case{2, {}}, Case{8, {}}, Case{64, {}}, Case{4096, {0, 1, 17, 1000, 2048, 3071, 4095}}}) {
        FftPlan plan(c.size);
        ASSERT_EQ(plan.size(), c.size);
        std::vector<float> re(c.size), im(c.size);
        for (std::size_t i = 0; i < c.size; ++i) {
            re[i] = dist(rng);
            im[i] = dist(rng);
        }
        // forward() overwrites its input, and directDft still needs the original values.
        std::vector<float> outRe = re, outIm = im;
        plan.forward(outRe.data(), outIm.data());
        std::vector<std::size_t> bins = c.bins;
        if (bins.empty())
            for (std::size_t k = 0; k < c.size; ++k) bins.push_back(k);
        // Float rounding grows with log2(size); the scale is the transform's typical magnitude.
        const double tolerance = 2e-6 * std::sqrt(static_cast<double>(c.size)) * std::log2(2.0 * static_cast<double>(c.size)) * 4.0;
        // The tolerance comes to about 2.3e-5 for size 2 and 2e-6 * 64 * 13 * 4 = 0.0067 for size
        // 4096.
        for (std::size_t k : bins) {
            const std::complex<double> expected = directDft(re, im, k);
            EXPECT_NEAR(outRe[k], expected.real(), tolerance) << "size " << c.size << " bin " << k;
            EXPECT_NEAR(outIm[k], expected.imag(), tolerance) << "size " << c.size << " bin " << k;
        }
    }
}

// The textbook radix-2 transform: bit reversal, then stages whose twiddle starts at 1 and advances by
// one complex multiplication in float per butterfly.
void textbookFft(std::vector<float>& re, std::vector<float>& im) {
    const std::size_t n = re.size();
    // j follows i with its bits reversed, by adding one at the top bit and carrying downwards. For
    // n = 8, i = 1 to 7 gives j = 4, 2, 6, 1, 5, 3, 7. Swapping only when i < j exchanges each
    // pair once (1 with 4, 3 with 6); without that test the second visit would undo the first. n
    // must be a power of two.
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) {
            std::swap(re[i], re[j]);
            std::swap(im[i], im[j]);
        }
    }
    // Each stage joins neighbouring transforms of len / 2 values into transforms of len values,
    // until the last stage spans the whole array.
    for (std::size_t len = 2; len <= n; len <<= 1) {
        const double angle = -2.0 * kPi / static_cast<double>(len);
        // The step is rounded to float on purpose of the comparison: the rounding errors that
        // build up along the recurrence are part of the numbers expected from FftPlan.
        const float stepRe = static_cast<float>(std::cos(angle)), stepIm = static_cast<float>(std::sin(angle));
        for (std::size_t start = 0; start < n; start += len) {
            float wRe = 1.0f, wIm = 0.0f;
            for (std::size_t j = 0; j < len / 2; ++j) {
                const std::size_t a = start + j, b = a + len / 2;
                const float vRe = re[b] * wRe - im[b] * wIm;
                const float vIm = re[b] * wIm + im[b] * wRe;
                const float uRe = re[a], uIm = im[a];
                re[a] = uRe + vRe;
                im[a] = uIm + vIm;
                re[b] = uRe - vRe;
                im[b] = uIm - vIm;
                // The old wRe is still needed for wIm on the next line, so the new real part waits
                // in next.
                const float next = wRe * stepRe - wIm * stepIm;
                wIm = wRe * stepIm + wIm * stepRe;
                wRe = next;
            }
        }
    }
}

// Exact equality means FftPlan has to reproduce the rounding of the float recurrence as well. More
// accurate twiddles would pass the test against the direct sum and fail here.
TEST(FftPlan, GivesTheTextbookTransformsNumbersExactly) {
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (std::size_t size : {4u, 16u, 32u, 64u, 1024u, 4096u}) {
        std::vector<float> re(size), im(size);
        for (std::size_t i = 0; i < size; ++i) {
            re[i] = dist(rng);
            // At 4096 the imaginary part is zero, which is the kind of input
            // ReferenceAnalyzer::analyse gives the transform.
            im[i] = size == 4096 ? 0.0f : dist(rng);
        }
        std::vector<float> expectedRe = re, expectedIm = im;
        textbookFft(expectedRe, expectedIm);
        FftPlan plan(size);
        plan.forward(re.data(), im.data());
        for (std::size_t k = 0; k < size; ++k) {
            ASSERT_EQ(re[k], expectedRe[k]) << "size " << size << " bin " << k;
            ASSERT_EQ(im[k], expectedIm[k]) << "size " << size << " bin " << k;
        }
    }
}

TEST(FftPlan, RealInputTransformNeedsNoImaginaryInput) {
    std::mt19937 rng(10);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (std::size_t size : {8u, 16u, 64u, 4096u}) {
        FftPlan plan(size);
        std::vector<float> re(size), im(size, 0.0f);
        for (float& v : re) v = dist(rng);
        // The imaginary array starts as NaN. If the real-input form read any of it before writing,
        // NaN would spread into the results, and NaN compares unequal to everything.
        std::vector<float> realRe = re, garbageIm(size, std::nanf(""));
        // The random values are not reordered first. Both calls take them as already bit-reversed,
        // so they still transform the same signal.
        plan.forwardFromBitReversed(re.data(), im.data());
        plan.forwardRealFromBitReversed(realRe.data(), garbageIm.data());
        for (std::size_t k = 0; k < size; ++k) {
            ASSERT_EQ(realRe[k], re[k]) << "size " << size << " bin " << k;
            ASSERT_EQ(garbageIm[k], im[k]) << "size " << size << " bin " << k;
        }
    }
}

TEST(FftPlan, SizeIsRoundedToAPowerOfTwoWithinRange) {
    // Sizes below the range become 2, sizes between powers go down to the lower one (100 gives
    // 64), and sizes above the range stop at kFftMaxSize.
    EXPECT_EQ(FftPlan(0).size(), 2u);
    EXPECT_EQ(FftPlan(100).size(), 64u);
    EXPECT_EQ(FftPlan(1 << 20).size(), kFftMaxSize);
}

// Googletest builds a new fixture for each test, so every test starts with a fresh analyzer and
// phase_ at 0.
class AnalyzerTest : public ::testing::Test {
protected:
    void SetUp() override { analyzer->prepare(48000.0); }

    // Pushes count values of a sine (amplitude 1) into the dry ring and silence into the other,
    // in chunks of 256 as the engine does; returns the number of analyses that ran.
    int pushSine(double frequency, std::size_t count) {
        // phase_ runs on between calls, so consecutive calls at one frequency join without a jump.
        // The frequency is relative to 48000 Hz whatever rate the analyzer has: for 1 kHz at an 8
        // kHz rate a caller passes 6000, as both advance an eighth of a cycle per value.
        int analyses = 0;
        std::vector<float> dry(256), wet(256, 0.0f);
        for (std::size_t done = 0; done < count;) {
            // A chunk of 256 can cross at most one hop point, so counting the pushes that return
            // true counts the analyses.
            const std::size_t n = std::min<std::size_t>(256, count - done);
            for (std::size_t i = 0; i < n; ++i)
                dry[i] = static_cast<float>(std::sin(2.0 * kPi * frequency * static_cast<double>(phase_++) / 48000.0));
            analyses += analyzer->push(dry.data(), wet.data(), n) ? 1 : 0;
            done += n;
        }
        return analyses;
    }

    // Goes in as a single push to both rings and leaves phase_ alone.
    void pushSilence(std::size_t count) {
        std::vector<float> zeros(count, 0.0f);
        analyzer->push(zeros.data(), zeros.data(), count);
    }

    std::unique_ptr<SpectrumAnalyzer> analyzer = std::make_unique<SpectrumAnalyzer>();
    // Index of the next sine sample over all pushSine calls.
    std::uint64_t phase_ = 0;
};

TEST_F(AnalyzerTest, BandCentresRunLogarithmicallyFrom20HzTo20kHz) {
    EXPECT_NEAR(analyzer->bandCentres()[0], 20.0f, 1e-4);
    // 20 * 1000^(36/63) is about 1035.9 Hz.
    EXPECT_NEAR(analyzer->bandCentres()[36], 1036.0f, 0.5f);
    EXPECT_NEAR(analyzer->bandCentres()[63], 20000.0f, 0.05f);
}

TEST_F(AnalyzerTest, FullScaleSineReadsAboutMinus4DbPlusTiltInItsBand) {
    // Band 36 is centred at 1036 Hz (tilt +0.08 dB), band 50 at 4808 Hz; both sum whole bins.
    for (std::size_t band : {std::size_t{36}, std::size_t{50}}) {
        // Drops the previous tone's smoothed levels, which would otherwise still be fading while
        // this one is measured.
        analyzer->clear();
        const double centre = analyzer->bandCentres()[band];
        // A full-scale sine has power 1 in its bin and 1/4 in each neighbour; that sum of 1.5
        // times 2/3 is 1, or 0 dB, which leaves the fixed -4 dB and the tilt of 1.5 dB per octave
        // from 1 kHz. For band 50 at 4808 Hz this gives -4 + 3.4 = -0.6 dB.
        const double expectedDb = -4.0 + 1.5 * std::log2(centre / 1000.0);
        // Four hops fill the ring with the tone. The 36 analyses after that each halve the
        // remaining distance, so the level has settled.
        pushSine(centre, 40 * kAnalysisHop);
        EXPECT_NEAR(analyzer->inputBands()[band], expectedDb, 0.1) << "band " << band;
        // Far from the tone the window's leakage lies deep below it; the silent ring reads the floor.
        EXPECT_LT(analyzer->inputBands()[band - 20], expectedDb - 50.0) << "band " << band;
        for (float level : analyzer->outputBands()) EXPECT_EQ(level, kSpectrumFloorDb);
    }
    EXPECT_NEAR(analyzer->bandCentres()[36], 1036.0f, 0.5f);
}

TEST_F(AnalyzerTest, LowBandsInterpolateBetweenTwoBins) {
    // Band 4 (31 Hz) lies 2.65 bins up. A sine exactly on bin 2 gives power 1 there and 1/4 in bin 3
    // (the Hann window's neighbour), so the band reads 10 log10((1 - t) + t / 4) + tilt - 4.
    const std::size_t band = 4;
    const double binHz = 48000.0 / static_cast<double>(kAnalysisSize);
    const double centre = analyzer->bandCentres()[band];
    const double v = centre / binHz;
    // The expected value below holds only while the band centre lies between bins 2 and 3.
    ASSERT_EQ(std::floor(v), 2.0);
    const double t = v - 2.0;
    // With t about 0.646 the interpolated power is 0.515, or -2.9 dB. The tilt at 31 Hz is -7.5
    // dB, so the band should read about -14.4 dB.
    const double expectedDb = 10.0 * std::log10((1.0 - t) + t / 4.0) - 4.0 + 1.5 * std::log2(centre / 1000.0);
    pushSine(2.0 * binHz, 40 * kAnalysisHop);
    EXPECT_NEAR(analyzer->inputBands()[band], expectedDb, 0.05);
}

TEST_F(AnalyzerTest, SilenceReadsFloorInEveryBand) {
    // Zero power is clamped to the floor, and the smoothing starts from the floor as well, so it
    // has no distance to cover and exact equality can be asked for.
    pushSilence(3 * kAnalysisSize);
    EXPECT_TRUE(analyzer->valid());
    for (std::size_t j = 0; j < kSpectrumBands; ++j) {
        EXPECT_EQ(analyzer->inputBands()[j], kSpectrumFloorDb) << j;
        EXPECT_EQ(analyzer->outputBands()[j], kSpectrumFloorDb) << j;
    }
}

TEST_F(AnalyzerTest, AnalysesRunEvery1024ValuesAcrossPushBoundaries) {
    // Buffers of 480 values: analyses fall during the 3rd, 5th, 7th and 9th push.
    std::vector<float> values(480, 0.25f);
    std::vector<int> analysedCalls;
    // The running totals are 1440 after push 3, 2400 after 5, 3360 after 7 and 4320 after 9, the
    // first to pass 1024, 2048, 3072 and 4096. The even pushes from 4 on cross no multiple of
    // 1024.
    for (int call = 1; call <= 9; ++call) {
        if (analyzer->push(values.data(), values.data(), values.size())) analysedCalls.push_back(call);
        EXPECT_EQ(analyzer->valid(), call >= 3) << call;
    }
    EXPECT_EQ(analysedCalls, (std::vector<int>{3, 5, 7, 9}));

    // One push spanning several hop points reports true once and runs each analysis.
    analyzer->clear();
    std::vector<float> big(3000, 0.0f);
    // 3000 values contain two hop points, at 1024 and 2048, and the single bool does not tell how
    // many there were.
    EXPECT_TRUE(analyzer->push(big.data(), big.data(), big.size()));
    EXPECT_TRUE(analyzer->valid());
}

TEST_F(AnalyzerTest, ClearAndBadPushesLeaveNoAnalysis) {
    // One value short of a hop. The refused pushes after it must not advance the counter, and the
    // single value that completes the hop further down shows that they did not.
    std::vector<float> values(1023, 0.5f);
    EXPECT_FALSE(analyzer->push(values.data(), values.data(), values.size()));
    EXPECT_FALSE(analyzer->push(nullptr, values.data(), 10));
    EXPECT_FALSE(analyzer->push(values.data(), nullptr, 10));
    EXPECT_FALSE(analyzer->push(values.data(), values.data(), 0));
    EXPECT_FALSE(analyzer->valid());
    EXPECT_TRUE(analyzer->push(values.data(), values.data(), 1));  // the 1024th value

    analyzer->clear();
    EXPECT_FALSE(analyzer->valid());
    for (std::size_t j = 0; j < kSpectrumBands; ++j) EXPECT_EQ(analyzer->inputBands()[j], kSpectrumFloorDb);
    // The hop counter restarted: 1023 more values do not analyse.
    EXPECT_FALSE(analyzer->push(values.data(), values.data(), values.size()));
}

TEST_F(AnalyzerTest, LevelsRiseByHalfAndFallByQuarterOfTheDistancePerAnalysis) {
    const std::size_t band = 36;
    const double centre = analyzer->bandCentres()[band];
    // After four analyses the ring holds only the sine, so every later analysis measures the same level.
    pushSine(centre, 4 * kAnalysisHop);
    pushSine(centre, kAnalysisHop);
    // b5 and b6 are the levels after the fifth and sixth analysis, both taken with a full ring, so
    // the target is the same for both.
    const double b5 = analyzer->inputBands()[band];
    pushSine(centre, kAnalysisHop);
    const double b6 = analyzer->inputBands()[band];
    pushSine(centre, 40 * kAnalysisHop);
    const double settled = analyzer->inputBands()[band];
    // Keeps the divisor of the ratio below well away from zero.
    ASSERT_GT(settled - b5, 1.0);
    // A rise covers half of the distance to the target, so half of it is left after one more
    // analysis.
    EXPECT_NEAR((settled - b6) / (settled - b5), 0.5, 2e-3);

    // Four hops of silence push the last of the sine out of the ring, so the analyses timed below
    // aim at the floor itself.
    pushSilence(4 * kAnalysisHop);
    pushSilence(kAnalysisHop);
    const double f5 = analyzer->inputBands()[band];
    pushSilence(kAnalysisHop);
    const double f6 = analyzer->inputBands()[band];
    ASSERT_GT(f5 - kSpectrumFloorDb, 1.0);
    // A fall covers 0.24 of the distance per analysis, so 0.76 of it is left.
    EXPECT_NEAR((f6 - kSpectrumFloorDb) / (f5 - kSpectrumFloorDb), 0.76, 1e-3);
}

// A plain, unoptimised analysis of the pushed history: the latest 4096 values oldest first, Hann window,
// textbook transform, band powers, levels with tilt, smoothing.
class ReferenceAnalyzer {
public:
    explicit ReferenceAnalyzer(double sampleRate) : fs_(sampleRate) { bands_.fill(-96.0f); }

    // Analyses fall on multiples of 1024 values, counted from construction, so a reference only
    // lines up with an analyzer that was prepared or cleared at the same moment.
    void push(float value) {
        history_.push_back(value);
        if (history_.size() % 1024 == 0) analyse();
    }
    const std::array<float, 64>& bands() const { return bands_; }

private:
    void analyse() {
        std::vector<float> re(4096, 0.0f), im(4096, 0.0f);
        const std::size_t have = history_.size();
        for (std::size_t i = 0; i < 4096; ++i) {
            // Positions for which no value has arrived yet read as zero. With 1024 values so far,
            // i below 3072 gives zero and i = 3072 takes history_[0].
            const float value = have >= 4096 - i ? history_[have - 4096 + i] : 0.0f;
            // The factor is 2 pi / 4095, so the window is zero at both ends, i = 0 and i = 4095.
            re[i] = value * static_cast<float>((1.0 - std::cos(static_cast<double>(i) * 0.0015343553863686413)) / 2.0);
        }
        textbookFft(re, im);
        // A full-scale sine centred on a bin reaches a magnitude of 4096 / 4 = 1024 through this
        // window. Dividing by 1024 * 1024 makes its power 1.
        auto power = [&](std::size_t k) {
            const double r = re[k], i = im[k];
            return (r * r + i * i) * (1.0 / 1048576.0);
        };
        // Bands narrower than 1.25 bins, 14.6 Hz at 48 kHz, are interpolated below instead of
        // summed.
        const double binsPerHz = 4096.0 / fs_, minWidth = 1.25 * fs_ / 4096.0;
        for (std::size_t j = 0; j < 64; ++j) {
            // The exponent is j / 63, so band 0 lies at 20 Hz and band 63 at 20 kHz. The centre is
            // rounded to float before anything is derived from it, and the exact comparison
            // depends on that rounding.
            const float c = static_cast<float>(20.0 * std::pow(1000.0, static_cast<double>(j) * 0.015873015873015872));
            // The edges lie one semitone below and above the centre, a factor of 2^(1/12) each
            // way.
            const double lo = c * 0.9438743967462762, hi = c * 1.059463;
            double u = 0.0;
            bool done = false;
            if (hi - lo > minWidth) {
                // Bin 0 is kept out and the last bin is 2047. At 48 kHz band 36 runs from 977.8 to
                // 1097.5 Hz, or 83.4 to 93.7 bins, so bins 83 to 94 are summed.
                const double k0 = std::max(std::floor(lo * binsPerHz), 1.0), k1 = std::min(std::ceil(hi * binsPerHz), 2047.0);
                if (k1 > k0) {
                    double sum = 0.0;
                    for (std::size_t k = static_cast<std::size_t>(k0); k <= static_cast<std::size_t>(k1); ++k) sum += power(k);
                    u = (2.0 / 3.0) * sum;
                    done = true;
                }
            }
            if (!done) {
                const double v = c * binsPerHz;
                if (v >= 1.0) {
                    // A band beyond the last bins also ends up here, because k1 is then not above
                    // k0. k stops at 2046 and t at 1, so such a band reads bin 2047.
                    const double k = std::min(std::floor(v), 2046.0);
                    const double t = std::clamp(v - k, 0.0, 1.0);
                    u = power(static_cast<std::size_t>(k)) * (1.0 - t) + power(static_cast<std::size_t>(k) + 1) * t;
                } else {
                    // Only reached when the centre lies below bin 1, which for 20 Hz takes a rate
                    // above 81920 Hz. At 96 kHz v is 0.853, so the band gets 0.62 of the power in
                    // bin 1.
                    u = power(1) * std::pow(std::max(v, 0.0), 3.0);
                }
            }
            const float tilt = static_cast<float>(1.5 * std::log2(std::max(static_cast<double>(c), 20.0) * 0.001));
            // The lower bound keeps log10 away from zero: silence gives -120 dB, which the clamp
            // then raises to -96.
            float level = static_cast<float>(10.0 * std::log10(std::max(u, 1e-12))) + tilt - 4.0f;
            level = std::clamp(level, -96.0f, 6.0f);
            // Moves half of the way up or 0.24 of the way down. From -96 towards a level of -4 the
            // first analysis gives -50.
            bands_[j] += (level - bands_[j]) * (level > bands_[j] ? 0.5f : 0.24f);
        }
    }

    double fs_;
    // Keeps everything that was pushed and is never trimmed, so a window can be cut out by plain
    // indexing.
    std::vector<float> history_;
    std::array<float, 64> bands_{};
};

TEST_F(AnalyzerTest, BandsMatchAPlainAnalysis) {
    // A tone sweep with noise, pushed in uneven chunks, at two rates; every analysis is compared.
    for (double rate : {48000.0, 44100.0}) {
        // The references below are new for each rate, so prepare() has to wipe the ring, the hop
        // counter and the levels of the previous one.
        analyzer->prepare(rate);
        ReferenceAnalyzer dry(rate), wet(rate);
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
        std::vector<float> a, b;
        std::size_t chunk = 1, pushed = 0, analyses = 0;
        while (pushed < 12 * 1024) {
            a.clear();
            b.clear();
            for (std::size_t i = 0; i < chunk; ++i, ++pushed) {
                const double t = static_cast<double>(pushed) / rate;
                a.push_back(static_cast<float>(0.7 * std::sin(2.0 * kPi * (200.0 + 3000.0 * t) * t)) + noise(rng));
                b.push_back(0.5f * a.back() + noise(rng));
                // The references run ahead of the analyzer by at most one chunk. Chunks stay at
                // 300 values or fewer, so a push crosses at most one hop point and both sides hold
                // the same analysis when they are compared.
                dry.push(a.back());
                wet.push(b.back());
            }
            if (analyzer->push(a.data(), b.data(), chunk)) {
                ++analyses;
                for (std::size_t j = 0; j < kSpectrumBands; ++j) {
                    ASSERT_EQ(analyzer->inputBands()[j], dry.bands()[j]) << rate << " analysis " << analyses << " band " << j;
                    ASSERT_EQ(analyzer->outputBands()[j], wet.bands()[j]) << rate << " analysis " << analyses << " band " << j;
                }
            }
            // Gives chunk sizes 1, 8, 57, 100, 101, 108 and so on, so hop points fall at varying
            // places within a push.
            chunk = chunk * 7 % 300 + 1;
        }
        // Without this the test would also pass if push() never reported an analysis.
        EXPECT_GE(analyses, 8u);
    }
}

TEST_F(AnalyzerTest, NonFiniteValuesNeverLeaveTheRange) {
    std::vector<float> bad(kAnalysisSize, std::nanf(""));
    bad[5] = INFINITY;
    std::vector<float> fine(kAnalysisSize, 0.1f);
    // One push fills the whole ring and runs four analyses. Each level is smoothed from the one
    // before, so a NaN that got into a band once would stay there.
    EXPECT_TRUE(analyzer->push(bad.data(), fine.data(), bad.size()));
    for (std::size_t j = 0; j < kSpectrumBands; ++j) {
        EXPECT_TRUE(std::isfinite(analyzer->inputBands()[j])) << j;
        EXPECT_GE(analyzer->inputBands()[j], kSpectrumFloorDb);
        EXPECT_LE(analyzer->inputBands()[j], 6.0f);
    }
}

TEST_F(AnalyzerTest, SampleRateBelowMinimumIsRaised) {
    analyzer->prepare(4000.0);
    EXPECT_EQ(analyzer->sampleRate(), 8000.0);
    // NaN fails every ordered comparison, so it needs a case of its own beside the low rate.
    analyzer->prepare(std::nan(""));
    EXPECT_EQ(analyzer->sampleRate(), 8000.0);
    // At 8 kHz the top bands lie above Nyquist: they read the last bins and stay finite.
    pushSine(1000.0 * 48000.0 / 8000.0, 8 * kAnalysisHop);  // 1 kHz at the 8 kHz rate
    for (float level : analyzer->inputBands()) EXPECT_TRUE(std::isfinite(level));
}

// ---- the analyzer against its kept earlier version, bit for bit ----

using simd::Isa;

template <class T>
bool sameBits(const T& a, const T& b) {
    // Stricter than ==: 0.0f and -0.0f differ, and a NaN matches only the same NaN bits. T must
    // have no padding, whose bytes would be compared too.
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// The same bits in every value, where any NaN matches any NaN: which payload a NaN carries depends on
// the order the compiler gives the operands of an addition, which the arithmetic does not fix.
bool sameValues(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!(std::isnan(a[i]) && std::isnan(b[i])) && std::memcmp(&a[i], &b[i], sizeof(float)) != 0) return false;
    return true;
}

enum class Signal { Programme, Silence, FullScale, Extremes };

// Dry and processed streams of `count` values. Extremes mixes NaN, +-inf and the largest finite
// floats (whose transform overflows) into programme, with clean stretches longer than the ring
// between them so that later analyses see finite input again.
void signalPair(Signal signal, std::size_t count, std::vector<float>& dry, std::vector<float>& wet) {
    // The fixed seed makes every call with the same arguments return the same streams.
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    dry.assign(count, 0.0f);
    wet.assign(count, 0.0f);
    if (signal == Signal::Silence) return;
    for (std::size_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(i);
        const float tone = static_cast<float>(0.5 * std::sin(0.031 * t) + 0.2 * std::sin(0.9 * t + 0.001 * t * t * 1e-3));
        dry[i] = tone + 0.1f * noise(rng);
        wet[i] = 0.6f * dry[i] + 0.05f * noise(rng);
        // Dry becomes the sign of the programme, while wet is a square wave of seven values up and
        // seven down, so every value has magnitude 1.
        if (signal == Signal::FullScale) {
            dry[i] = dry[i] >= 0.0f ? 1.0f : -1.0f;
            wet[i] = (i / 7) % 2 == 0 ? 1.0f : -1.0f;
        }
    }
    if (signal == Signal::Extremes) {
        const float inf = std::numeric_limits<float>::infinity();
        const float nan = std::numeric_limits<float>::quiet_NaN();
        const float huge = std::numeric_limits<float>::max();
        // The furthest write is at + 5010, so count must leave that much room after the last
        // start. With the 45150 values used below, the last start is 36700 and the last write
        // 41710.
        for (std::size_t at = 700; at < count; at += 9000) {
            dry[at] = nan;
            wet[at + 3] = inf;
            dry[at + 2500] = -inf;
            wet[at + 2500] = nan;
            dry[at + 5000] = huge;
            dry[at + 5001] = -huge;
            wet[at + 5010] = huge;
        }
    }
}

TEST(AnalyzerAgainstReference, EveryBandOfEveryAnalysisBitForBit) {
    // Push sizes 1 ... 300 each once per round (in a scrambled order), about 44 analyses per round;
    // the same pair of analyzers is prepared again for each rate and signal.
    std::vector<std::size_t> sizes;
    // 37 shares no factor with 300, so the 300 steps visit each size from 1 to 300 exactly once.
    // The sizes add up to 45150 values, which hold 44 hop points.
    for (std::size_t step = 0; step < 300; ++step) sizes.push_back(step * 37 % 300 + 1);
    std::size_t total = 0;
    for (std::size_t n : sizes) total += n;

    for (const Isa isa : {Isa::Baseline, Isa::Avx2, Isa::Avx512}) {
        // Chosen before either analyzer is built and kept in scope for every rate and signal.
        const simd::ScopedIsa path(isa);
        auto current = std::make_unique<SpectrumAnalyzer>();
        auto reference = std::make_unique<ReferenceSpectrumAnalyzer>();
        for (const double rate : {8000.0, 44100.0, 48000.0, 96000.0, 192000.0}) {
            for (const Signal signal : {Signal::Programme, Signal::Silence, Signal::FullScale, Signal::Extremes}) {
                const std::string what = "isa " + std::to_string(static_cast<int>(isa)) + " rate " + std::to_string(rate) +
                                         " signal " + std::to_string(static_cast<int>(signal));
                current->prepare(rate);
                reference->prepare(rate);
                // Compared first, because the band edges, the tilt and so every level follow from
                // the centres.
                ASSERT_TRUE(sameBits(current->bandCentres(), reference->bandCentres())) << what;
                std::vector<float> dry, wet;
                signalPair(signal, total, dry, wet);
                std::size_t offset = 0, analyses = 0;
                for (std::size_t step = 0; step < sizes.size(); ++step) {
                    const std::size_t n = sizes[step];
                    const bool analysed = current->push(dry.data() + offset, wet.data() + offset, n);
                    // Both sides must report an analysis on the same push, so a hop counter that
                    // is off by one value shows at once and not only in the levels.
                    ASSERT_EQ(analysed, reference->push(dry.data() + offset, wet.data() + offset, n)) << what << " step " << step;
                    ASSERT_EQ(current->valid(), reference->valid()) << what;
                    ASSERT_TRUE(sameBits(current->inputBands(), reference->inputBands())) << what << " step " << step;
                    ASSERT_TRUE(sameBits(current->outputBands(), reference->outputBands())) << what << " step " << step;
                    analyses += analysed ? 1 : 0;
                    offset += n;
                    // Done midway, so that the remaining 149 steps would reveal a ring or hop
                    // counter that one of these pushes had moved.
                    if (step == 150) {
                        // Pushes that change nothing, on both.
                        EXPECT_FALSE(current->push(nullptr, wet.data(), 5));
                        EXPECT_FALSE(current->push(dry.data(), nullptr, 5));
                        EXPECT_FALSE(current->push(dry.data(), wet.data(), 0));
                        EXPECT_FALSE(reference->push(nullptr, wet.data(), 5));
                    }
                }
                EXPECT_GE(analyses, 40u) << what;
            }
        }
    }
}

TEST(FftPlanAgainstReference, EveryTransformOfEverySizeBitForBit) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (const Isa isa : {Isa::Baseline, Isa::Avx2}) {
        const simd::ScopedIsa path(isa);
        // Doubling from 2 reaches every size a plan can have, including the small ones with only
        // one or two stages.
        for (std::size_t size = 2; size <= kFftMaxSize; size *= 2) {
            const auto plan = std::make_unique<FftPlan>(size);
            const auto reference = std::make_unique<ReferenceFftPlan>(size);
            for (const bool extremes : {false, true}) {
                std::vector<float> re(size), im(size);
                for (std::size_t i = 0; i < size; ++i) {
                    re[i] = dist(rng);
                    im[i] = dist(rng);
                }
                if (extremes) {
                    // Infinity and the largest float make the butterflies overflow and produce NaN
                    // of their own. The explicit NaN waits for size 8: at sizes 2 and 4, size / 4
                    // + 1 is the slot that already holds the infinity.
                    re[size / 2] = std::numeric_limits<float>::infinity();
                    im[size - 1] = std::numeric_limits<float>::max();
                    if (size >= 8) re[size / 4 + 1] = std::numeric_limits<float>::quiet_NaN();
                }
                // The forms are the full transform, the one on values already in bit-reversed
                // order, and the real-input one. Each works in place, so every form starts from
                // fresh copies.
                for (int form = 0; form < 3; ++form) {
                    std::vector<float> aRe = re, aIm = im, bRe = re, bIm = im;
                    if (form == 0) {
                        plan->forward(aRe.data(), aIm.data());
                        reference->forward(bRe.data(), bIm.data());
                    } else if (form == 1) {
                        plan->forwardFromBitReversed(aRe.data(), aIm.data());
                        reference->forwardFromBitReversed(bRe.data(), bIm.data());
                    } else {
                        plan->forwardRealFromBitReversed(aRe.data(), aIm.data());
                        reference->forwardRealFromBitReversed(bRe.data(), bIm.data());
                    }
                    EXPECT_TRUE(sameValues(aRe, bRe) && sameValues(aIm, bIm))
                        << "isa " << static_cast<int>(isa) << " size " << size << " form " << form << " extremes " << extremes;
                }
            }
        }
    }
}

}  // namespace
}  // namespace ostrel
