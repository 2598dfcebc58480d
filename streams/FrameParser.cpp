// The frame parser, for the framing the open chose (CConnectionBase::Framing). A frame that
// lies whole in one read is handed up straight from the read; only frames split across reads
// are assembled in the frame buffer, their bodies copied in runs.
#include <algorithm>
#include <cstring>

#include "streams/ConnectionBase.h"

namespace {

constexpr BYTE EscapeByte = 0x1B;
constexpr DWORD EscapeHeaderLength = 6;  // added to the payload length of a 0x1B frame
constexpr DWORD ObexHeaderLength = 3;    // the smallest OBEX packet

// What the bytes at a frame's first byte tell before any of them is taken.
struct FrameStart {
    enum Kind { HeaderSplit, Unreachable, BodySplit, Whole } What;
    DWORD Length;  // Unreachable: the header's length; Whole: the frame's
};

using Framing = CConnectionBase::Framing;

FrameStart LookAtStart(const BYTE* bytes, DWORD count, Framing framing) {
    const bool escaped = framing == Framing::Escaped;
    const DWORD header = escaped ? EscapeHeaderLength : ObexHeaderLength;
    if (count < header) return {FrameStart::HeaderSplit, 0};
    DWORD length = DWORD{bytes[header - 2]} * 256 + bytes[header - 1];
    if (escaped) length += EscapeHeaderLength;
    // As when its length byte is taken: a frame that can never complete, or could not fit
    // the buffer, goes with its header.
    if ((!escaped && length < ObexHeaderLength) ||
        length > CConnectionBase::FrameBufferSize) {
        return {FrameStart::Unreachable, header};
    }
    if (length > count) return {FrameStart::BodySplit, 0};
    return {FrameStart::Whole, length};
}

}  // namespace

void CConnectionBase::ParseInput(DWORD count, const BYTE* bytes) {
    if (bytes == nullptr) return;
    BeginFrames();
    (void)Feed(bytes, count);
    EndFrames();
}

bool CConnectionBase::Feed(const BYTE* bytes, DWORD count) {
    if (Service == ClosedService) return false;
    const Framing framing = FrameKind;
    while (count > 0) {
        if (ParseState == ParseStep::WaitStart) {
            if (framing == Framing::Escaped) {
                const auto* start = static_cast<const BYTE*>(std::memchr(bytes, EscapeByte, count));
                if (start == nullptr) return true;
                count -= static_cast<DWORD>(start - bytes);
                bytes = start;
            }
            const FrameStart frame = LookAtStart(bytes, count, framing);
            if (frame.What == FrameStart::Unreachable || frame.What == FrameStart::Whole) {
                if (frame.What == FrameStart::Whole) {
                    OnPacket(frame.Length, bytes);
                    // The host may have closed the connection from inside the call.
                    if (Service == ClosedService) return false;
                }
                bytes += frame.Length;
                count -= frame.Length;
                continue;
            }
            FrameBuffer[0] = *bytes;
            FramePosition = FrameBuffer + 1;
            FrameCount = 1;
            ParseState = framing == Framing::Escaped ? ParseStep::EscapeHeader
                                                     : ParseStep::LengthHigh;
            ++bytes;
            --count;
            continue;  // one byte never completes a frame
        }
        if (ParseState == ParseStep::FrameBody) {
            const DWORD run = std::min(count, FrameLength - FrameCount);
            std::memcpy(FramePosition, bytes, run);
            FramePosition += run;
            FrameCount += run;
            bytes += run;
            count -= run;
        } else {
            TakeHeaderByte(*bytes, framing);
            ++bytes;
            --count;
        }
        if (!DeliverIfComplete()) return false;
    }
    return true;
}

void CConnectionBase::TakeHeaderByte(BYTE byte, Framing framing) {
    *FramePosition++ = byte;
    ++FrameCount;
    switch (ParseState) {
        case ParseStep::EscapeHeader:
            if (FrameCount == 4) ParseState = ParseStep::LengthHigh;
            return;
        case ParseStep::LengthHigh:
            FrameLength = DWORD{byte} * 256;
            ParseState = ParseStep::LengthLow;
            return;
        case ParseStep::LengthLow:
            FrameLength += byte;
            if (framing == Framing::Escaped) FrameLength += EscapeHeaderLength;
            ParseState = ParseStep::FrameBody;
            // A frame that can never complete, or could not fit the buffer, goes with its
            // header; the next frame starts after it.
            if ((framing != Framing::Escaped && FrameLength < ObexHeaderLength) ||
                FrameLength > FrameBufferSize) {
                ResetFraming();
            }
            return;
        default:
            return;
    }
}

bool CConnectionBase::DeliverIfComplete() {
    if (FrameCount == 0 || FrameCount != FrameLength) return true;
    OnPacket(FrameLength, FrameBuffer);
    // The host may have closed the connection from inside the call.
    if (Service == ClosedService) return false;
    ResetFraming();
    return true;
}

void CConnectionBase::ResetFraming() noexcept {
    FrameCount = 0;
    FrameLength = 0;
    FramePosition = FrameBuffer;
    ParseState = ParseStep::WaitStart;
}
