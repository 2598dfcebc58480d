// Inside the Win32 layer: the number of live SetupAPI device-info sets, for tests that check
// nothing is left open.
#pragma once

#include <cstddef>

namespace winapi::detail {

std::size_t DeviceInfoSetCount();

}  // namespace winapi::detail
