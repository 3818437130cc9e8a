#pragma once
// The Linux paths that Plenvik and the privileged helper share. Each is the built-in default
// of a setting; tests and development set them in the configuration. helper/README.md
// has the same table.

namespace platform::servicemanagement {

// Where the helper is installed, and its configuration (root-owned, path fixed at build time).
inline constexpr const char* kHelperInstallPath = "/usr/libexec/plenvik/com.plenvik424.mac.helper";
#ifndef PLENVIK_HELPER_CONFIG_PATH
#define PLENVIK_HELPER_CONFIG_PATH "/etc/plenvik/com.plenvik424.mac.helper.json"
#endif
inline constexpr const char* kHelperConfigPath = PLENVIK_HELPER_CONFIG_PATH;
// The installed application's tunnel core: the only library the helper loads.
inline constexpr const char* kCorePath = "/opt/plenvik/lib/libcore.so";
// The folder of the services' sockets (root's, 0755).
inline constexpr const char* kSocketDirectory = "/run/plenvik";
// The DNS snapshot taken before tunnel mode starts.
inline constexpr const char* kDnsSnapshotPath = "/var/lib/plenvik/dns_state.json";
// Update packages are copied here (root's, 0700) before they are checked and installed.
inline constexpr const char* kUpdateStagingDirectory = "/var/lib/plenvik/staging";
// The network-setup tool the helper runs.
inline constexpr const char* kNetworkToolPath = "/usr/libexec/plenvik/networksetup";
// The package installer the helper runs (none is shipped for Linux yet).
inline constexpr const char* kInstallerToolPath = "/usr/libexec/plenvik/plenvik-installer";
// The systemd units of the helper.
inline constexpr const char* kSystemdUnitDirectory = "/etc/systemd/system";

}  // namespace platform::servicemanagement
