#pragma once
// The routing modes of this machine: the ordered table of mode keys ("global_" + method,
// "split_" + method + "_" + filter) for the back end in use, the six split-mode flags that
// the remote "routing_modes" object sets, and the key under which a mode keeps its saved rule
// sets.

#include "app/core/json.h"

#include <QString>

#include <optional>

namespace app {

// The process-wide split-mode flags, held by the locator; all six are always present.
struct SplitModeFlags {
  bool splitModeAvailable = true;
  bool splitAppModeEnabled = true;
  bool splitModeDefault = false;
  bool splitDomainModeEnabled = true;
  bool splitDomainModeDynamic = true;
  bool splitModeConfigurable = true;
};
SplitModeFlags& splitModeFlags();

// The two split entries of a method, the included one first; with a rules method both carry
// "rulesKey" naming that method's keys.
Json splitModeEntries(const QString& method, const QString& rulesMethod = {});
// The ordered table of the modes that exist here (mode key -> entry), built anew each call.
Json routingModeTable();
// The mode key whose saved rule sets a mode uses: the entry's "rulesKey", else the key itself.
QString ruleSetsKey(const QString& modeKey);

// The text stem of a mode: the "default_translation_key" of its entry, else the key itself.
QString routingModeTextKey(const QString& modeKey);

// The flags from RemoteConfig's routing-mode object; may clear the split filter of the
// connection service when its kind is switched off.
void applySplitSettings();

}  // namespace app
