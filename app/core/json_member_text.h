#pragma once
// A member of a JSON text as it stands in the text, for a caller that keeps a large member as
// it came instead of printing its parsed value again.

#include <initializer_list>
#include <optional>
#include <string_view>

namespace app {

// The text of one member of a JSON object exactly as it stands in `text` (without the blanks
// around it), found by its keys from the root object down; a repeated key counts in its last
// occurrence, as parseJson keeps it. Parsing that text gives the member's value in the parsed
// whole. None when a level is no object or lacks its key. Meant for a text parseJson has read:
// the members passed over on the way are not checked again.
std::optional<std::string_view> jsonMemberText(std::string_view text,
                                               std::initializer_list<std::string_view> path);

}  // namespace app
