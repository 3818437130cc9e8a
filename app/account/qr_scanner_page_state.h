#pragma once
// The state of the QR scanner page (route "qrLoginScanner"). Token-returning mode (argument
// "returnToken"): the page closes with the first code it reads, sending nothing. Confirming
// mode: a signed-in device reads a device QR, asks its status with its login token (which names
// the device that shows it), asks the user whether that device may sign in, and sends "approve"
// only when the user agrees ("reject" otherwise); the success view names the device.
//
// Frames come from a QrFrameSource and are read off the GUI thread one at a time. A code held
// in view is handled once; after a failure the same code is tried again 3 s later. A text that
// cannot be a token (over 512 characters, control characters) is refused with "login_failed"
// and never sent; a scanned link is only read, never opened.

#include "qr_frame_source.h"

#include "app/core/clock.h"
#include "app/core/json.h"
#include "app/shell/lifecycle.h"

#include <QtQml/qqmlregistration.h>
#include <QPointer>
#include <QString>
#include <QVariant>

#include <optional>

#include <qcoro/qcorotask.h>

namespace app {

class QrFrameDecoder;
class QrFramePreview;

class QrLoginScannerPageState : public ScreenState {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QVariant returnToken READ returnTokenArgument WRITE setReturnToken NOTIFY changed)
  // Where the frames are shown.
  Q_PROPERTY(QObject* preview READ preview WRITE setPreview NOTIFY changed)
  Q_PROPERTY(bool tokenMode READ tokenMode NOTIFY changed)
  Q_PROPERTY(bool processing READ processing NOTIFY changed)
  Q_PROPERTY(bool success READ success NOTIFY changed)
  Q_PROPERTY(bool ready READ ready NOTIFY changed)
  Q_PROPERTY(bool cameraError READ cameraError NOTIFY changed)
  Q_PROPERTY(QString cameraErrorKey READ cameraErrorKey NOTIFY changed)
  Q_PROPERTY(bool noDetect READ noDetect NOTIFY changed)
  Q_PROPERTY(QString successText READ successText NOTIFY changed)

 public:
  explicit QrLoginScannerPageState(QObject* parent = nullptr);
  ~QrLoginScannerPageState() override;

  QVariant returnTokenArgument() const { return returnToken_; }
  void setReturnToken(const QVariant& value);
  QObject* preview() const;
  void setPreview(QObject* preview);
  bool tokenMode() const { return tokenMode_; }
  bool processing() const { return processing_; }
  bool success() const { return success_; }
  bool ready() const { return ready_; }
  bool cameraError() const { return cameraError_; }
  // "camera_unsupported", "camera_unavailable" or "camera_permission_denied".
  QString cameraErrorKey() const { return cameraErrorKey_; }
  bool noDetect() const { return noDetect_; }
  QString successText() const;
  const Json& device() const { return device_; }
  QrFrameSource* frameSource() const { return source_; }

  // A code the decoder read (tests call it with a text).
  void onDetect(const QString& raw);

 Q_SIGNALS:
  void changed();

 protected:
  void init() override;

 private:
  void cameraStarted();
  void cameraFailed(QrFrameSource::Failure failure);
  void frameArrived(const QVideoFrame& frame);
  QCoro::Task<> confirmScanned(QString token);
  void confirmFailed(const QString& token, const QString& text);
  void showError(const QString& text);
  void forgetCodeLater(const QString& code);

  QVariant returnToken_;
  bool tokenMode_ = false;
  bool processing_ = false;
  bool success_ = false;
  bool ready_ = false;
  bool cameraError_ = false;
  QString cameraErrorKey_;
  bool noDetect_ = false;
  Json device_ = Json::object();
  std::optional<QString> lastCode_;
  QPointer<ClockTimer> hintTimer_;
  QPointer<QrFrameSource> source_;
  QPointer<QrFrameDecoder> decoder_;
  QPointer<QrFramePreview> preview_;
};

// How long the scanner waits before it hints that it sees no code, and before a failed code
// is tried again.
inline constexpr Milliseconds kNoDetectHintDelay{8000};
inline constexpr Milliseconds kFailedCodeRetryDelay{3000};

}  // namespace app
