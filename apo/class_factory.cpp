#include "apo/class_factory.h"

#include <new>

#include "apo/module_state.h"
#include "apo/processing_object.h"

namespace ostrel::apo {

using namespace system;


std::atomic<std::int32_t>& serverLockCount() noexcept {
    // A function-local static is built on first use, so callers don't depend on initialisation
    // order.
    static std::atomic<std::int32_t> count{0};
    return count;
}

std::atomic<std::int32_t>& liveObjectCount() noexcept {
    static std::atomic<std::int32_t> count{0};
    return count;
}

OstrelClassFactory& classFactory() noexcept {
    static OstrelClassFactory factory;
    return factory;
}

HRESULT OstrelClassFactory::QueryInterface(REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IClassFactory) {
        *object = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

// The factory has static storage, so no count could ever free it.
ULONG OstrelClassFactory::AddRef() { return 1; }
ULONG OstrelClassFactory::Release() { return 1; }

HRESULT OstrelClassFactory::CreateInstance(IUnknown* outer, REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    // An outer object needs the non-delegating IUnknown, as the other interfaces forward their
    // reference counting to it.
    if (outer != nullptr && !(iid == IID_IUnknown)) return CLASS_E_NOAGGREGATION;
    auto* apo = new (std::nothrow) OstrelProApo(outer);
    if (apo == nullptr) return E_OUTOFMEMORY;
    // The query takes the caller's reference; the release drops the construction reference (and
    // destroys the object when the query failed).
    const HRESULT hr = apo->NonDelegatingQueryInterface(iid, object);
    apo->NonDelegatingRelease();
    return hr;
}

HRESULT OstrelClassFactory::LockServer(BOOL lock) {
    if (lock) {
        serverLockCount().fetch_add(1);
    } else {
        serverLockCount().fetch_sub(1);
    }
    return S_OK;
}

}  // namespace ostrel::apo
