/*
 * Supplies frames from a registered factory's source or else from the default camera. The camera
 * source builds its capture objects on the first start() and forwards their signals as its own;
 * stop() keeps them for the next start().
 */
#include "qr_frame_source.h"

#include "app/core/service_locator.h"

#include <QCamera>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QVideoSink>

namespace app {

QrFrameSource* makeQrFrameSource(QObject* parent) {
  if (auto factory = ServiceLocator::instance().find<QrFrameSourceFactory>())
    return factory->create(parent);
  return new CameraFrameSource(parent);
}

CameraFrameSource::CameraFrameSource(QObject* parent) : QrFrameSource(parent) {}

CameraFrameSource::~CameraFrameSource() {
  if (camera_) camera_->stop();
}

void CameraFrameSource::start() {
  // A failure is final for this object: later starts do nothing and later errors are not reported.
  if (failed_) return;
  if (QMediaDevices::videoInputs().isEmpty()) {
    failed_ = true;
    Q_EMIT failed(Failure::unsupported);
    return;
  }
  // Built and connected once, so a restart after stop() doesn't deliver each signal twice.
  if (!camera_) {
    session_ = std::make_unique<QMediaCaptureSession>();
    camera_ = std::make_unique<QCamera>(QMediaDevices::defaultVideoInput());
    sink_ = std::make_unique<QVideoSink>();
    session_->setCamera(camera_.get());
    session_->setVideoSink(sink_.get());
    connect(camera_.get(), &QCamera::activeChanged, this, [this](bool active) {
      if (active) Q_EMIT started();
    });
    connect(camera_.get(), &QCamera::errorOccurred, this,
            [this](QCamera::Error error, const QString&) {
              // The flag is set before the signal, so a start() called from a slot returns at
              // once.
              if (error == QCamera::NoError || failed_) return;
              failed_ = true;
              Q_EMIT failed(Failure::unavailable);
            });
    connect(sink_.get(), &QVideoSink::videoFrameChanged, this,
            [this](const QVideoFrame& frame) { Q_EMIT frameArrived(frame); });
  }
  camera_->start();
}

void CameraFrameSource::stop() {
  if (camera_) camera_->stop();
}

}  // namespace app
