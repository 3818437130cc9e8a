#pragma once
// The start-up screen of the route "init". Its state runs the second half of the start-up,
// the part that needs a screen: the tunnel bridge's access and init calls, the device
// context, the stored user, the choice of the API host, the first load of data from it, the
// privacy-policy consent, the notification permission and the first real screen; afterwards
// it removes stale preferences. The view shows a progress bar with a percentage and a status
// text (an error, or the notice that the start-up is stuck).
//
// The sequence belongs to a run object that outlives the view (the init watch logs on after
// the view is gone); every step that touches the view checks that it is still mounted.

#include "app/backend/host_state.h"
#include "app/shell/lifecycle.h"

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

namespace app {

struct SplashRun;

class SplashScreenState : public app::ScreenState {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(int progress READ progress NOTIFY changed)
  Q_PROPERTY(double progressFraction READ progressFraction NOTIFY changed)
  Q_PROPERTY(QString percentText READ percentText NOTIFY changed)
  Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
  Q_PROPERTY(QString logoPath READ logoPath NOTIFY changed)
  Q_PROPERTY(QString loadingTemplate READ loadingTemplate CONSTANT)
 public:
  using ScreenState::ScreenState;
  ~SplashScreenState() override;

  int progress() const { return progress_; }
  double progressFraction() const { return fractionOf(progress_); }
  QString percentText() const { return percentOf(progress_); }
  QString statusText() const { return statusText_; }
  QString logoPath() const { return logoPath_; }
  QString loadingTemplate() const {
    return QStringLiteral("assets/images/themes/{{theme}}/loading.png");
  }

  // Fill progress ÷ max(progress, 10), and that fraction as a whole percentage.
  static double fractionOf(int progress);
  static QString percentOf(int progress);

  void advanceProgress();
  void setStatusText(const QString& text);

  // The keys that survive the clean-up (44).
  static const QStringList& keepList();

 protected:
  void init() override;

 Q_SIGNALS:
  void changed();

 private:
  int progress_ = 0;
  QString statusText_;
  QString logoPath_;
  std::shared_ptr<SplashRun> run_;
};

// The device-context step (AppConfigService::initialize) and the host lists are shared with
// the background runs; these are the splash's own steps, usable alone.
namespace splash {
// Removes the legacy settings file of the brand ("quorvane.json", "plenvik.json" or
// "tivara.json") from the log directory; a brand word that is not one of those three deletes
// nothing.
QCoro::Task<> deleteLegacyFile();
// Deletes a file, retrying a file-system failure after a second, `retries` times.
QCoro::Task<> deleteFileWithRetry(QString path, int retries = 5);
// Removes every preference key that is not on the keep-list.
QCoro::Task<> cleanUpPreferences();
// The run of the visit that is going on (tests).
std::shared_ptr<SplashRun> currentRun();
// The state of the start-up screen on view, none without one.
SplashScreenState* currentState();
QCoro::Task<> finish();
// What the screen runs after its first frame: by default the whole start-up sequence. Tests of
// other screens, which only need the start-up screen to pass on, register PassOn.
class Sequence {
 public:
  virtual ~Sequence() = default;
  virtual QCoro::Task<> run(std::shared_ptr<SplashRun> visit);
};
// Opens the first screen as the last step does (`finish`), without consent or clean-up.
class PassOn final : public Sequence {
 public:
  QCoro::Task<> run(std::shared_ptr<SplashRun> visit) override;
};
}  // namespace splash

}  // namespace app
