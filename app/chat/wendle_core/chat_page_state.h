#pragma once
// The chat page (ChatPage.qml) and its state. The state loads the chat texts, then makes the
// ChatController (and through it the ChatClient) for the page's configuration, and owns what
// the page keeps between rebuilds: the message being typed, the pending attachments, the
// reply target, the highlight of a quote jump, the toast, the conversation's rows and the
// list's place. Closing the page closes the controller: polling stops at once and the store
// closes once the feedback in flight has ended (at most 5 s).
//
// The page shows one of four bodies (`body`): "loading" (texts not loaded, no controller, or
// the controller loading), "startPrompt", "error" and "conversation". The list is the QML
// ListView of the conversation (`list`); its rows come from `rows` and register themselves
// while they are built (rowBuilt, rowGone), which is what scrolling to a message asks for.

#include "chat_attachments.h"
#include "chat_config.h"
#include "chat_controller.h"
#include "chat_host.h"
#include "chat_row_model.h"
#include "chat_texts.h"

#include "app/shell/lifecycle.h"

#include <QtQml/qqmlregistration.h>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

class QPropertyAnimation;

namespace app {

class ClockTimer;

// What a chat page is opened with: its configuration and colours.
class ChatSetup : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the page that hosts the chat")
 public:
  ChatSetup(ChatConfig config, ChatTheme theme, QObject* parent = nullptr)
      : QObject(parent), config(std::move(config)), theme(std::move(theme)) {}
  ChatConfig config;
  ChatTheme theme;
};

struct ChatToastState {
  bool isError = false;
  QString text;
  bool operator==(const ChatToastState&) const = default;
};

