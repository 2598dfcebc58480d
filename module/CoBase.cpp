#include "module/CoBase.h"

#include <cstring>

CComCriticalSection::CComCriticalSection() {
    InitializeCriticalSection(&ObjectLock);
}

CComCriticalSection::~CComCriticalSection() {
    DeleteCriticalSection(&ObjectLock);
}

HRESULT CIFImplIUnk::IFQueryInterface(REFIID, void**) {
    return static_cast<HRESULT>(PureVirtualCall());
}
ULONG CIFImplIUnk::IFAddRef() {
    return static_cast<ULONG>(PureVirtualCall());
}
ULONG CIFImplIUnk::IFRelease() {
    return static_cast<ULONG>(PureVirtualCall());
}

CCoBaseImpl::CCoBaseImpl() : RefCount(0) {}

CCoBaseImpl::~CCoBaseImpl() = default;

HRESULT STDMETHODCALLTYPE CCoBaseImpl::QueryInterface(REFIID iid, void** out) {
    if (out == nullptr) return E_POINTER;
    return IFQueryInterface(iid, out);
}
ULONG STDMETHODCALLTYPE CCoBaseImpl::AddRef() {
    return IFAddRef();
}
ULONG STDMETHODCALLTYPE CCoBaseImpl::Release() {
    return IFRelease();
}
HRESULT CCoBaseImpl::IFQueryInterface(REFIID iid, void** out) {
    return InternalQueryInterface(iid, out);
}
ULONG CCoBaseImpl::IFAddRef() {
    return InternalAddRef();
}
ULONG CCoBaseImpl::IFRelease() {
    return InternalRelease();
}

HRESULT CCoBaseImpl::InternalQueryInterface(REFIID, void**) {
    return static_cast<HRESULT>(PureVirtualCall());
}

ULONG CCoBaseImpl::InternalAddRef() {
    return static_cast<ULONG>(++RefCount);
}

ULONG CCoBaseImpl::InternalRelease() {
    const LONG count = --RefCount;
    if (count == 0) {
        delete this;
        return 0;
    }
    return static_cast<ULONG>(count);
}
