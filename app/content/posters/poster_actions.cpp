/*
 * Mails a poster's code and stores a gift poster's texts, both as POST requests whose answer
 * counts as done only when its status is "ok". Each job has an inner coroutine, which gets the
 * client and the token and throws on failure, and an outer one, which reads the current user's
 * token and passes a failure to the user model. For the mail, the card's object sits on top:
 * send() checks the address and starts run(), which writes the outcome back if the card still
 * exists. Text updates of one code queue through PosterTextUpdates when the locator has one;
 * without it they run unordered.
 */
#include "poster_actions.h"

#include "app/account/account_validators.h"
#include "app/account/login_page_state.h"
#include "app/account_centre/user_model.h"
#include "app/backend/api_client.h"
#include "app/backend/api_errors.h"
#include "app/core/errors.h"
#include "app/core/locale_model.h"
#include "app/core/service_locator.h"
#include "app/core/startup.h"
#include "app/shell/dialogs.h"
#include "app/shell/state_providers.h"

#include <exception>

namespace app {

namespace {

// A missing key and a value that is not a string both give an empty text, so an answer with a
// malformed status is treated as a refusal.
QString member(const Json& map, const char* key) {
  if (!map.is_object() || !map.contains(key) || !map[key].is_string()) return {};
  return toQString(map[key]);
}

}  // namespace

QCoro::Task<Json> requestPosterEmail(std::shared_ptr<BackendApiClient> client, QString token,
                                     PosterEmail email) {
  Json params = Json::object();
  params["token"] = toStd(token);
  params["to"] = toStd(email.address);
  params["pass_type"] = toStd(email.passType);
  // An absent code or link leaves its key out of the request instead of sending it empty.
  if (email.code) params["redeem_code"] = toStd(*email.code);
  params["sender_name"] = toStd(email.sender);
  params["message"] = toStd(email.message);
  if (email.link) params["qr_link"] = toStd(*email.link);
  RequestOptions options;
  options.transport = QStringLiteral("post");
  options.params = std::move(params);
  options.timeout = Milliseconds(60000);
  const ApiResult result =
      co_await client->request(QStringLiteral("/api/v3/email/poster"), std::move(options));
  // A failed call and a refusal in a delivered answer are separate cases: the first is thrown
  // here, the second below from the answer's own status.
  if (result.isError()) throw ApiException::fromErrorMap(result.error());
  const Json& data = result.data();
  if (member(data, "status") != QLatin1String("ok")) {
    // A refusal without a reason reads as the service being unavailable.
    const QString reason = member(data, "reason");
    throw AppError(reason.isEmpty() ? service<LocaleModel>().translate(QStringLiteral("error_503"))
                                    : reason);
  }
  co_return data;
}

QCoro::Task<> emailPosterCode(PosterEmail email) {
  const UserRecord* user = userModel().currentUser();
  // The token is copied before the wait, so the user record is not touched after it.
  const QString token = user ? user->token : QString();
  std::exception_ptr failure;
  try {
    co_await requestPosterEmail(backendApi(), token, std::move(email));
  } catch (...) {
    failure = std::current_exception();
  }
  // handleApiError gives back the exception to throw, which may be of another type than the one
  // caught.
  if (failure) std::rethrow_exception(userModel().handleApiError(failure));
}

QCoro::Task<> requestStoreCreditPosterUpdate(std::shared_ptr<BackendApiClient> client,
                                             QString token, QString code, QString message,
                                             QString sender) {
  Json params = Json::object();
  params["token"] = toStd(token);
  params["cardno"] = toStd(code);
  params["sender_name"] = toStd(sender);
  params["message"] = toStd(message);
  // No timeout is set here, unlike for the mail, so the default of RequestOptions holds.
  RequestOptions options;
  options.transport = QStringLiteral("post");
  options.params = std::move(params);
  const ApiResult result = co_await client->request(
      QStringLiteral("/api/v3/store_credit/poster/update"), std::move(options));
  if (result.isError()) throw ApiException::fromErrorMap(result.error());
  const Json& data = result.data();
  if (member(data, "status") != QLatin1String("ok")) {
    const QString reason = member(data, "reason");
    throw AppError(reason.isEmpty() ? service<LocaleModel>().translate(QStringLiteral("error_503"))
                                    : reason);
  }
}

std::shared_ptr<AsyncEvent> PosterTextUpdates::start(const QString& code) {
  auto update = std::make_shared<AsyncEvent>();
  // An insert replaces an entry of the same code, so the caller must have found running() empty
  // first; otherwise the earlier update drops out of the table while still on its way.
  running_.insert(code, update);
  return update;
}

void PosterTextUpdates::finish(const QString& code, const std::shared_ptr<AsyncEvent>& update) {
  // Only the update's own entry is removed, and before the event is set: a waiter resumed by set()
  // must not find the ended update still registered.
  if (running_.value(code) == update) running_.remove(code);
  update->set();  // the waiting update starts from here
}

// Say update 1 is on its way while 2 and 3 of the same code wait. When 1 ends, 2 sees that serial
// 3 is the latest and gives up without a request, 3 sends its texts, and 1 returns none because it
// was overtaken.
QCoro::Task<std::optional<StoreCredit>> updateStoreCreditPoster(QString code, QString message,
                                                                QString sender) {
  // Held across the waits: the record of the updates lives as long as one runs.
  std::shared_ptr<PosterTextUpdates> updates = ServiceLocator::instance().find<PosterTextUpdates>();
  const quint64 serial = updates ? updates->begin(code) : 0;
  std::shared_ptr<AsyncEvent> mine;
  if (updates) {
    // The table is read again after each wait, and nothing suspends between the empty look-up and
    // start(), so a code has one registered update at a time.
    while (std::shared_ptr<AsyncEvent> running = updates->running(code)) {
      co_await running->wait();
      if (!updates->isLatest(code, serial)) co_return std::nullopt;  // newer texts go instead
    }
    mine = updates->start(code);
  }
  // The user is read after the queueing, so the request carries the token valid at that moment and
  // not the one from the call.
  const UserRecord* user = userModel().currentUser();
  const QString token = user ? user->token : QString();
  std::exception_ptr failure;
  try {
    co_await requestStoreCreditPosterUpdate(backendApi(), token, code, message, sender);
  } catch (...) {
    failure = std::current_exception();
  }
  // This has to come before the returns and the rethrow below; an update that left without it
  // would keep later ones of the same code waiting.
  if (updates) updates->finish(code, mine);
  const bool latest = !updates || updates->isLatest(code, serial);
  if (failure) {
    // The user state hears of the failure even when the update was overtaken, so a rejected login
    // still takes effect.
    failure = userModel().handleApiError(failure);
    if (!latest) co_return std::nullopt;
    std::rethrow_exception(failure);
  }
  if (!latest) co_return std::nullopt;
  // The user state as it is after the wait.
  auto* model = dynamic_cast<AppUserModel*>(&userModel());
  if (!model) co_return std::nullopt;
  // The change is made on a copy of the list and handed back whole through setStoreCredits.
  QList<StoreCredit> credits = model->storeCredits();
  for (StoreCredit& credit : credits) {
    if (credit.number != code) continue;
    // Going through JSON replaces the two texts and keeps the other fields that toJson writes.
    Json record = credit.toJson();
    record["sender_name"] = toStd(sender);
    record["message"] = toStd(message);
    credit = StoreCredit::fromJson(record);
    // `credit` refers into the list that is moved away next, so the result is copied first, and
    // the loop must not go on afterwards.
    const StoreCredit stored = credit;
    model->setStoreCredits(std::move(credits));
    model->notifyListeners();
    co_return stored;
  }
  co_return std::nullopt;
}

PosterActionsState::PosterActionsState(QObject* parent) : QObject(parent) {}

void PosterActionsState::setAddress(const QString& address) {
  if (address_ == address) return;
  address_ = address;
  errorText_.clear();
  Q_EMIT changed();
}

QStringList PosterActionsState::suggestions() const { return emailSuggestionsFor(address_); }

void PosterActionsState::choose(const QString& suggestion) {
  // Going through setAddress also clears the error line and notifies the field.
  setAddress(app::completedEmail(address_, suggestion));
}

QStringList PosterActionsState::emailSuggestions(const QString& text) const {
  return emailSuggestionsFor(text);
}

QString PosterActionsState::completedEmail(const QString& text, const QString& suggestion) const {
  return app::completedEmail(text, suggestion);
}

void PosterActionsState::send(const QString& message, const QString& sender) {
  if (sending_) return;
  // The trimmed text is what gets checked and mailed; the field keeps what was typed.
  const QString address = address_.trimmed();
  if (!isValidEmail(address)) {
    errorText_ = service<LocaleModel>().translate(QStringLiteral("email_invalid"));
    Q_EMIT changed();
    return;
  }
  PosterEmail email;
  email.message = message;
  email.sender = sender;
  email.passType = passType_;
  email.address = address;
  if (!code_.isEmpty()) email.code = code_;
  if (!link_.isEmpty()) email.link = link_;
  // The flag is set before the signal and the start, so a listener that calls send() again is
  // turned away.
  sending_ = true;
  ++requests_;
  Q_EMIT changed();
  runGuarded(run(QPointer<PosterActionsState>(this), std::move(email)));
}

// Static, with a guarded pointer in place of `this`, because the card may be destroyed while the
// request runs.
QCoro::Task<> PosterActionsState::run(QPointer<PosterActionsState> self, PosterEmail email) {
  // Copied because `email` is moved into the request, while the signal and the dialog need the
  // address later.
  const QString address = email.address;
  std::exception_ptr failure;
  try {
    co_await emailPosterCode(std::move(email));
  } catch (...) {
    failure = std::current_exception();
  }
  const bool ok = !failure;
  bool sessionEnded = false;
  QString error;
  // The exception is thrown again only to sort it by type: an ended session leaves the error line
  // as it was, other failures become its text.
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const SessionEnded&) {
      sessionEnded = true;
    } catch (...) {
      error = app::errorText(failure);
    }
  }
  if (!self) co_return;  // the card went meanwhile
  // The sending state ends in every case, a rejected login included (its dialog is the user
  // state's).
  self->sending_ = false;
  if (ok) {
    self->errorText_.clear();
    // Cleared directly and not through setAddress, so one changed() below reports the whole new
    // state.
    self->address_.clear();
  } else if (!sessionEnded) {
    self->errorText_ =
        error.isEmpty() ? service<LocaleModel>().translate(QStringLiteral("error_503")) : error;
  }
  Q_EMIT self->changed();
  if (ok) {
    Q_EMIT self->sent(address);
    AppDialogOptions dialog;
    dialog.topWidget = kSuccessIconUrl;
    dialog.title = posterEmailSuccessTitle(self->passType_);
    dialog.message = posterEmailSuccessMessage(self->passType_, address);
    openAppDialog(dialog);
  }
}

QString posterEmailSuccessTitle(const QString& passType) {
  // The pass type's own text comes first: "share" tries "share_code_email_success_title", then the
  // general key.
  return service<LocaleModel>().translateFirst(
      {passType + QStringLiteral("_code_email_success_title"),
       QStringLiteral("code_email_success_title")});
}

QString posterEmailSuccessMessage(const QString& passType, const QString& address) {
  LocaleModel::Lookup lookup;
  lookup.params = {{QStringLiteral("email"), address}};
  lookup.defaultText = address;
  return service<LocaleModel>().translateFirst(
      {passType + QStringLiteral("_code_email_success_msg"),
       QStringLiteral("code_email_success_msg")},
      lookup);
}

}  // namespace app
