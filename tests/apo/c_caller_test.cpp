// The object's interfaces used from C through their function tables: every slot must sit where the
// platform's declarations put it.
#include <gtest/gtest.h>

#include "apo/apo.h"
#include "tests/apo/apo_host.h"

extern "C" {
// The ids cross as const void* because the C file declares a GUID struct of its own. C linkage
// does not encode parameter types, so the linker will not notice a signature that differs between
// the two files; change both together.
ostrel::system::HRESULT ostrel_c_query(void* object, const void* iid, void** out);
std::uint32_t ostrel_c_release(void* object);
ostrel::system::HRESULT ostrel_c_input_channel_count(void* apo, std::uint32_t* channels);
ostrel::system::HRESULT ostrel_c_unlock(void* configuration);
std::uint32_t ostrel_c_calc_input_frames(void* rt, std::uint32_t frames);
std::uint32_t ostrel_c_calc_output_frames(void* rt, std::uint32_t frames);
ostrel::system::HRESULT ostrel_c_set_effect_state(void* effects, const void* id, std::int32_t state);
}

namespace ostrel::apo_test {
namespace {

TEST(CCallerTest, SlotsWhereThePlatformPutsThem) {
    TestMachine machine;
    Apo apo = createApo();
    // Six channels, because an object that was never locked already answers 2: only the lock can
    // produce the count read through slot 9 below.
    ASSERT_EQ(lockFloat(apo.config.get(), 6, 96000), S_OK);

    void* rt = nullptr;
    ASSERT_EQ(ostrel_c_query(apo.object.get(), &IID_IAudioProcessingObjectRT, &rt), S_OK);
    EXPECT_EQ(rt, static_cast<void*>(apo.rt.get()));
    EXPECT_EQ(ostrel_c_calc_input_frames(rt, 111), 111u);
    EXPECT_EQ(ostrel_c_calc_output_frames(rt, 222), 222u);
    // The query through slot 0 took a reference that no Ref owns, so it is given back by hand.
    ostrel_c_release(rt);

    std::uint32_t channels = 0;
    EXPECT_EQ(ostrel_c_input_channel_count(apo.object.get(), &channels), S_OK);
    EXPECT_EQ(channels, 6u);

    EXPECT_EQ(ostrel_c_set_effect_state(apo.effects.get(), &IID_IAudioProcessingObject, AUDIO_SYSTEMEFFECT_STATE_OFF),
              E_INVALIDARG);
    EXPECT_EQ(ostrel_c_set_effect_state(apo.effects.get(), &apo::kOstrelProApoClsid, AUDIO_SYSTEMEFFECT_STATE_OFF),
              S_OK);
    GUID* ids = nullptr;
    // Starts at 1 so that the zero expected below must have been written by the call.
    UINT32 count = 1;
    ASSERT_EQ(apo.effects->GetEffectsList(&ids, &count, nullptr), S_OK);
    EXPECT_EQ(count, 0u) << "the id arrived intact";

    EXPECT_EQ(ostrel_c_unlock(apo.config.get()), S_OK);
    // The second unlock fails only if slot 4 really unlocked the object.
    EXPECT_EQ(apo.config->UnlockForProcess(), APOERR_ALREADY_UNLOCKED);
}

}  // namespace
}  // namespace ostrel::apo_test
