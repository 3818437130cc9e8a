#pragma once
// The video page of a chat attachment (VideoPlayerPage.qml): a service video (https only,
// fetched through the chat's HTTP client, GStreamer's own TLS would not know the app's trusted
// roots) or the customer's own picked file, played with QtMultimedia's MediaPlayer. Anything
// else, a missing file, a fetch or player failure ends in the failed view.

#include "app/shell/lifecycle.h"

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QVariantMap>

#include <qcoro/qcorotask.h>

class QAudioOutput;
class QMediaPlayer;

namespace app {

class ChatPageState;

class VideoPlayerPageState : public ScreenState {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString source READ source WRITE setSource NOTIFY changed)
  Q_PROPERTY(bool local READ local WRITE setLocal NOTIFY changed)
  Q_PROPERTY(app::ChatPageState* origin READ origin WRITE setOrigin NOTIFY changed)
  Q_PROPERTY(QObject* videoOutput READ videoOutput WRITE setVideoOutput NOTIFY changed)
  Q_PROPERTY(bool showControls READ showControls NOTIFY changed)
  Q_PROPERTY(bool playing READ playing NOTIFY changed)
  Q_PROPERTY(bool buffering READ buffering NOTIFY changed)
  Q_PROPERTY(bool failed READ failed NOTIFY changed)
  Q_PROPERTY(bool ready READ ready NOTIFY changed)
  Q_PROPERTY(double position READ positionMs NOTIFY progressChanged)
  Q_PROPERTY(double duration READ durationMs NOTIFY progressChanged)
  Q_PROPERTY(double buffered READ buffered NOTIFY progressChanged)
 public:
  explicit VideoPlayerPageState(QObject* parent = nullptr);
  ~VideoPlayerPageState() override;

  QString source() const { return source_; }
  void setSource(const QString& source);
  bool local() const { return local_; }
  void setLocal(bool local);
  ChatPageState* origin() const { return origin_; }
  void setOrigin(ChatPageState* origin);
  QObject* videoOutput() const { return videoOutput_; }
  void setVideoOutput(QObject* output);

  bool showControls() const { return showControls_; }
  bool playing() const { return playing_; }
  bool buffering() const { return buffering_; }
  bool failed() const { return failed_; }
  bool ready() const { return ready_; }
  qint64 position() const;
  qint64 duration() const;
  double positionMs() const { return static_cast<double>(position()); }
  double durationMs() const { return static_cast<double>(duration()); }
  double buffered() const;
  QMediaPlayer* player() const { return player_; }

  Q_INVOKABLE void toggleControls();
  Q_INVOKABLE void togglePlay();
  Q_INVOKABLE void seek(double positionMs);

 Q_SIGNALS:
  void changed();
  void progressChanged();

 protected:
  void init() override;

 private:
  QCoro::Task<> fetchAndPlay(QUrl url);
  void makePlayer(const QUrl& file);
  void onPlayerValue();
  void fail();

  QString source_;
  bool local_ = false;
  QPointer<ChatPageState> origin_;
  QPointer<QObject> videoOutput_;
  QMediaPlayer* player_ = nullptr;
  QAudioOutput* audio_ = nullptr;
  bool showControls_ = true;
  bool playing_ = false;
  bool buffering_ = false;
  bool failed_ = false;
  bool ready_ = false;
};

}  // namespace app
