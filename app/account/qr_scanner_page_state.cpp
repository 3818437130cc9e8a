/*
 * Takes frames from the source to the preview and the decoder, and turns the decoded text into
 * either a returned token or a confirmed sign-in. onDetect() is the gate: it drops repeats through
 * lastCode_ and sets processing_, which holds off further decoding. In confirming mode the camera
 * stops while confirmScanned() asks the server and the user, and starts again after a rejection or
 * a failure. Success leaves it stopped.
 */
#include "qr_scanner_page_state.h"

#include "account_logging.h"
#include "qr_decoder.h"
#include "qr_frame_preview.h"
#include "qr_sign_in.h"
#include "sign_in_requests.h"

#include "app/core/app_config.h"
#include "app/core/locale_model.h"
#include "app/core/service_locator.h"
#include "app/core/startup.h"
#include "app/shell/dialogs.h"
#include "app/shell/router.h"
#include "app/shell/snack_bar.h"
#include "app/shell/state_providers.h"

namespace app {

namespace {
QString translated(const QString& key, const LocaleModel::Lookup& lookup = {}) {
  return service<LocaleModel>().translate(key, lookup);
}
}  // namespace

QrLoginScannerPageState::QrLoginScannerPageState(QObject* parent) : ScreenState(parent) {}

QrLoginScannerPageState::~QrLoginScannerPageState() { dispose(); }

void QrLoginScannerPageState::setReturnToken(const QVariant& value) {
  returnToken_ = value;
  // A real bool is taken as it is; other values go by isTruthy().
  tokenMode_ = value.typeId() == QMetaType::Bool ? value.toBool() : isTruthy(value);
  Q_EMIT changed();
}

QObject* QrLoginScannerPageState::preview() const { return preview_; }

void QrLoginScannerPageState::setPreview(QObject* preview) {
  // An object of another type becomes null, and frameArrived() then skips the preview.
  preview_ = qobject_cast<QrFramePreview*>(preview);
  Q_EMIT changed();
}

void QrLoginScannerPageState::init() {
  decoder_ = new QrFrameDecoder(this);
  connect(decoder_, &QrFrameDecoder::decoded, this, &QrLoginScannerPageState::onDetect);
  source_ = makeQrFrameSource(this);
  connect(source_, &QrFrameSource::started, this, &QrLoginScannerPageState::cameraStarted);
  connect(source_, &QrFrameSource::failed, this, &QrLoginScannerPageState::cameraFailed);
  connect(source_, &QrFrameSource::frameArrived, this, &QrLoginScannerPageState::frameArrived);
  onDispose([this] {
    if (hintTimer_) hintTimer_->stop();
    if (source_) source_->stop();
  });
  // Started last, after the connections: without a camera, start() reports the failure before it
  // returns.
  source_->start();
}

QString QrLoginScannerPageState::successText() const {
  const QString name = describeQrDevice(device_);
  if (name.isEmpty()) return translated(QStringLiteral("qr_login_success_desc"));
  LocaleModel::Lookup lookup;
  lookup.params.insert(QStringLiteral("device"), name);
  return translated(QStringLiteral("qr_login_success_device"), lookup);
}

void QrLoginScannerPageState::cameraStarted() {
  if (!isMounted()) return;
  ready_ = true;
  cameraError_ = false;
  noDetect_ = false;
  Q_EMIT changed();
  // The camera also restarts after a rejected or failed code, so the hint delay is counted anew
  // from the latest start.
  if (hintTimer_) hintTimer_->stop();
  hintTimer_ = singleShot(kNoDetectHintDelay, this, [this] {
    if (!isMounted() || success_) return;
    noDetect_ = true;
    Q_EMIT changed();
  });
}

void QrLoginScannerPageState::cameraFailed(QrFrameSource::Failure failure) {
  // Only the first failure is kept until cameraStarted() clears the error.
  if (!isMounted() || cameraError_) return;
  cameraError_ = true;
  switch (failure) {
    case QrFrameSource::Failure::permissionDenied:
      cameraErrorKey_ = QStringLiteral("camera_permission_denied");
      break;
    case QrFrameSource::Failure::unsupported:
      cameraErrorKey_ = QStringLiteral("camera_unsupported");
      break;
    case QrFrameSource::Failure::unavailable:
      cameraErrorKey_ = QStringLiteral("camera_unavailable");
      break;
  }
  Q_EMIT changed();
}

void QrLoginScannerPageState::frameArrived(const QVideoFrame& frame) {
  if (!isMounted()) return;
  if (preview_) preview_->setFrame(frame);
  // The preview above stays live while a code is processed; only decoding pauses. A frame the
  // decoder refuses is simply lost, as another one follows.
  if (processing_ || success_ || !decoder_) return;
  decoder_->offer(frame);
}

void QrLoginScannerPageState::onDetect(const QString& raw) {
  if (!isMounted() || processing_ || success_ || raw.isEmpty()) return;
  const std::optional<QString> token = scannedQrToken(raw);
  const QString code = token.value_or(raw);
  // A code held in view is decoded again and again; comparing with the last one handles it once.
  // Reading a different code replaces lastCode_, after which the earlier one counts as new.
  if (lastCode_ == code) return;
  lastCode_ = code;
  if (!token) {
    // Nothing that could be a token is sent; the same text is refused again 3 s later.
    showError(QString());
    forgetCodeLater(code);
    return;
  }
  // In token mode this stays set, so no second code is returned while the page closes.
  processing_ = true;
  if (tokenMode_) {
    service<AppRouter>().popFrom(this, *token);
    return;
  }
  Q_EMIT changed();
  if (source_) source_->stop();
  runGuarded(confirmScanned(*token));
}

// The token is taken by value because the coroutine outlives the caller's variable.
QCoro::Task<> QrLoginScannerPageState::confirmScanned(QString token) {
  QPointer<QrLoginScannerPageState> self(this);
  std::optional<QString> failureText;
  bool sessionEnded = false;
  bool rejected = false;
  Json device;
  try {
    // The code's own status names the device that shows it; only the user's yes approves it.
    const QrStatus status = co_await inspectScannedQr(userModel(), token);
    if (!self || !self->isMounted()) co_return;
    if (status.kind == QrStatus::Kind::scanned) {
      const bool agreed = co_await askQrApproval(status.device);
      if (!self || !self->isMounted()) co_return;
      const QString action = agreed ? QStringLiteral("approve") : QStringLiteral("reject");
      device = co_await confirmQrLogin(userModel(), token, action);
      // An empty answer falls back to the device named by the status, so successText() can still
      // name it.
      if (device.empty()) device = status.device;
      rejected = !agreed;
    } else if (status.kind == QrStatus::Kind::expired) {
      failureText = qrLoginErrorText(QStringLiteral("expired qr token"));
    } else if (status.kind == QrStatus::Kind::declined) {
      failureText = qrLoginErrorText(QStringLiteral("qr token bound to another device"));
    } else {
      failureText = qrLoginErrorText(QStringLiteral("invalid qr login mode"));
    }
  } catch (const SessionEnded&) {
    sessionEnded = true;
  } catch (...) {
    // An empty text still counts as a failure, because the optional is set; showError() replaces
    // it with the general message.
    failureText = failureMessage(std::current_exception()).value_or(QString());
  }
  if (!self || !self->isMounted()) co_return;
  // processing_ stays set and the camera stays off, so no further code is taken once the session
  // has ended.
  if (sessionEnded) co_return;
  if (failureText) {
    self->confirmFailed(token, *failureText);
    co_return;
  }
  self->processing_ = false;
  // Unlike a failure, a rejection doesn't call forgetCodeLater(), so lastCode_ keeps blocking this
  // code until another one is read.
  if (rejected) {
    // The code stays refused while it is held in view; the camera goes on for another.
    Q_EMIT self->changed();
    if (self->source_) self->source_->start();
    co_return;
  }
  if (self->hintTimer_) self->hintTimer_->stop();
  self->device_ = device;
  self->success_ = true;
  Q_EMIT self->changed();
}

void QrLoginScannerPageState::confirmFailed(const QString& token, const QString& text) {
  // Cleared before the camera restarts, since frameArrived() passes nothing to the decoder while
  // it is set.
  processing_ = false;
  Q_EMIT changed();
  if (source_) source_->start();
  showError(text);
  forgetCodeLater(token);
}

void QrLoginScannerPageState::forgetCodeLater(const QString& code) {
  QPointer<QrLoginScannerPageState> self(this);
  singleShot(kFailedCodeRetryDelay, this, [self, code] {
    // The comparison protects a newer code: if A fails and B is read one second later, A's timer
    // finds B and leaves it in place.
    if (self && self->isMounted() && self->lastCode_ == code) self->lastCode_.reset();
  });
}

void QrLoginScannerPageState::showError(const QString& text) {
  if (!isMounted()) return;
  SnackBar& snack = service<SnackBar>();
  // Hides a message still on show, so the new one takes its place.
  snack.hide();
  snack.show(text.isEmpty() ? translated(QStringLiteral("login_failed")) : text, Milliseconds(2000),
             QColor::fromRgba(kErrorRed));
}

}  // namespace app
