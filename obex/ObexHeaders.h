// The OBEX header identifiers that the folder server and its clients use, as single bytes:
// the identifier's low six bits combined with its encoding in the top two (text, bytes, one
// byte, four bytes).
#pragma once

#include <cstdint>

namespace obex_folder::header {

constexpr std::uint8_t Name = 0x01;        // text
constexpr std::uint8_t Type = 0x42;        // bytes
constexpr std::uint8_t Length = 0xC3;      // four bytes
constexpr std::uint8_t Target = 0x46;      // bytes
constexpr std::uint8_t Body = 0x48;        // bytes
constexpr std::uint8_t EndOfBody = 0x49;   // bytes
constexpr std::uint8_t Who = 0x4A;         // bytes
constexpr std::uint8_t Connection = 0xCB;  // four bytes

}  // namespace obex_folder::header
