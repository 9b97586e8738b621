#pragma once
// Unicode simple lower-case mapping (UnicodeData.txt field 13, Unicode 14.0) of one code point.

namespace cobaltine::fileserver {

// The simple lower-case mapping of `c`; a code point without one maps to itself.
char32_t simpleLowerCase(char32_t c);

}  // namespace cobaltine::fileserver