class ChatPageState : public ScreenState {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(app::ChatSetup* setup READ setup WRITE setSetup NOTIFY setupChanged)
  Q_PROPERTY(QQuickItem* list READ list WRITE setList NOTIFY listChanged)
  Q_PROPERTY(bool ready READ ready NOTIFY changed)
  Q_PROPERTY(QString body READ body NOTIFY changed)
  Q_PROPERTY(QVariantMap texts READ textsMap NOTIFY changed)
  Q_PROPERTY(QVariantMap theme READ themeMap NOTIFY setupChanged)
  Q_PROPERTY(QString fontFamily READ fontFamily CONSTANT)
  Q_PROPERTY(QString startPromptText READ startPromptText NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  Q_PROPERTY(QString errorAction READ errorAction NOTIFY changed)
  Q_PROPERTY(QString headerTitle READ headerTitle NOTIFY changed)
  Q_PROPERTY(QString headerSubtitle READ headerSubtitle NOTIFY changed)
  Q_PROPERTY(bool sessionEnded READ sessionEnded NOTIFY changed)
  Q_PROPERTY(bool ending READ ending NOTIFY changed)
  Q_PROPERTY(bool degraded READ degraded NOTIFY changed)
  Q_PROPERTY(bool attachAllowed READ attachAllowed NOTIFY changed)
  Q_PROPERTY(app::ChatRowModel* rows READ rows CONSTANT)
  Q_PROPERTY(bool canSend READ canSend NOTIFY changed)
  Q_PROPERTY(bool showJumpToLatest READ showJumpToLatest NOTIFY changed)
  Q_PROPERTY(QVariantList pendingAttachments READ pendingAttachmentList NOTIFY changed)
  Q_PROPERTY(QVariantMap replyTarget READ replyTargetMap NOTIFY changed)
  Q_PROPERTY(bool hasReplyTarget READ hasReplyTarget NOTIFY changed)
  Q_PROPERTY(int composerFocusRequests READ composerFocusRequests NOTIFY changed)
  Q_PROPERTY(QString highlightedId READ highlightedId NOTIFY changed)
  Q_PROPERTY(QVariantMap toast READ toastMap NOTIFY toastChanged)
  Q_PROPERTY(QString composerText READ composerText NOTIFY composerTextChanged)
 public:
  // Times of the page.
  static constexpr qint64 kErrorToastMs = 3200;
  static constexpr qint64 kInfoToastMs = 1800;
  static constexpr qint64 kSnackBarMs = 4000;
  static constexpr qint64 kHighlightMs = 1500;
  static constexpr qint64 kAwaitRowMs = 30000;
  static constexpr int kNewestAnimationMs = 500;
  static constexpr int kRevealAnimationMs = 300;
  // A view that asks to be shown (the reason form) comes in within 250 ms, its bottom 4 px
  // above the list's.
  static constexpr int kViewRevealMs = 250;
  static constexpr double kViewRevealMarginPx = 4;
  static constexpr double kRevealAlignment = 0.3;
  static constexpr int kMaxJumpEstimates = 12;
  static constexpr double kNearEndPx = 80;
  static constexpr int kPickMaxWidth = 1920;
  static constexpr int kPickQuality = 70;
  // Copies of picked photos and fetched videos are kept for a day.
  static constexpr qint64 kPrivateFileAgeMs = 24LL * 3600 * 1000;

  explicit ChatPageState(QObject* parent = nullptr);
  ~ChatPageState() override;

  ChatSetup* setup() const { return setup_; }
  void setSetup(ChatSetup* setup);
  QQuickItem* list() const { return list_; }
  void setList(QQuickItem* list);

  bool ready() const { return texts_.has_value() && controller_ != nullptr; }
  QString body() const;
  QVariantMap textsMap() const { return textsMap_; }
  QVariantMap themeMap() const;
  QString fontFamily() const;
  QString startPromptText() const;
  QString errorText() const;
  QString errorAction() const;
  QString headerTitle() const;
  QString headerSubtitle() const;
  bool sessionEnded() const { return controller_ && controller_->sessionEnded(); }
  bool ending() const { return controller_ && controller_->isEnding(); }
  bool degraded() const { return controller_ && controller_->isDegraded(); }
  // The attach control: only while attachments are possible and the session runs.
  bool attachAllowed() const;
  ChatRowModel* rows() const { return rows_; }
  bool canSend() const { return canSend_; }
  bool showJumpToLatest() const { return showJumpToLatest_; }
  QVariantList pendingAttachmentList() const;
  QVariantMap replyTargetMap() const;
  bool hasReplyTarget() const { return replyTarget_.has_value(); }
  // Counts the requests that the message field take the focus (a reply was chosen).
  int composerFocusRequests() const { return composerFocusRequests_; }
  QString highlightedId() const { return highlightedId_.value_or(QString()); }
  QVariantMap toastMap() const;
  QString composerText() const { return composerText_; }

  ChatController* controller() const { return controller_; }
  const std::optional<ChatStrings>& texts() const { return texts_; }
  const std::vector<PendingAttachment>& pendingAttachments() const { return pending_; }
  const std::optional<QuotePreview>& replyTarget() const { return replyTarget_; }
  const std::optional<ChatToastState>& toast() const { return toast_; }
  const std::optional<QString>& pendingJumpId() const { return pendingJumpId_; }
  bool isNearEnd() const;

  // The composer.
  Q_INVOKABLE void composerEdited(const QString& text);
  Q_INVOKABLE void send();
  Q_INVOKABLE void cancelReply();

  // Scrolling and toasts.
  Q_INVOKABLE void scrollToNewest();
  Q_INVOKABLE void showToast(const QString& text, bool isError);

  // The body's actions.
  Q_INVOKABLE void startChat();
  Q_INVOKABLE void retryConnect();
  Q_INVOKABLE void openSupportLink();
  Q_INVOKABLE void endSession();
  Q_INVOKABLE void retrySend(const QString& id);

  // Attachments.
  Q_INVOKABLE void pickAttachment();
  Q_INVOKABLE void pickFromGallery();
  Q_INVOKABLE void pickVideo();
  Q_INVOKABLE void pickDocument();
  // The attach sheet closed without a pick.
  Q_INVOKABLE void attachSheetClosed();
  void checkAttachmentSize(const PickedFile& file, std::optional<AttachmentType> kind);
  void addAttachment(const PickedFile& file, AttachmentType kind);
  Q_INVOKABLE void removeAttachment(int index);
  Q_INVOKABLE void openAttachment(const QString& url);
  // The full-screen image viewer and video page, over the whole window.
  Q_INVOKABLE void openImageViewer(const QString& url, bool local);
  Q_INVOKABLE void openVideoPlayer(const QString& url, bool local);

  // Message actions and quote jumps.
  Q_INVOKABLE void replyTo(const QString& id);
  Q_INVOKABLE void openQuote(qint64 id, const QVariant& sessionId);
  Q_INVOKABLE void jumpToMessage(const QString& id, bool highlight = true);
  Q_INVOKABLE void loadEarlier();
  Q_INVOKABLE void loadSkippedSessions(qint64 firstSessionId);

  // Ratings.
  Q_INVOKABLE void rate(qint64 targetId, bool isSession, const QString& rating);
  Q_INVOKABLE void setFeedbackReason(qint64 targetId, bool isSession, const QString& text);
  Q_INVOKABLE void submitFeedbackReason(qint64 targetId, bool isSession);
  Q_INVOKABLE void skipFeedbackReason(qint64 targetId, bool isSession);
  Q_INVOKABLE void clearReasonFocus(qint64 targetId, bool isSession);
  // Scrolls the list until `item` (a view in one of its rows) shows at the list's bottom,
  // following it while it grows on the way; a view that reaches the list's end is kept there
  // as the newest message is.
  Q_INVOKABLE void revealInList(QQuickItem* item);

  // The rows of the list, while they are built.
  Q_INVOKABLE void rowBuilt(const QString& id, QQuickItem* row);
  Q_INVOKABLE void rowGone(const QString& id, QQuickItem* row);
  QQuickItem* builtRow(const QString& id) const;

  // The jump's steps (also for tests).
  void revealMessage(const QString& id, QQuickItem* row, bool highlight);
  void awaitMessageRow(const QString& id);
  void tryPendingJump();
  void highlightMessage(const QString& id);
  // Runs `action` after the list's next layout, while the page is mounted.
  void afterNextFrame(std::function<void()> action);

 Q_SIGNALS:
  void setupChanged();
  void listChanged();
  void changed();
  void toastChanged();
  void composerTextChanged();
  // The view opens the attach sheet, closes it, focuses the message field.
  void openAttachSheet();
  void closeAttachSheet();

 protected:
  void init() override;

 private Q_SLOTS:
  // Every move of the list.
  void onScroll();
  // The list or its content got taller or shorter (the composer grew or shrank, rows were
  // measured).
  void onListResized();

 private:
  void start();
  QCoro::Task<> loadTexts();
  QCoro::Task<> runStart();
  QCoro::Task<> runStartChat();
  QCoro::Task<> runEndSession();
  QCoro::Task<> runOpenQuote(qint64 id, std::optional<qint64> sessionId);
  QCoro::Task<> runLoadEarlier();
  QCoro::Task<> runLoadSkipped(qint64 firstSessionId);
  QCoro::Task<> runPick(int which);
  void onControllerChanged();
  void pushFullScreen(const QString& page, const QVariantMap& properties);
  void positionAtEnd();
  // Reads whether the list stands at its end and shows or hides the jump button by it.
  void readListPosition();
  void updateJumpToLatest();
  void rebuildRows();
  void recomputeCanSend();
  void notify();
  void stepJump(const QString& id, bool highlight, int attempt, std::optional<double> lastOffset);
  void animateListTo(double y, int durationMs, const QEasingCurve& curve,
                     std::function<void()> done = {});
  void stopListAnimation();
  double listValue(const char* name) const;
  double minExtent() const;
  double maxExtent() const;
  // Where the list shows `item`'s bottom at its own, within its range.
  std::optional<double> revealOffset(QQuickItem* item) const;
  ChatHost* host() const { return host_.get(); }
  std::optional<ChatFeedback> currentFeedback(const FeedbackTarget& target) const;
  QString chatTextOf(const QString& key, const ChatTextValues& values = {}) const;

  QPointer<ChatSetup> setup_;
  std::shared_ptr<ChatHost> host_;
  ChatTheme theme_;
  QPointer<QQuickItem> list_;
  QMetaObject::Connection listScroll_;
  QMetaObject::Connection listResize_;
  QMetaObject::Connection listContent_;
  QMetaObject::Connection listOrigin_;
  bool atEnd_ = true;
  bool resizePending_ = false;
  bool positioning_ = false;
  std::vector<PendingAttachment> pending_;
  ChatController* controller_ = nullptr;
  std::optional<ChatStrings> texts_;
  QVariantMap textsMap_;
  QString composerText_;
  bool canSend_ = false;
  bool showJumpToLatest_ = false;
  std::optional<QString> lastItemId_;
  std::optional<QuotePreview> replyTarget_;
  std::optional<QString> highlightedId_;
  QPointer<ClockTimer> highlightTimer_;
  std::optional<ChatToastState> toast_;
  int toastSerial_ = 0;
  QPointer<ClockTimer> toastTimer_;
  std::optional<QString> pendingJumpId_;
  QHash<QString, QPointer<QQuickItem>> rowKeys_;
  ChatRowModel* rows_;
  QPointer<QPropertyAnimation> listAnimation_;
  bool listAnimationToEnd_ = false;    // the running scroll is one to the newest message
  QPointer<QQuickItem> revealTarget_;  // the view the running scroll brings in
  bool sheetOpen_ = false;
  bool picking_ = false;
  int composerFocusRequests_ = 0;
  bool started_ = false;
};

}  // namespace app
