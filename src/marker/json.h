#pragma once
// The JSON text of the status file, byte for byte. Encoding is total: a byte that is not part
// of well-formed UTF-8 becomes U+FFFD, so no input makes it fail.

#include <string>
#include <string_view>

#include "marker/marker.h"

namespace updater {

// Appends `text` as a JSON string: quotes, the short escapes, \u00xx (lower-case hex) for the
// other control characters, <, > and & as \u003c, \u003e, \u0026, U+2028 and U+2029 escaped,
// EF BF BD for each invalid byte, every other character as its own UTF-8 bytes.
void appendJsonString(std::string& out, std::string_view text);

// {"status":...,"version":...} plus ,"reason":... when the reason is not empty; no blanks,
// no line break at the end.
std::string encodeMarker(const marker& record);

} // namespace updater
