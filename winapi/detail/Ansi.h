// Inside the Win32 layer: the ANSI code page (Windows-1252) character rules that text
// conversion, upper-casing and registry names share.
#pragma once

namespace winapi::detail {

// Upper case of one Windows-1252 character: a-z and the lower-case letters of the upper half.
char AnsiUpper(char c);
// Lower case of one Windows-1252 character, the inverse of AnsiUpper.
char AnsiLower(char c);

}  // namespace winapi::detail
