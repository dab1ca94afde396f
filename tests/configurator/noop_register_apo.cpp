// A library for the configurator's tests whose registration succeeds without writing anything, so
// that a test can break the registry's writes before attach rewrites an endpoint.
#include "system/com/com.h"

extern "C" __attribute__((visibility("default"))) ostrel::system::HRESULT OSTREL_STDCALL DllRegisterServer() {
    return ostrel::system::S_OK;
}
