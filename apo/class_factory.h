// OstrelClassFactory: the class factory of the library's one class. A single static instance lives
// as long as the library; it counts no references.
#pragma once

#include "system/com/com.h"

namespace ostrel::apo {

class OstrelClassFactory final : public system::IClassFactory {
public:
    system::HRESULT OSTREL_STDCALL QueryInterface(system::REFIID iid, void** object) override;
    system::ULONG OSTREL_STDCALL AddRef() override;
    system::ULONG OSTREL_STDCALL Release() override;
    // Creates an OstrelProApo; aggregation only when the caller asks for IUnknown.
    system::HRESULT OSTREL_STDCALL CreateInstance(system::IUnknown* outer, system::REFIID iid,
                                                    void** object) override;
    system::HRESULT OSTREL_STDCALL LockServer(system::BOOL lock) override;
};

OstrelClassFactory& classFactory() noexcept;

}  // namespace ostrel::apo
