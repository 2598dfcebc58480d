// The transport-independent half of one data connection to one service of one phone: which
// phone it serves (its id and one copy of its description), the service asked for with the
// framing chosen for it, and the frame parser that cuts the received bytes into whole frames. The transport (open, close,
// write) and the notifications (frame, loss, first data) come from derived classes.
//
// Threads: the owner's thread opens, writes and closes; the reader thread alone runs
// ParseInput and OnPacket. The object that owns the connection's life enters it into
// ConnectionRegistry when its first open begins, and takes it out when its life ends; while
// open, the connection has its description in DescriptionRegistry.
#pragma once

#include <atomic>

#include "devices/Device.h"
#include "devices/DeviceDescription.h"
#include "platform/win32.h"
#include "streams/MediaListener.h"
#include "streams/NotificationGate.h"

class CConnectionListener;

class CConnectionBase : public CMediaListener {
public:
    static constexpr DWORD FrameBufferSize = 0xFFFF;
    static constexpr DWORD ClosedService = 255;
    // How the phone cuts its bytes into frames on the service opened: OBEX packets (byte 0
    // the code, bytes 1 and 2 the total length) or frames that start with 0x1B (three header
    // bytes, a two-byte payload length, the payload; services 0 and 128).
    enum class Framing { ObexLength, Escaped };
    static Framing FramingOf(DWORD service) noexcept {
        return service == 0 || service == 128 ? Framing::Escaped : Framing::ObexLength;
    }

    // Never fails outward.
    CConnectionBase() noexcept;
    // Leaves both registries (harmless when absent).
    ~CConnectionBase() override;
    CConnectionBase(const CConnectionBase&) = delete;
    CConnectionBase& operator=(const CConnectionBase&) = delete;

    // Transport, supplied by the derived connection.
    virtual HRESULT Open();
    virtual HRESULT Close();
    virtual HRESULT Write(DWORD count, const BYTE* bytes);
    virtual HRESULT OpenIncoming();
    virtual HRESULT CloseIncoming();
    // Notifications, supplied by the stream object. OnPacket runs on the reader thread with
    // the whole frame, valid only during the call; OnConnectionLost, for the open of that
    // generation, on the reader, control or closing thread (which waits within `budget`).
    virtual void OnPacket(DWORD length, const BYTE* bytes);
    virtual void OnConnectionLost(CNotificationGate::Generation open, CWaitBudget& budget);
    // The reader thread, around the frames of one chunk (nothing here): the stream keeps one
    // pass of its notifications for them.
    virtual void BeginFrames() noexcept {}
    virtual void EndFrames() noexcept {}
    // E_FAIL here.
    virtual HRESULT OnIncomingData(DWORD service);
    // Copies the device's id and description (E_FAIL for a pointer failing the guard).
    virtual HRESULT BindDevice(CDevice* device);

    // Owner's thread. Takes the service (and its framing) and the description, resets the
    // framing and opens; a successful open enters DescriptionRegistry. Open's result.
    HRESULT ApplyDescription(const DEVICE_DESCRIPTION& description, DWORD service);
    HRESULT StartIncoming(DWORD service, CConnectionListener* listener);
    HRESULT StopIncoming();
    // What the stream's close does after Close: resets the framing, leaves
    // DescriptionRegistry and empties the description.
    void ForgetOpen() noexcept;
    // MM_E_WRITE_FAILED (not logged) for no bytes, else Write's result. Blocks like Write.
    HRESULT SendChecked(DWORD count, const BYTE* bytes);

    // Reader thread: feeds one chunk to the frame parser, which calls OnPacket for every
    // frame it completes, between BeginFrames and EndFrames. A frame that can never complete
    // or cannot fit the buffer (an OBEX length below 3, a 0x1B payload above 65 529) is
    // dropped with its header as soon as its length is known, and the next frame start is
    // looked for right after it. Stops when the connection is closed from inside OnPacket.
    void ParseInput(DWORD count, const BYTE* bytes);

    DWORD GetService() const noexcept { return Service; }
    WORD GetDeviceId() const noexcept { return DeviceId; }

protected:
    // Sets FrameCount, FrameLength and ParseState back to a frame start. Reader thread, or
    // the owner's while no reader runs.
    void ResetFraming() noexcept;
    // The owner may reset the framing: no reader thread runs, or this is that thread.
    virtual bool FramingIdle() const noexcept { return true; }
    // Empties the texts of `description` and clears its flags.
    static void ClearDescription(DEVICE_DESCRIPTION& description) noexcept;

    // Guards the open state (services, description copies, framing reset, the transport's
    // file and threads) against two closing threads, such as the host's Close and the
    // media's stop. Re-entrant; held only for short steps, never while a thread is waited for.
    CRITICAL_SECTION StateLock;

    // Read by the host (GetInfo) and the reader thread while the owner changes them.
    std::atomic<DWORD> Service{ClosedService};
    std::atomic<Framing> FrameKind{Framing::ObexLength};
    DEVICE_DESCRIPTION Description;  // StateLock; the one copy Open and OpenIncoming read
    std::atomic<WORD> DeviceId{0};
    bool IncomingMode = false;
    DWORD FrameCount = 0;
    DWORD FrameLength = 0;
    BYTE FrameBuffer[FrameBufferSize] = {};
    BYTE* FramePosition = FrameBuffer;
    CConnectionListener* Listener = nullptr;
    enum class ParseStep { WaitStart, EscapeHeader, LengthHigh, LengthLow, FrameBody };
    ParseStep ParseState = ParseStep::WaitStart;

private:
    // The parser's loop over one run of bytes; false when the connection closed inside
    // OnPacket.
    bool Feed(const BYTE* bytes, DWORD count);
    // Stores one header byte and moves the state on; may drop the frame.
    void TakeHeaderByte(BYTE byte, Framing framing);
    // Delivers the frame when it is complete; false when the connection closed meanwhile.
    bool DeliverIfComplete();
};
