#pragma once
// Where the QR scanner's pictures come from: a frame source that reports that it started, that
// it failed (no camera, a failing camera, refused access) and each frame. The application's
// own is the system camera (QtMultimedia: QCamera into a QVideoSink); a test registers a
// QrFrameSourceFactory in the locator and feeds frames itself.
//
// Linux has no camera permission to ask for: a refused device shows as unavailable there, and
// "permission denied" reaches the page only from a source that reports it.

#include <QObject>
#include <QVideoFrame>

#include <memory>

class QCamera;
class QMediaCaptureSession;
class QVideoSink;

namespace app {

class QrFrameSource : public QObject {
  Q_OBJECT
 public:
  enum class Failure { unsupported, unavailable, permissionDenied };
  Q_ENUM(Failure)

  using QObject::QObject;
  virtual void start() = 0;
  virtual void stop() = 0;

 Q_SIGNALS:
  void started();
  void failed(app::QrFrameSource::Failure failure);
  void frameArrived(const QVideoFrame& frame);
};

// Makes the scanner page's frame source (a test's, registered in the locator).
class QrFrameSourceFactory {
 public:
  virtual ~QrFrameSourceFactory() = default;
  virtual QrFrameSource* create(QObject* parent) = 0;
};

// The registered factory's source, else the system camera's.
QrFrameSource* makeQrFrameSource(QObject* parent);

// The system's default camera. Without any camera it fails "unsupported"; a camera that does
// not start or reports an error fails "unavailable".
class CameraFrameSource final : public QrFrameSource {
  Q_OBJECT
 public:
  explicit CameraFrameSource(QObject* parent = nullptr);
  ~CameraFrameSource() override;
  void start() override;
  void stop() override;

 private:
  std::unique_ptr<QMediaCaptureSession> session_;
  std::unique_ptr<QCamera> camera_;
  std::unique_ptr<QVideoSink> sink_;
  bool failed_ = false;
};

}  // namespace app
