#pragma once
// The helper's two property lists, embedded in its executable as the ELF sections
// ".plenvik_info_plist" (bundle information) and ".plenvik_launchd_plist" (service
// definition), each one JSON object, so that an installer can read them from the file.

#include <nlohmann/json.hpp>

#include <string>
#include <utility>

namespace helper {

const char* embeddedInfoPlist();
const char* embeddedLaunchdPlist();

// CFBundleShortVersionString and CFBundleVersion of a bundle-information object; the empty
// text where a key is missing or not a string.
std::pair<std::string, std::string> versionAndBuild(const char* infoPlist);

}  // namespace helper
