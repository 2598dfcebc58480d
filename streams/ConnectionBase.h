// The transport-independent half of one data connection to one service of one phone: which
// phone it serves (copies of its record and description), the service asked for, and the
// frame parser that cuts the received bytes into whole frames. The transport (open, close,
// write) and the notifications (frame, loss, first data) come from derived classes.
//
// Threads: the owner's thread opens, writes and closes; the reader thread alone runs
// ParseInput and OnPacket. The object that owns the connection's life enters it into
// ConnectionRegistry when its first open begins, and takes it out when its life ends; while
// open, the connection has RegisteredDescription in DescriptionRegistry.
#pragma once

#include <atomic>

#include "devices/Device.h"
#include "devices/DeviceDescription.h"
#include "platform/win32.h"
#include "streams/MediaListener.h"

class CConnectionListener;

class CConnectionBase : public CMediaListener {
public:
    static constexpr DWORD FrameBufferSize = 0xFFFF;
    static constexpr DWORD ClosedService = 255;
    enum : DWORD { WaitStart = 0, EscapeHeader = 1, LengthHigh = 2, LengthLow = 3, FrameBody = 4 };

    // Never fails outward.
    CConnectionBase() noexcept;
    // Leaves both registries (harmless when absent).
    ~CConnectionBase() override;
    CConnectionBase(const CConnectionBase&) = delete;
    CConnectionBase& operator=(const CConnectionBase&) = delete;

    // The media stopped, on the stopping thread with the walk's hold on the connection:
    // Close, then OnConnectionLost.
    HRESULT OnMediaStopped() override;
    // Close and OnConnectionLost when `key` equals the open description's Key exactly.
    HRESULT OnDeviceRemoved(const char* key) override;

    // Transport, supplied by the derived connection.
    virtual HRESULT Open();
    virtual HRESULT Close();
    virtual HRESULT Write(DWORD count, const BYTE* bytes);
    virtual HRESULT OnAttach(DWORD value);
    virtual HRESULT OnDetach();
    virtual HRESULT OpenIncoming();
    virtual HRESULT CloseIncoming();
    // Notifications, supplied by the stream object. OnPacket runs on the reader thread with
    // the whole frame, valid only during the call; OnConnectionLost on the reader, control
    // or closing thread.
    virtual void OnPacket(DWORD length, const BYTE* bytes);
    virtual void OnConnectionLost();
    // E_FAIL here.
    virtual HRESULT OnIncomingData(DWORD service);
    // Copies the device and its description (E_FAIL for a pointer failing the guard).
    virtual HRESULT BindDevice(CDevice* device);

    // Owner's thread. Takes the service and a copy of the description, resets the framing
    // and opens; a successful open enters DescriptionRegistry. Open's result unchanged.
    HRESULT ApplyDescription(const DEVICE_DESCRIPTION& description, DWORD service);
    HRESULT StartIncoming(DWORD service, CConnectionListener* listener);
    HRESULT StopIncoming();
    // The stream's close: Close, reset the framing, leave DescriptionRegistry, empty the
    // description copies. Close's result.
    HRESULT ResetConnection();
    // MM_E_WRITE_FAILED (not logged) for no bytes, else Write's result. Blocks like Write.
    HRESULT SendChecked(DWORD count, const BYTE* bytes);

    // Reader thread: feeds one chunk to the frame parser, which calls OnPacket for every
    // frame it completes. A frame that can never complete or cannot fit the buffer (an OBEX
    // length below 3, a 0x1B payload above 65 529) is dropped with its header as soon as its
    // length is known, and the next frame start is looked for right after it. Stops when the
    // connection is closed from inside OnPacket.
    void ParseInput(DWORD count, const BYTE* bytes);

    DWORD GetService() const noexcept { return Service; }
    WORD GetDeviceId() const noexcept { return Device.GetDeviceId(); }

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
    std::atomic<DWORD> ActiveService{ClosedService};
    DEVICE_DESCRIPTION Description;
    CDevice Device;
    bool IncomingMode = false;
    DWORD FrameCount = 0;
    DWORD FrameLength = 0;
    BYTE FrameBuffer[FrameBufferSize] = {};
    BYTE* FramePosition = FrameBuffer;
    DEVICE_DESCRIPTION RegisteredDescription;
    CConnectionListener* Listener = nullptr;
    DWORD ParseState = WaitStart;

private:
    // The parser's loop over one run of bytes; false when the connection closed inside
    // OnPacket.
    bool Feed(const BYTE* bytes, DWORD count);
    // Stores one header byte and moves the state on; may drop the frame.
    void TakeHeaderByte(BYTE byte, DWORD active);
    // Delivers the frame when it is complete; false when the connection closed meanwhile.
    bool DeliverIfComplete();
};
