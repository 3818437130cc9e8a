#pragma once
// The preferences (app/core/pref.h) of the account centre, each with its type, the value it
// reads as while unset and whether it is sensitive. Nothing else spells these keys.

#include "app/core/pref.h"

namespace app::pref {

// The user signed up on this device and has not bought a plan since.
inline const Pref<bool> kIsNewUser{QStringLiteral("isNewUser"), false};
inline const Pref<bool> kNeverPurchased{QStringLiteral("userNeverPurchased"), false};
// The in-app messages read, per user id, as JSON text.
inline const Pref<QString> kReadInAppMessages{QStringLiteral("readInAppMsgMetaByUid")};

}  // namespace app::pref
