// The OBEX header identifiers that the folder server and its clients use, as single bytes:
// OpenOBEX's own names combine two enumerations, which C++20 warns about.
#pragma once

#include <cstdint>

#include <openobex/obex.h>

namespace sim::obex_header {

constexpr std::uint8_t Combine(int id, int type) {
    return static_cast<std::uint8_t>(id | type);
}

constexpr std::uint8_t Name = Combine(OBEX_HDR_ID_NAME, OBEX_HDR_TYPE_UNICODE);
constexpr std::uint8_t Type = Combine(OBEX_HDR_ID_TYPE, OBEX_HDR_TYPE_BYTES);
constexpr std::uint8_t Length = Combine(OBEX_HDR_ID_LENGTH, OBEX_HDR_TYPE_UINT32);
constexpr std::uint8_t Target = Combine(OBEX_HDR_ID_TARGET, OBEX_HDR_TYPE_BYTES);
constexpr std::uint8_t Body = Combine(OBEX_HDR_ID_BODY, OBEX_HDR_TYPE_BYTES);
constexpr std::uint8_t Who = Combine(OBEX_HDR_ID_WHO, OBEX_HDR_TYPE_BYTES);
constexpr std::uint8_t Connection = Combine(OBEX_HDR_ID_CONNECTION, OBEX_HDR_TYPE_UINT32);

}  // namespace sim::obex_header
