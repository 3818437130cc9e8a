#pragma once
// The storage health of the application: whether the preferences run read-only or could not
// be saved, and whether the stored user could not be read or saved. The preference store and
// the user state set and clear the flags; the storage notice listens.

#include <QObject>

namespace app {

class AppStatusNotifier : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool prefsReadOnly READ prefsReadOnly NOTIFY changed)
  Q_PROPERTY(bool readOnlyNoticeHeldBack READ readOnlyNoticeHeldBack NOTIFY changed)
  Q_PROPERTY(bool userStoreFailing READ userStoreFailing NOTIFY changed)
  Q_PROPERTY(bool userStoreGaveUp READ userStoreGaveUp NOTIFY changed)
  Q_PROPERTY(bool loginSaveFailed READ loginSaveFailed NOTIFY changed)
  Q_PROPERTY(bool prefsSaveFailed READ prefsSaveFailed NOTIFY changed)
 public:
  bool prefsReadOnly() const { return prefsReadOnly_; }
  bool readOnlyNoticeHeldBack() const { return noticeHeldBack_; }
  bool userStoreFailing() const { return userStoreFailing_; }
  bool userStoreGaveUp() const { return userStoreGaveUp_; }
  bool loginSaveFailed() const { return loginSaveFailed_; }
  bool prefsSaveFailed() const { return prefsSaveFailed_; }

  // Each notifies only on a change, except the two user-store operations marked below.
  void setPrefsReadOnly();
  void clearPrefsReadOnly();
  void releaseReadOnlyNotice();
  void setPrefsSaveFailed();
  void setUserStoreFailing();
  void setUserStoreGaveUp();   // always notifies
  void clearUserStoreFlags();  // always notifies
  void setLoginSaveFailed();

  // All flags false again (tests, and a fresh worker).
  void reset();

 Q_SIGNALS:
  void changed();

 private:
  bool prefsReadOnly_ = false;
  bool noticeHeldBack_ = false;
  bool userStoreFailing_ = false;
  bool userStoreGaveUp_ = false;
  bool loginSaveFailed_ = false;
  bool prefsSaveFailed_ = false;
};

}  // namespace app
