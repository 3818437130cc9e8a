/*
 * Holds the storage-health flags and tells listeners through the single changed() signal, which
 * does not say which flag moved. The setters hand their flags to assign(), which writes them all
 * before a signal goes out, so a slot sees related flags already in agreement. Read-only mode and
 * its held-back notice go on together, but the notice can be released alone.
 */
#include "app_status.h"

namespace app {

namespace {
// Sets the flags and reports whether any of them changed.
bool assign(std::initializer_list<std::pair<bool*, bool>> flags) {
  bool changed = false;
  for (auto [flag, value] : flags) {
    // The comparison must come before the write below; the short circuit skips only comparisons,
    // so later flags are still written.
    changed = changed || *flag != value;
    *flag = value;
  }
  return changed;
}
}  // namespace

void AppStatusNotifier::setPrefsReadOnly() {
  if (assign({{&prefsReadOnly_, true}, {&noticeHeldBack_, true}})) Q_EMIT changed();
}
void AppStatusNotifier::clearPrefsReadOnly() {
  if (assign({{&prefsReadOnly_, false}, {&noticeHeldBack_, false}})) Q_EMIT changed();
}
void AppStatusNotifier::releaseReadOnlyNotice() {
  if (assign({{&noticeHeldBack_, false}})) Q_EMIT changed();
}
void AppStatusNotifier::setPrefsSaveFailed() {
  if (assign({{&prefsSaveFailed_, true}})) Q_EMIT changed();
}
void AppStatusNotifier::setUserStoreFailing() {
  if (assign({{&userStoreFailing_, true}})) Q_EMIT changed();
}
void AppStatusNotifier::setUserStoreGaveUp() {
  assign({{&userStoreFailing_, false}, {&userStoreGaveUp_, true}});
  Q_EMIT changed();
}
void AppStatusNotifier::clearUserStoreFlags() {
  assign({{&userStoreFailing_, false}, {&userStoreGaveUp_, false}});
  Q_EMIT changed();
}
void AppStatusNotifier::setLoginSaveFailed() {
  if (assign({{&loginSaveFailed_, true}})) Q_EMIT changed();
}

void AppStatusNotifier::reset() {
  // The result is dropped, so no changed() goes out.
  assign({{&prefsReadOnly_, false},
          {&noticeHeldBack_, false},
          {&userStoreFailing_, false},
          {&userStoreGaveUp_, false},
          {&loginSaveFailed_, false},
          {&prefsSaveFailed_, false}});
}

}  // namespace app
