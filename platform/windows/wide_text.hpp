#pragma once
// Conversions at the Windows system boundary: the program's text is UTF-8, the system's is
// UTF-16. Neither direction fails: a byte that does not start a well-formed UTF-8 sequence, and
// a unit of a broken surrogate pair, each become U+FFFD.

#include <string>
#include <string_view>

namespace cobaltine::platform::windows {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The relative, slash-separated name the file system receives, in the system's form: every
// "/" becomes "\" ("docs/a.txt" gives "docs\a.txt"; "." stays ".").
std::string systemFormOf(std::string_view slashName);

}  // namespace cobaltine::platform::windows
