#pragma once
// A text an outside party chose (an identifier, a path, a host name), made safe for one log
// line: control bytes and the backslash are written as \xNN, so that it can neither end the
// line nor forge another. Used by the helper, the tunnel core and the node server.

#include <string>
#include <string_view>

namespace plenvik {

std::string escapedForLog(std::string_view text);

}  // namespace plenvik
