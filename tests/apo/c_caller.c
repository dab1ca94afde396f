/* A caller written in C: it reaches the processing object only through the function tables, slot by
   slot, the way a host compiled against the platform's C declarations does. */
#include <stdint.h>

typedef int32_t HRESULT;
typedef struct { uint32_t Data1; uint16_t Data2, Data3; uint8_t Data4[8]; } GUID;

typedef struct { void** lpVtbl; } ComObject;
typedef HRESULT (*QueryInterfaceFn)(ComObject*, const GUID*, void**);
typedef uint32_t (*ReleaseFn)(ComObject*);
typedef HRESULT (*GetChannelsFn)(ComObject*, uint32_t*);
typedef HRESULT (*UnlockFn)(ComObject*);
typedef uint32_t (*CalcFramesFn)(ComObject*, uint32_t);
typedef HRESULT (*SetEffectStateFn)(ComObject*, GUID, int32_t);

HRESULT ostrel_c_query(void* object, const void* iid, void** out) {
    ComObject* o = (ComObject*)object;
    return ((QueryInterfaceFn)o->lpVtbl[0])(o, (const GUID*)iid, out);
}

uint32_t ostrel_c_release(void* object) {
    ComObject* o = (ComObject*)object;
    return ((ReleaseFn)o->lpVtbl[2])(o);
}

/* IAudioProcessingObject slot 9 */
HRESULT ostrel_c_input_channel_count(void* apo, uint32_t* channels) {
    ComObject* o = (ComObject*)apo;
    return ((GetChannelsFn)o->lpVtbl[9])(o, channels);
}

/* IAudioProcessingObjectConfiguration slot 4 */
HRESULT ostrel_c_unlock(void* configuration) {
    ComObject* o = (ComObject*)configuration;
    return ((UnlockFn)o->lpVtbl[4])(o);
}

/* IAudioProcessingObjectRT slots 4 and 5 */
uint32_t ostrel_c_calc_input_frames(void* rt, uint32_t frames) {
    ComObject* o = (ComObject*)rt;
    return ((CalcFramesFn)o->lpVtbl[4])(o, frames);
}
uint32_t ostrel_c_calc_output_frames(void* rt, uint32_t frames) {
    ComObject* o = (ComObject*)rt;
    return ((CalcFramesFn)o->lpVtbl[5])(o, frames);
}

/* IAudioSystemEffects3 slot 5, the effect id passed by value */
HRESULT ostrel_c_set_effect_state(void* effects, const void* id, int32_t state) {
    ComObject* o = (ComObject*)effects;
    return ((SetEffectStateFn)o->lpVtbl[5])(o, *(const GUID*)id, state);
}
