/*
 * Stores the two property lists as JSON text in named sections of the executable and reads the
 * version pair back out of such a text. The version, build and team macros are joined to the
 * neighbouring literals at compile time, so each must expand to a string literal.
 */
#include "bundle_info.h"

#ifndef PLENVIK_HELPER_VERSION
#error "the helper's version comes from the build"
#endif

namespace helper {

namespace {

__attribute__((section(".plenvik_info_plist"), used)) const char infoPlist[] =
    "{\"CFBundleExecutable\":\"\","
    "\"CFBundleIdentifier\":\"com.plenvik424.mac.helper\","
    "\"CFBundleInfoDictionaryVersion\":\"6.0\","
    "\"CFBundleName\":\"com.plenvik424.mac.helper\","
    "\"CFBundleShortVersionString\":\"" PLENVIK_HELPER_VERSION
    "\","
    "\"CFBundleVersion\":\"" PLENVIK_HELPER_BUILD
    "\","
    "\"SMAuthorizedClients\":[\"anchor trusted and identifier \\\"com.plenvik424.mac\\\" and team "
    "\\\"" PLENVIK_TEAM_ID "\\\"\"]}";

__attribute__((section(".plenvik_launchd_plist"), used)) const char launchdPlist[] =
    "{\"AssociatedBundleIdentifiers\":\"com.plenvik424.mac\","
    "\"Label\":\"com.plenvik424.mac.helper\","
    "\"MachServices\":{\"com.plenvik424.mac.helper\":true}}";

}  // namespace

const char* embeddedInfoPlist() { return infoPlist; }
const char* embeddedLaunchdPlist() { return launchdPlist; }

// A null pointer is parsed as empty text. Parsing runs with exceptions off, so bad JSON gives a
// discarded value and then two empty strings.
std::pair<std::string, std::string> versionAndBuild(const char* text) {
  const auto info = nlohmann::json::parse(text ? text : "", nullptr, false);
  if (info.is_discarded() || !info.is_object()) return {};
  // Each key falls back on its own: {"CFBundleVersion":"7"} gives an empty version and build "7".
  auto field = [&](const char* key) {
    auto it = info.find(key);
    return it != info.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  return {field("CFBundleShortVersionString"), field("CFBundleVersion")};
}

}  // namespace helper
