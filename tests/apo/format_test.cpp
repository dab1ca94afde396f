// Format negotiation and the proposed media type, through the loaded library.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/apo/apo_host.h"

namespace ostrel::apo_test {
namespace {

// NaN compares false with everything, so a range check that only asks "too low or too high" would
// let it through; the tables below feed it in on purpose.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

class FormatTest : public ::testing::Test {
protected:
    // Members are built in this order and destroyed in reverse: the temporary folders and
    // environment variables exist before the object is created and outlive it.
    TestMachine machine;
    Apo apo = createApo();
};

TEST_F(FormatTest, AcceptedFloatFormatsAreReturnedThemselves) {
    struct Accepted {
        std::uint32_t channels;
        float rate;
        std::uint32_t mask;
    };
    // The last two rows sit on the limits, 1 channel at 8000 Hz and 4096 channels at 384000 Hz;
    // one step beyond them is refused or replaced in the tests below. A mask of 0 is accepted too,
    // even for 3 channels.
    const Accepted cases[] = {{2, 48000, 0x3}, {3, 48000, 0}, {1, 8000, 0}, {4096, 384000, 0}};
    for (const Accepted& c : cases) {
        SCOPED_TRACE(c.channels);
        Ref<IAudioMediaType> requested = floatFormat(c.channels, c.rate, c.mask);
        // A raw pointer instead of a Ref, because the test needs the count that Release returns.
        IAudioMediaType* supported = nullptr;
        ASSERT_EQ(apo.object->IsInputFormatSupported(nullptr, requested.get(), &supported), S_OK);
        EXPECT_EQ(supported, requested.get());
        // The object added a reference for the caller: two releases bring the count to zero.
        EXPECT_EQ(supported->Release(), 1u);

        // The opposite carries no mask. In the first row the request has 0x3, so a differing mask
        // alone must not turn acceptance into a proposal.
        Ref<IAudioMediaType> opposite = floatFormat(c.channels, c.rate);
        ASSERT_EQ(apo.object->IsOutputFormatSupported(opposite.get(), requested.get(), &supported), S_OK);
        EXPECT_EQ(supported, requested.get());
        supported->Release();
    }
}

// One row of the table: the requested format, with container in bytes and bits as the valid bits,
// then the opposite one, then what the object should offer instead.
struct Proposal {
    const char* name;
    GUID subtype;
    std::uint32_t channels, container, bits;
    float rate;
    std::uint32_t mask;
    // the opposite format, when channels is not 0
    std::uint32_t oppositeChannels;
    float oppositeRate;
    std::uint32_t oppositeMask;
    // expected proposal
    std::uint32_t wantChannels;
    float wantRate;
    std::uint32_t wantMask;
};

TEST_F(FormatTest, ProposalsForFormatsThatAreNotAccepted) {
    // Without an opposite, a usable channel count or rate is kept and an unusable one becomes 2 or
    // 48000, independently: 1 channel at an infinite rate gives 1 channel at 48000. A given mask
    // is kept, otherwise it follows from the count, with 0 for 3 channels. An opposite overrides
    // the request: 2 channels against 6 give 6, with the opposite's mask, or 0x3F if it has none.
    // Rates must match exactly, as the 0.5 Hz row shows.
    const Proposal cases[] = {
        {"pcm16 at 44100", KSDATAFORMAT_SUBTYPE_PCM, 2, 2, 16, 44100, 0, 0, 0, 0, 2, 44100, 0x3},
        {"no channels at 1000 Hz", KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 0, 4, 32, 1000, 0, 0, 0, 0, 2, 48000, 0x3},
        {"too many channels", KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 4097, 4, 32, 48000, 0, 0, 0, 0, 2, 48000, 0x3},
        {"rate above range", KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 2, 4, 32, 384001, 0, 0, 0, 0, 2, 48000, 0x3},
        {"NaN rate", KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 2, 4, 32, kNaN, 0, 0, 0, 0, 2, 48000, 0x3},
        {"infinite rate", KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 1, 4, 32, kInf, 0, 0, 0, 0, 1, 48000, 0x4},
        {"negative infinite rate", KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 8, 4, 32, -kInf, 0, 0, 0, 0, 8, 48000, 0x63F},
        {"pcm with its own mask", KSDATAFORMAT_SUBTYPE_PCM, 4, 2, 16, 96000, 0x107, 0, 0, 0, 4, 96000, 0x107},
        {"3 channels of pcm", KSDATAFORMAT_SUBTYPE_PCM, 3, 3, 24, 48000, 0, 0, 0, 0, 3, 48000, 0},
        {"24-bit float container", KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 2, 4, 24, 48000, 0, 0, 0, 0, 2, 48000, 0x3},
        {"opposite 6 channels", KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 2, 4, 32, 96000, 0x3, 6, 96000, 0, 6, 96000, 0x3F},
        {"opposite with its mask", KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 2, 4, 32, 96000, 0x3, 6, 96000, 0x60F, 6, 96000,
         0x60F},
        {"opposite rate differs", KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 2, 4, 32, 44100, 0x3, 2, 48000, 0, 2, 48000, 0x3},
        {"opposite 0.5 Hz away", KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 2, 4, 32, 48000.5f, 0x3, 2, 48000, 0, 2, 48000,
         0x3},
    };
    for (const Proposal& c : cases) {
        SCOPED_TRACE(c.name);
        Ref<IAudioMediaType> requested = uncompressedFormat(c.subtype, c.channels, c.container, c.bits, c.rate, c.mask);
        Ref<IAudioMediaType> opposite;
        // Without an opposite the Ref stays empty and its get() passes null, which the object
        // takes as no constraint from the other side.
        if (c.oppositeChannels != 0) opposite = floatFormat(c.oppositeChannels, c.oppositeRate, c.oppositeMask);
        Ref<IAudioMediaType> supported;
        // S_FALSE means refused, but with a counter-offer. The offer has to be a new object, since
        // handing back the request would claim that it was accepted.
        ASSERT_EQ(apo.object->IsInputFormatSupported(opposite.get(), requested.get(), supported.put()), S_FALSE);
        ASSERT_TRUE(supported);
        ASSERT_NE(supported.get(), requested.get());

        const UNCOMPRESSEDAUDIOFORMAT f = describe(supported.get());
        EXPECT_TRUE(f.guidFormatType == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
        EXPECT_EQ(f.dwSamplesPerFrame, c.wantChannels);
        EXPECT_EQ(f.dwBytesPerSampleContainer, 4u);
        EXPECT_EQ(f.dwValidBitsPerSample, 32u);
        EXPECT_EQ(f.fFramesPerSecond, c.wantRate);
        EXPECT_EQ(f.dwChannelMask, c.wantMask);

        // The same format is checked again in its wave form, where the sizes are derived: 6
        // channels at 96000 Hz give 24 bytes per frame and 2304000 bytes per second. The extended
        // fields may be read only because the tag is asserted to be the extensible one.
        const auto* w = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(supported->GetAudioFormat());
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
        EXPECT_EQ(w->Format.nChannels, c.wantChannels);
        EXPECT_EQ(w->Format.nSamplesPerSec, static_cast<DWORD>(c.wantRate));
        EXPECT_EQ(w->Format.nBlockAlign, c.wantChannels * 4);
        EXPECT_EQ(w->Format.nAvgBytesPerSec, c.wantChannels * 4 * static_cast<DWORD>(c.wantRate));
        EXPECT_EQ(w->Format.wBitsPerSample, 32);
        EXPECT_EQ(w->Format.cbSize, 22);
        EXPECT_EQ(w->Samples.wValidBitsPerSample, 32);
        EXPECT_EQ(w->dwChannelMask, c.wantMask);
        EXPECT_TRUE(w->SubFormat == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
    }
    // Read once after the loop, so a line written by any of the rows would show up here.
    EXPECT_EQ(machine.readTrace(), "") << "proposals are not failures";
}

TEST_F(FormatTest, FailuresAreTraced) {
    struct Failure {
        const char* name;
        Ref<IAudioMediaType> requested;
        Ref<IAudioMediaType> opposite;
        bool output;
    };
    // An opposite out of range fails outright, while the same flaw in the request only leads to a
    // proposal: NaN or 0 channels in the request get an offer above, here in the opposite they get
    // none. A compressed format fails on either side.
    Failure cases[] = {
        {"compressed request", waveFormat(0x0055, 2, 44100, 0), {}, false},
        {"compressed request, output", waveFormat(0x0055, 2, 44100, 0), {}, true},
        {"compressed opposite", floatFormat(2, 48000), waveFormat(0x0055, 2, 44100, 0), false},
        {"opposite with NaN rate", floatFormat(2, 48000), floatFormat(2, kNaN), false},
        {"opposite with 0 channels", floatFormat(2, 48000), floatFormat(0, 48000), true},
        {"opposite at 7999 Hz", floatFormat(2, 48000), floatFormat(2, 7999), false},
    };
    // The expected log grows in call order and is compared whole at the end, so a missing, doubled
    // or misplaced line fails the test.
    std::string expected;
    for (Failure& c : cases) {
        SCOPED_TRACE(c.name);
        IAudioMediaType* supported = reinterpret_cast<IAudioMediaType*>(&c);  // must be cleared
        IAudioProcessingObject* o = apo.object.get();
        const HRESULT hr = c.output ? o->IsOutputFormatSupported(c.opposite.get(), c.requested.get(), &supported)
                                    : o->IsInputFormatSupported(c.opposite.get(), c.requested.get(), &supported);
        EXPECT_EQ(hr, APOERR_FORMAT_NOT_SUPPORTED);
        EXPECT_EQ(supported, nullptr);
        // The channel count and rate are logged as 0 even where the request was a valid 2 channels
        // at 48000 Hz.
        expected += tracePrefix() + (c.output ? "IsOutputFormatSupported_ERR" : "IsInputFormatSupported_ERR") +
                    " hr=0x887D0003 ch=0 sr=0\r\n";
    }
    EXPECT_EQ(machine.readTrace(), expected);
}

TEST_F(FormatTest, NullArgumentsGiveEPointer) {
    Ref<IAudioMediaType> requested = floatFormat(2, 48000);
    IAudioMediaType* supported = nullptr;
    EXPECT_EQ(apo.object->IsInputFormatSupported(nullptr, nullptr, &supported), E_POINTER);
    EXPECT_EQ(apo.object->IsOutputFormatSupported(nullptr, requested.get(), nullptr), E_POINTER);
    // Null arguments are traced as well, one line per call, unlike proposals, which leave the log
    // empty.
    EXPECT_EQ(machine.traceLines().size(), 2u);
}

TEST_F(FormatTest, ProposedMediaTypeCompares) {
    Ref<IAudioMediaType> supported;
    // The temporary request lives until the end of this statement and is gone afterwards, so the
    // proposal must stand on its own. It is the float format from the first row of the proposal
    // table: 2 channels, 44100 Hz, mask 0x3.
    ASSERT_EQ(apo.object->IsInputFormatSupported(nullptr, waveFormat(WAVE_FORMAT_PCM, 2, 44100, 16).get(),
                                                 supported.put()),
              S_FALSE);
    // Borrowed: supported keeps the reference, so nothing here releases proposal.
    IAudioMediaType* proposal = supported.get();

    BOOL compressed = kTrue;
    EXPECT_EQ(proposal->IsCompressedFormat(&compressed), S_OK);
    EXPECT_EQ(compressed, kFalse);
    EXPECT_EQ(proposal->IsCompressedFormat(nullptr), E_POINTER);
    EXPECT_EQ(proposal->GetUncompressedAudioFormat(nullptr), E_POINTER);

    struct Compare {
        const char* name;
        Ref<IAudioMediaType> other;
        DWORD flags;
    };
    // The two flags are independent. Float against float keeps the type flag although the rate or
    // mask differs; PCM with the same channels, container, bits, rate and mask keeps only the data
    // flag. A compressed type shares neither, yet the comparison itself still succeeds.
    Compare cases[] = {
        {"same format", floatFormat(2, 44100, 0x3), AUDIOMEDIATYPE_EQUAL_FORMAT_TYPES | AUDIOMEDIATYPE_EQUAL_FORMAT_DATA},
        {"other rate", floatFormat(2, 48000, 0x3), AUDIOMEDIATYPE_EQUAL_FORMAT_TYPES},
        {"other mask", floatFormat(2, 44100, 0x0), AUDIOMEDIATYPE_EQUAL_FORMAT_TYPES},
        {"pcm with the same layout", uncompressedFormat(KSDATAFORMAT_SUBTYPE_PCM, 2, 4, 32, 44100, 0x3),
         AUDIOMEDIATYPE_EQUAL_FORMAT_DATA},
        {"compressed", waveFormat(0x0055, 2, 44100, 0), 0},
    };
    for (Compare& c : cases) {
        SCOPED_TRACE(c.name);
        // Filled with stray bits, so the result has to be assigned as a whole; merely setting bits
        // would leave 0xFFFF behind, most visibly in the row that expects 0.
        DWORD flags = 0xFFFF;
        EXPECT_EQ(proposal->IsEqual(c.other.get(), &flags), S_OK);
        EXPECT_EQ(flags, c.flags);
    }
    DWORD flags = 0;
    EXPECT_EQ(proposal->IsEqual(nullptr, &flags), E_POINTER);
    EXPECT_EQ(proposal->IsEqual(proposal, nullptr), E_POINTER);

    Ref<IUnknown> unknown;
    EXPECT_EQ(proposal->QueryInterface(IID_IUnknown, unknown.putVoid()), S_OK);
    // COM identifies an object by its IUnknown pointer, which here must equal the media type
    // pointer itself.
    EXPECT_EQ(static_cast<void*>(unknown.get()), static_cast<void*>(proposal));
    Ref<IUnknown> none;
    EXPECT_EQ(proposal->QueryInterface(IID_IAudioProcessingObject, none.putVoid()), E_NOINTERFACE);
    // A failed query must leave the out pointer null, because the Ref would otherwise release a
    // reference it was never given.
    EXPECT_FALSE(none);
    EXPECT_EQ(proposal->QueryInterface(IID_IAudioMediaType, nullptr), E_POINTER);
}

}  // namespace
}  // namespace ostrel::apo_test
