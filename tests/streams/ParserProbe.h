// A connection without a transport whose frames the test collects: the frame parser alone.
// Both builds; also used by the fuzz target and the benchmark.
#pragma once

#include <functional>
#include <vector>

#include "streams/ConnectionBase.h"

class CParserProbe : public CConnectionBase {
public:
    using Frame = std::vector<BYTE>;

    // Opens for `service` (0 to 5 or 128) without touching any device.
    explicit CParserProbe(DWORD service) { (void)ApplyDescription(DEVICE_DESCRIPTION(), service); }

    HRESULT Open() override { return S_OK; }
    HRESULT Close() override {
        Service = ClosedService;
        return S_OK;
    }
    void OnPacket(DWORD length, const BYTE* bytes) override {
        ++Delivered;
        if (Keep) Frames.emplace_back(bytes, bytes + length);
        if (OnFrame) OnFrame(length, bytes);
    }
    void OnConnectionLost(CNotificationGate::Generation, CWaitBudget&) override {}

    Framing ActiveFraming() const { return FrameKind; }
    // The parser's own bound: the bytes collected never pass the end of the frame buffer.
    bool WithinBuffer() const {
        return FrameCount <= FrameBufferSize && FramePosition == FrameBuffer + FrameCount;
    }

    std::vector<Frame> Frames;
    bool Keep = true;
    std::size_t Delivered = 0;
    std::function<void(DWORD, const BYTE*)> OnFrame;
};
