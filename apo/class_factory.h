// OstrelClassFactory: the class factory of the library's one class. A single static instance lives
// as long as the library; it counts no references.
#pragma once

#include "platform/com.h"

namespace ostrel::apo {

class OstrelClassFactory final : public platform::IClassFactory {
public:
    platform::HRESULT OSTREL_STDCALL QueryInterface(platform::REFIID iid, void** object) override;
    platform::ULONG OSTREL_STDCALL AddRef() override;
    platform::ULONG OSTREL_STDCALL Release() override;
    // Creates an OstrelProApo; aggregation only when the caller asks for IUnknown.
    platform::HRESULT OSTREL_STDCALL CreateInstance(platform::IUnknown* outer, platform::REFIID iid,
                                                    void** object) override;
    platform::HRESULT OSTREL_STDCALL LockServer(platform::BOOL lock) override;
};

OstrelClassFactory& classFactory() noexcept;

}  // namespace ostrel::apo
