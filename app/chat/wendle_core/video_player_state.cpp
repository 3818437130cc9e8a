/*
 * Takes a video page from its source to a running player. init() judges the source: a local file
 * goes straight to makePlayer(), an https address first passes through fetchAndPlay(), which hands
 * over the fetched file, and the rest ends in fail(). From then on the player's signals reach
 * onPlayerValue(), which folds them into the page's flags and starts playback once the media is
 * loaded. Source and locality are fixed after mounting, while the video output may come before or
 * after the player.
 */
#include "video_player_state.h"

#include "chat_attachments.h"
#include "chat_files.h"
#include "chat_logging.h"
#include "chat_page_state.h"

#include "app/core/startup.h"

#include <QAudioOutput>
#include <QFileInfo>
#include <QMediaPlayer>

namespace app {

VideoPlayerPageState::VideoPlayerPageState(QObject* parent) : ScreenState(parent) {}

VideoPlayerPageState::~VideoPlayerPageState() { dispose(); }

void VideoPlayerPageState::setSource(const QString& source) {
  // init() reads the source once, so a change after mounting would show an address that is not the
  // one playing.
  if (source == source_ || isMounted()) return;
  source_ = source;
  Q_EMIT changed();
}

void VideoPlayerPageState::setLocal(bool local) {
  if (local == local_ || isMounted()) return;
  local_ = local;
  Q_EMIT changed();
}

void VideoPlayerPageState::setOrigin(ChatPageState* origin) {
  if (origin == origin_) return;
  origin_ = origin;
  Q_EMIT changed();
}

void VideoPlayerPageState::setVideoOutput(QObject* output) {
  if (output == videoOutput_) return;
  videoOutput_ = output;
  // Covers an output that arrives after the player was made; makePlayer() covers the other order.
  if (player_) player_->setVideoOutput(output);
  Q_EMIT changed();
}

void VideoPlayerPageState::init() {
  onDispose([this] {
    if (!player_) return;
    // The signals are cut before stop(), which changes the playback state and would otherwise call
    // onPlayerValue() during the teardown.
    disconnect(player_, nullptr, this, nullptr);
    player_->stop();
    delete player_;
    player_ = nullptr;
    delete audio_;
    audio_ = nullptr;
  });
  if (!source_.startsWith(QLatin1String("http"))) {
    // A local path: only the customer's own pick, and only while it is there.
    if (!local_ || !QFileInfo(source_).isFile()) {
      fail();
      return;
    }
    makePlayer(QUrl::fromLocalFile(source_));
    return;
  }
  const QUrl url(source_, QUrl::StrictMode);
  // A plain http address gets past the prefix test above and fails here because of its scheme.
  if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty()) {
    fail();
    return;
  }
  runGuarded(fetchAndPlay(url));
}

QCoro::Task<> VideoPlayerPageState::fetchAndPlay(QUrl url) {
  // The page can go away during the download, so the guard is taken before the wait and tested
  // before any member is used again.
  QPointer<ScreenState> mounted = guard();
  std::shared_ptr<ChatHttpClient> http;
  if (origin_ && origin_->controller()) http = origin_->controller()->config().httpClient;
  // A service video may be as large as a video the customer may send.
  const std::optional<QString> file = co_await fetchChatVideo(
      http, url.toString(QUrl::FullyEncoded), attachmentSizeLimit(AttachmentType::video));
  if (!mounted || !isMounted()) co_return;
  if (!file) {
    fail();
    co_return;
  }
  makePlayer(QUrl::fromLocalFile(*file));
}

void VideoPlayerPageState::fail() {
  failed_ = true;
  Q_EMIT changed();
}

void VideoPlayerPageState::makePlayer(const QUrl& file) {
  player_ = new QMediaPlayer(this);
  audio_ = new QAudioOutput(this);
  player_->setAudioOutput(audio_);
  if (videoOutput_) player_->setVideoOutput(videoOutput_);
  connect(player_, &QMediaPlayer::playbackStateChanged, this, &VideoPlayerPageState::onPlayerValue);
  connect(player_, &QMediaPlayer::mediaStatusChanged, this, &VideoPlayerPageState::onPlayerValue);
  connect(player_, &QMediaPlayer::errorOccurred, this, &VideoPlayerPageState::onPlayerValue);
  connect(player_, &QMediaPlayer::positionChanged, this, &VideoPlayerPageState::progressChanged);
  connect(player_, &QMediaPlayer::durationChanged, this, &VideoPlayerPageState::progressChanged);
  connect(player_, &QMediaPlayer::bufferProgressChanged, this,
          &VideoPlayerPageState::progressChanged);
  // Set last, when the output and all signals are connected, so no status change of the loading is
  // missed.
  player_->setSource(file);
}

void VideoPlayerPageState::onPlayerValue() {
  if (!isMounted() || !player_) return;
  const QMediaPlayer::MediaStatus status = player_->mediaStatus();
  const bool failed =
      player_->error() != QMediaPlayer::NoError || status == QMediaPlayer::InvalidMedia;
  const bool initialised =
      status == QMediaPlayer::LoadedMedia || status == QMediaPlayer::BufferingMedia ||
      status == QMediaPlayer::BufferedMedia || status == QMediaPlayer::StalledMedia ||
      status == QMediaPlayer::EndOfMedia;
  const bool playing = player_->playbackState() == QMediaPlayer::PlayingState;
  const bool buffering =
      status == QMediaPlayer::BufferingMedia || status == QMediaPlayer::StalledMedia;
  // Worked out before ready_ is updated below, so it holds only for the first loaded status. Later
  // buffering or the end of the media does not start playback again.
  const bool becameReady = initialised && !ready_ && !failed;
  if (failed && !failed_)
    qCInfo(lcChat) << "a chat video failed to play:" << player_->errorString();
  if (playing == playing_ && buffering == buffering_ && failed == failed_ &&
      (initialised || ready_) == ready_)
    return;
  playing_ = playing;
  buffering_ = buffering;
  // Failure and readiness latch: a later status without an error does not take the page out of the
  // failed state.
  failed_ = failed_ || failed;
  ready_ = ready_ || initialised;
  Q_EMIT changed();
  // Playback starts once the player is initialised.
  if (becameReady) player_->play();
}

qint64 VideoPlayerPageState::position() const { return player_ ? player_->position() : 0; }
qint64 VideoPlayerPageState::duration() const { return player_ ? player_->duration() : 0; }
double VideoPlayerPageState::buffered() const { return player_ ? player_->bufferProgress() : 0; }

void VideoPlayerPageState::toggleControls() {
  showControls_ = !showControls_;
  Q_EMIT changed();
}

void VideoPlayerPageState::togglePlay() {
  // Until the media has loaded the button does nothing, as playback starts by itself at that
  // point.
  if (!player_ || !ready_) return;
  if (player_->playbackState() == QMediaPlayer::PlayingState)
    player_->pause();
  else
    player_->play();
}

void VideoPlayerPageState::seek(double positionMs) {
  // A position before the start is raised to zero: -250 seeks to 0.
  if (player_ && ready_) player_->setPosition(std::max<qint64>(0, qint64(positionMs)));
}

}  // namespace app
