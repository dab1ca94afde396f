// The COM basics of the machine's layer: identifiers, result codes, the host's media types.
#include <gtest/gtest.h>

#include "system/com/apo_interfaces.h"
#include "system/com/com.h"

namespace ostrel::system {
namespace {

// Checks GUID text in both directions, Windows error codes turned into HRESULTs, and media types
// built from wave formats. The tests share no state and can run in any order. Constants are
// checked with static_assert where possible, so an error there stops the build instead of failing
// a test. Media types are reference counted, and the tests release those they create.
TEST(ComTest, GuidTextRoundTrip) {
    constexpr GUID clsid = guidFromText("{25020B2B-F44B-47E0-B892-416DEBF84CF5}");
    static_assert(clsid.Data1 == 0x25020B2Bu && clsid.Data2 == 0xF44B && clsid.Data3 == 0x47E0);
    // The last two groups fill Data4 byte by byte: B892 gives bytes 0 and 1, 416DEBF84CF5 gives
    // bytes 2 to 7, so byte 7 is F5.
    static_assert(clsid.Data4[0] == 0xB8 && clsid.Data4[1] == 0x92 && clsid.Data4[7] == 0xF5);
    EXPECT_EQ(formatGuid(clsid), "{25020B2B-F44B-47E0-B892-416DEBF84CF5}");
    EXPECT_EQ(formatGuid(IID_IAudioProcessingObject), "{FD7F2B29-24D0-4B5C-B177-592C39F9CA10}");

    const auto lower = parseGuid("{fd7f2b29-24d0-4b5c-b177-592c39f9ca10}");
    ASSERT_TRUE(lower);
    EXPECT_TRUE(*lower == IID_IAudioProcessingObject);
    // The braces may be left out as a pair, and upper and lower case may be mixed.
    const auto bare = parseGuid("FD7F2B29-24D0-4b5c-B177-592C39F9CA10");
    ASSERT_TRUE(bare);
    EXPECT_TRUE(*bare == IID_IAudioProcessingObject);
    EXPECT_FALSE(*bare == IID_IAudioProcessingObjectRT);

    // In order: no text, a missing closing brace, round brackets, a G that is no hex digit, a plus
    // sign in place of a hyphen, and a character after the closing brace.
    for (const char* bad : {"", "{FD7F2B29-24D0-4B5C-B177-592C39F9CA10", "(FD7F2B29-24D0-4B5C-B177-592C39F9CA10)",
                            "{FD7F2B29-24D0-4B5C-B177-592C39F9CA1G}", "{FD7F2B29+24D0-4B5C-B177-592C39F9CA10}",
                            "{FD7F2B29-24D0-4B5C-B177-592C39F9CA10}x"}) {
        EXPECT_FALSE(parseGuid(bad)) << bad;
    }
}

TEST(ComTest, WindowsErrorsAsResultCodes) {
    EXPECT_EQ(hresultFromWin32(0), S_OK);
    EXPECT_EQ(static_cast<std::uint32_t>(hresultFromWin32(2)), 0x80070002u);
    // Only the low 16 bits survive under the 0x8007 prefix: 0x12345 loses its leading 1 and leaves
    // 0x2345.
    EXPECT_EQ(static_cast<std::uint32_t>(hresultFromWin32(0x12345)), 0x80072345u);
    EXPECT_EQ(hresultFromWin32(E_FAIL), E_FAIL) << "negative values stay";
    static_assert(sizeof(HRESULT) == 4 && E_INVALIDARG < 0 && S_FALSE > 0);
}

TEST(ComTest, HostMediaTypesFromWaveFormats) {
    struct Case {
        WORD tag;
        WORD bits;
        bool compressed;
        GUID subtype;
    };
    const Case cases[] = {
        {WAVE_FORMAT_PCM, 16, false, KSDATAFORMAT_SUBTYPE_PCM},
        {WAVE_FORMAT_IEEE_FLOAT, 32, false, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT},
        {0x0055, 0, true, {}},
    };
    for (const Case& c : cases) {
        // The block size is channels times bytes per sample: 2 * 16 / 8 = 4 for PCM, 8 for float,
        // and 0 for the compressed format.
        WAVEFORMATEX w{c.tag, 2, 44100, 0, static_cast<WORD>(2 * c.bits / 8), c.bits, 0};
        IAudioMediaType* type = nullptr;
        ASSERT_EQ(CreateAudioMediaType(&w, sizeof w, &type), S_OK);
        // Starts out non-zero, so the uncompressed cases fail if the call does not write its
        // answer.
        BOOL compressed = -1;
        EXPECT_EQ(type->IsCompressedFormat(&compressed), S_OK);
        EXPECT_EQ(compressed != 0, c.compressed);
        UNCOMPRESSEDAUDIOFORMAT u{};
        if (c.compressed) {
            EXPECT_EQ(type->GetUncompressedAudioFormat(&u), APOERR_FORMAT_NOT_SUPPORTED);
        } else {
            ASSERT_EQ(type->GetUncompressedAudioFormat(&u), S_OK);
            EXPECT_TRUE(u.guidFormatType == c.subtype);
            EXPECT_EQ(u.dwSamplesPerFrame, 2u);
            EXPECT_EQ(u.dwBytesPerSampleContainer, c.bits / 8u);
            EXPECT_EQ(u.dwValidBitsPerSample, c.bits);
            EXPECT_EQ(u.fFramesPerSecond, 44100.0f);
        }
        EXPECT_EQ(type->GetAudioFormat()->wFormatTag, c.tag);
        // Zero shows that the creator's reference was the only one left: the calls above added
        // none that remain.
        EXPECT_EQ(type->Release(), 0u);
    }

    WAVEFORMATEXTENSIBLE x{};
    // Six channels of 4 bytes make a block of 24 bytes. The final 22 is the size of the fields
    // that follow the basic WAVEFORMATEX, and the mask 0x3F has six bits set, one for each
    // channel.
    x.Format = {WAVE_FORMAT_EXTENSIBLE, 6, 96000, 96000 * 24, 24, 32, 22};
    x.Samples.wValidBitsPerSample = 32;
    x.dwChannelMask = 0x3F;
    x.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    IAudioMediaType* type = nullptr;
    ASSERT_EQ(CreateAudioMediaType(&x.Format, sizeof x, &type), S_OK);
    UNCOMPRESSEDAUDIOFORMAT u{};
    ASSERT_EQ(type->GetUncompressedAudioFormat(&u), S_OK);
    EXPECT_EQ(u.dwChannelMask, 0x3Fu);
    EXPECT_EQ(u.dwBytesPerSampleContainer, 4u);
    type->Release();
    // Ten bytes cannot hold even the basic structure, so the size must be refused although the
    // pointer is good.
    EXPECT_EQ(CreateAudioMediaType(&x.Format, 10, &type), E_INVALIDARG);
    EXPECT_EQ(CreateAudioMediaType(nullptr, sizeof x, &type), E_POINTER);
}

}  // namespace
}  // namespace ostrel::system
