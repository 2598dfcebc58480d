// The stream object the host holds for one open byte stream to one service of one phone:
// IDataStreamMM over one USB connection, whose notifications it passes to the host's
// IStreamEventsMM.
//
// Lifetime: one CStreamLife (streams/StreamLife.h) holds the host's references and the
// module's holds. The stream joins ConnectionRegistry when its first open begins, fully built
// by then (a phone-started one already in incoming mode), and stays until its life ends. The
// last reference or hold to go closes the stream on that thread (stops the threads within
// one bounded wait, never waiting for its own) and leaves the registries; the
// memory goes with the last party out, which is that caller unless a thread outlived its
// stop or the stream was released from inside one of its own notifications.
#pragma once

#include <optional>

#include "module/CoBase.h"
#include "module/Owners.h"
#include "platform/HostInterfaces.h"
#include "streams/ConnectionImpl.h"
#include "streams/NotificationGate.h"
#include "streams/StreamLife.h"

// IDataStreamMM::Close has the name and signature of the connection's own Close; the face
// routes that slot to HostClose so that each keeps its meaning.
class CIFImplDS : public CIFImpl<IDataStreamMM> {
public:
    HRESULT STDMETHODCALLTYPE Close() final { return HostClose(); }

protected:
    virtual HRESULT HostClose() { return static_cast<HRESULT>(PureVirtualCall()); }
};

class CCoDSMM final : public CCoBaseImpl,
                      public CIFImplDS,
                      public CConnectionImpl,
                      private CStreamLife::COwner {
public:
    CCoDSMM() noexcept;
    ~CCoDSMM() override;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT ObjectQueryInterface(REFIID iid, void** out) override;
    ULONG ObjectAddRef() override;
    ULONG ObjectRelease() override;
    HRESULT InternalQueryInterface(REFIID iid, void** out) override;
    // Any thread. A stream whose teardown began is not revived: 0, nothing taken.
    ULONG InternalAddRef() override;
    // Any thread; the last one closes the stream (see above).
    ULONG InternalRelease() override;

    // IDataStreamMM, on the host's threads (also from inside this stream's notifications).
    HRESULT STDMETHODCALLTYPE Advise(IUnknown* host) override;
    // Blocks until the write is done; concurrent sends run one after the other.
    HRESULT STDMETHODCALLTYPE Send(DWORD count, const BYTE* bytes) override;
    HRESULT STDMETHODCALLTYPE GetInfo(MM_STREAM_INFO* info) override;

    // Connection notifications, each through the gate (streams/NotificationGate.h): the
    // reader thread for frames and first data, the reader, control or closing thread for
    // the loss (once per open; no frame after it).
    void OnPacket(DWORD length, const BYTE* bytes) override;
    // The reader thread: the frames of one chunk share one pass while nothing changes.
    void BeginFrames() noexcept override;
    void EndFrames() noexcept override;
    void OnConnectionLost(CNotificationGate::Generation open, CWaitBudget& budget) override;
    // Hands the stream to the listener's sink, holding it for the whole call.
    HRESULT OnIncomingData(DWORD service) override;

    // The registry walk's hold (CMediaListener).
    bool TryHold() override;
    void LeaveHold() override;

    // Destroys a stream that the host never received (as the last Release would).
    void Destroy() noexcept;

    // The stream's line of notifications (diagnostics and tests).
    const CNotificationGate& Notifications() const noexcept { return Gate; }

protected:
    // IDataStreamMM::Close: closes the gate (no notification starts from now on), stops the
    // threads and closes the device file, all within one wait of at most 5000 ms for a
    // call that another thread still has in the host; always S_OK.
    HRESULT HostClose() override;
    void EnterThreadHold() noexcept override { Life.EnterThread(); }
    void LeaveThreadHold() noexcept override { Life.LeaveThread(); }
    CNotificationGate::Generation OnOpened() noexcept override;

private:
    // CStreamLife::COwner: everything before the memory can go, once; then the free.
    void Teardown() noexcept override;
    void Free() noexcept override;

    // Calls the host's callback through the gate, with no lock held.
    template <class Call>
    void CallHost(CNotificationGate::Call kind, CNotificationGate::Generation open,
                  CWaitBudget& budget, Call&& call);

    CStreamLife Life{*this};
    CNotificationGate Gate{&DeliverLoss};
    // The reader thread's, like the parser's state (an open's reader runs the parser only
    // once the reader of the open before it ended): the open whose frames the chunk carries,
    // and the pass its frames share (left before the chunk ends when a close or a loss
    // comes, or the host's callback changed).
    CNotificationGate::Generation FramesOpen = 0;
    std::optional<CNotificationGate::CPass> FramesPass;

    static void DeliverLoss(IUnknown* callback) noexcept;
};
