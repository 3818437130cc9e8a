#pragma once
// The update check: the newest version of the remote update record against the running one,
// the prompt (forced updates keep coming back), the store link or the download of
// "plenvik_mac.pkg" over https into a new private folder, handed to the update bridge
// ("com.quorvane.app/inAppUpdate"), whose helper installs it and ends the application.

#include "app/shell/lifecycle.h"

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace app {

struct UpdateCheckOptions {
  bool useChannelSetting = true;
  bool refreshConfig = true;
  bool manual = true;
};

// One check; returns once the prompt was shown or the check ended. A check that starts while
// one runs returns at once.
QCoro::Task<> checkForUpdate(UpdateCheckOptions options = {});
// The in-progress mark ("isUpdating" of the update record).
bool updateInProgress();
void setUpdateInProgress(bool on);
// The update link: "manifest" in the link's path becomes "manifest_<language>" for languages
// other than "en" (host and query untouched), then "v=<version>" joins the query.
QString updateLinkFor(const QString& url, const QString& language, const QString& version);
// After the account deletion: home, then a check when one was marked as running.
QCoro::Task<> resumeUpdateCheckAfterDeletion();

// The dialogs of the check: the class itself shows the shared ones; a test registers its own
// in the locator to answer them.
class UpdateDialogs {
 public:
  virtual ~UpdateDialogs() = default;
  // The update prompt; true when its button was pressed.
  virtual QCoro::Task<QVariant> showPrompt(QString prompt, bool forced);
  // The progress dialog (UpdateProgressDialog.qml); completes when it closes.
  virtual QCoro::Task<QVariant> showProgress(QString link, bool forced);
  // The no-update dialog.
  virtual QCoro::Task<> showNoUpdate();
};
// The wait of an automatic check before its prompt.
inline constexpr std::chrono::milliseconds kAutomaticUpdateDelay{300};

// The download and installation of the progress dialog.
class UpdateProgressDialogState : public ScreenState {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString link READ link WRITE setLink NOTIFY changed)
  Q_PROPERTY(double percentage READ percentage NOTIFY changed)
  Q_PROPERTY(QString errorKey READ errorKey NOTIFY changed)
  Q_PROPERTY(bool failed READ failed NOTIFY changed)
  Q_PROPERTY(bool fallbackRunning READ fallbackRunning NOTIFY changed)
  Q_PROPERTY(QString packagePath READ packagePath NOTIFY changed)
 public:
  static constexpr std::chrono::seconds kFallback{30};

  explicit UpdateProgressDialogState(QObject* parent = nullptr);
  ~UpdateProgressDialogState() override;

  QString link() const { return link_; }
  void setLink(const QString& link);
  double percentage() const { return percentage_; }
  QString errorKey() const { return errorKey_; }
  bool failed() const { return failed_; }
  bool fallbackRunning() const;
  QString packagePath() const { return packagePath_; }

  Q_INVOKABLE void openDownloadLink();
  QCoro::Task<> downloadAndInstall();

 Q_SIGNALS:
  void changed();

 protected:
  void init() override;

 private:
  void fail(const QString& key);
  void progress(qint64 received, qint64 total);

  QString link_;
  double percentage_ = 0;
  QString errorKey_;
  bool failed_ = false;
  std::optional<bool> linkOpened_;
  QString packagePath_;
  QPointer<class ClockTimer> fallback_;
};

}  // namespace app
