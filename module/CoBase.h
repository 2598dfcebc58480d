// Common base of the component objects: IUnknown for every interface face, and a plain
// reference count that is not interlocked. The media and the stream replace that count with
// their interlocked life (streams/StreamLife.h); every object is counted live from its
// construction to its destruction (module/LiveObjects.h).
#pragma once

#include "module/Failure.h"
#include "module/LiveObjects.h"
#include "platform/win32.h"

// The object's own critical section (ObjectLock); no operation of the module enters it.
class CComCriticalSection {
public:
    CComCriticalSection();
    ~CComCriticalSection();
    CComCriticalSection(const CComCriticalSection&) = delete;
    CComCriticalSection& operator=(const CComCriticalSection&) = delete;

    CRITICAL_SECTION ObjectLock;
};

class CIFImplIUnk : public IUnknown {
public:
    virtual HRESULT IFQueryInterface(REFIID iid, void** out);
    virtual ULONG IFAddRef();
    virtual ULONG IFRelease();
};

class CCoBaseImpl : public CComCriticalSection, public CIFImplIUnk {
public:
    CCoBaseImpl();

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT IFQueryInterface(REFIID iid, void** out) override;
    ULONG IFAddRef() override;
    ULONG IFRelease() override;
    virtual ~CCoBaseImpl();
    // Compares the IID with IID_IUnknown, then each exposed interface in base order; on a
    // match stores the face, adds a reference and gives S_OK; else stores null and gives
    // E_NOINTERFACE.
    virtual HRESULT InternalQueryInterface(REFIID iid, void** out);
    virtual ULONG InternalAddRef();
    // Destroys the object when the count reaches 0, and then returns 0.
    virtual ULONG InternalRelease();

protected:
    LONG RefCount;

private:
    // Counted from construction to destruction: the module stays loaded meanwhile.
    CLiveObject Live;
};

// Interface face: its own methods stay for the object class to supply; it forwards its IUnknown calls to the owning object through the three
// Object* operations, which the object class supplies (until then they log a pure call).
template <class Interface>
class CIFImpl : public Interface {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        return ObjectQueryInterface(iid, out);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ObjectAddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return ObjectRelease(); }
    virtual HRESULT ObjectQueryInterface(REFIID, void**) {
        return static_cast<HRESULT>(PureVirtualCall());
    }
    virtual ULONG ObjectAddRef() { return static_cast<ULONG>(PureVirtualCall()); }
    virtual ULONG ObjectRelease() { return static_cast<ULONG>(PureVirtualCall()); }
};
