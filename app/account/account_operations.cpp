/*
 * Carries out sign-in, sign-up, password set and token deletion against the user model, and keeps
 * captcha pictures, launch values and saved credentials. Operations that change the session hold
 * the "user_status" mark of the API client: they fail as busy, or return quietly, when it is
 * taken, and clear it on success and failure alike. Signing in has two stages, a request that
 * yields a login token and a status refresh with that token, and the mark is released between them
 * because the refresh sets it itself. Failures go through the model's handleApiError before they
 * reach the caller.
 */
#include "account_operations.h"

#include "account_validators.h"
#include "qr_sign_in.h"
#include "request_support.h"
#include "sign_in_requests.h"

#include "app/backend/api_client.h"
#include "app/core/app_config.h"
#include "app/core/locale_model.h"
#include "app/core/secure_store.h"
#include "app/core/service_locator.h"
#include "app/shell/state_providers.h"

#include <QBuffer>
#include <QImageReader>
#include <QPointer>
#include <QRegularExpression>

namespace app {

namespace {

// Has to stay the same text as in account_maintenance.cpp: the contact change uses this mark too,
// and the two exclude each other by it.
const QString kUserStatus = QStringLiteral("user_status");

AccountRefusal busyFailure() {
  return AccountRefusal(service<LocaleModel>().translate(QStringLiteral("account_request_busy")));
}

}  // namespace

bool userStatusInFlight() { return backendApi()->isInFlight(kUserStatus); }

// Does not return: it throws the original failure when the model is gone, otherwise the exception
// that handleApiError gives back. Callers rely on this and end without a co_return.
void rethrowReported(const QPointer<UserModel>& model, std::exception_ptr failure, bool notify) {
  if (!model) std::rethrow_exception(failure);
  ApiErrorOptions options;
  options.notify = notify;
  std::rethrow_exception(model->handleApiError(failure, options));
}

// By the time the answer comes the state may hold a new session (whose record the old answer
// must not replace, and which an old token's refusal must not end) or be gone.
QCoro::Task<> deleteSignedOutToken(QString token, QString tokenId) {
  auto api = backendApi();
  // When the mark is taken the deletion is skipped silently, and the token is not deleted on the
  // server by this call.
  if (api->isInFlight(kUserStatus)) co_return;
  api->setInFlight(kUserStatus, true);
  try {
    QCoro::Task<UserRecord> deleting =
        requestTokenDelete(*api, std::move(token), std::move(tokenId));
    co_await std::move(deleting);
  } catch (...) {
    // The session is over on this side whatever the server answers.
  }
  api->setInFlight(kUserStatus, false);
}

// Neither tests nor sets the "user_status" mark, so it can run beside a status request.
QCoro::Task<Json> checkDeviceLimit(UserModel& state, QString password, QString account) {
  std::exception_ptr failure;
  try {
    auto api = backendApi();
    QCoro::Task<Json> checking =
        requestDeviceLimitCheck(*api, std::move(password), std::move(account));
    Json tokens = co_await std::move(checking);
    co_return tokens;
  } catch (...) {
    failure = std::current_exception();
  }
  std::rethrow_exception(state.handleApiError(failure));
}

namespace {

// A sign-in (password or QR) and the status with the device list for its new login token.
QCoro::Task<UserRecord> signInAndLoadStatus(UserModel& state, SignInRequest request) {
  auto api = backendApi();
  // Refused before anything is sent, and without reporting to the model.
  if (api->isInFlight(kUserStatus)) throw busyFailure();
  api->setInFlight(kUserStatus, true);
  QPointer<UserModel> model(&state);
  std::exception_ptr failure;
  try {
    QCoro::Task<UserRecord> signingIn = requestSignIn(*api, std::move(request));
    const UserRecord signedIn = co_await std::move(signingIn);
    // The status refresh marks the request itself.
    api->setInFlight(kUserStatus, false);
    // Caught by the handler below; as the model is null by then, rethrowReported throws it on
    // unchanged.
    if (!model) throw AccountRefusal(QStringLiteral("invalid user"));
    UserRecord current = co_await model->refreshStatusWithDevices(signedIn.token);
    api->setInFlight(kUserStatus, false);
    // Comes after the mark is cleared, so listeners that ask userStatusInFlight do not see this
    // sign-in as still running.
    if (model) model->notifyListeners();
    co_return current;
  } catch (...) {
    failure = std::current_exception();
  }
  // Reached from a failure of either stage, so the mark may be cleared already; clearing it again
  // covers a request that failed while it was set.
  api->setInFlight(kUserStatus, false);
  rethrowReported(model, failure);
}

}  // namespace

QCoro::Task<UserRecord> signInWithPassword(UserModel& state, QString password,
                                           std::optional<QString> tokenId, QString account) {
  SignInRequest request;
  request.account = std::move(account);
  request.password = std::move(password);
  request.tokenId = std::move(tokenId);
  QCoro::Task<UserRecord> signingIn = signInAndLoadStatus(state, std::move(request));
  UserRecord record = co_await std::move(signingIn);
  co_return record;
}

QCoro::Task<UserRecord> signInWithQr(UserModel& state, QString qrToken,
                                     std::optional<QString> tokenId) {
  // Account and password keep their defaults here, just as the password sign-in leaves the QR
  // token unset.
  SignInRequest request;
  request.qrToken = std::move(qrToken);
  request.tokenId = std::move(tokenId);
  QCoro::Task<UserRecord> signingIn = signInAndLoadStatus(state, std::move(request));
  UserRecord record = co_await std::move(signingIn);
  co_return record;
}

QCoro::Task<UserRecord> deleteToken(UserModel& state, QString tokenId,
                                    std::optional<QString> token) {
  auto api = backendApi();
  if (api->isInFlight(kUserStatus)) throw busyFailure();
  api->setInFlight(kUserStatus, true);
  std::exception_ptr failure;
  try {
    QString loginToken = token.value_or(QString());
    // A missing token means that of the current user; a token that is given but empty is used as
    // it is.
    if (!token)
      if (const UserRecord* user = state.currentUser()) loginToken = user->token;
    QCoro::Task<UserRecord> deleting =
        requestTokenDelete(*api, std::move(loginToken), std::move(tokenId));
    UserRecord record = co_await std::move(deleting);
    // The user may have signed out during the request; storing the record then would bring the
    // ended session back.
    if (state.isSignedIn()) {
      state.setUser(record);
      co_await state.storeUser();
    }
    api->setInFlight(kUserStatus, false);
    state.notifyListeners();
    co_return record;
  } catch (...) {
    failure = std::current_exception();
  }
  api->setInFlight(kUserStatus, false);
  std::rethrow_exception(state.handleApiError(failure));
}

QCoro::Task<Json> sendVerificationCode(UserModel& state, VerificationCodeRequest request) {
  QPointer<UserModel> model(&state);
  std::exception_ptr failure;
  try {
    auto api = backendApi();
    // Copied before the request is moved away, because the picture is filed under this account
    // once the answer is there.
    const QString account = request.account.trimmed();
    QCoro::Task<Json> requesting = requestVerificationCode(*api, std::move(request));
    Json data = co_await std::move(requesting);
    const auto image = account_wire::textOf(data, "base64_verification_image");
    // A picture that does not decode is left out; the answer still counts.
    if (image && !image->isEmpty() && !account.isEmpty())
      service<CaptchaImages>().store(account, *image);
    co_return data;
  } catch (...) {
    failure = std::current_exception();
  }
  // Passes false for notify, so the failure is reported and thrown without notifying.
  rethrowReported(model, failure, false);
}

namespace {

// The sign-up and the password set: the request, then the status with the new login token.
QCoro::Task<UserRecord> changeAccountAndSignIn(
    UserModel& state, std::function<QCoro::Task<UserRecord>(BackendApiClient&)> request,
    bool newUser) {
  auto api = backendApi();
  // The same two stages as signInAndLoadStatus, but with the first request handed in by the
  // caller.
  if (api->isInFlight(kUserStatus)) throw busyFailure();
  api->setInFlight(kUserStatus, true);
  QPointer<UserModel> model(&state);
  std::exception_ptr failure;
  try {
    QCoro::Task<UserRecord> requesting = request(*api);
    const UserRecord signedIn = co_await std::move(requesting);
    // The status refresh marks the request itself.
    api->setInFlight(kUserStatus, false);
    if (!model) throw AccountRefusal(QStringLiteral("invalid user"));
    StatusRefreshOptions options;
    options.token = signedIn.token;
    // True for a sign-up, false for a password set.
    options.newUser = newUser;
    options.sessionRejectionCheck = false;
    UserRecord current = co_await model->refreshStatus(options);
    api->setInFlight(kUserStatus, false);
    co_return current;
  } catch (...) {
    failure = std::current_exception();
  }
  api->setInFlight(kUserStatus, false);
  rethrowReported(model, failure);
}

}  // namespace

QCoro::Task<UserRecord> signUp(UserModel& state, SignUpRequest request) {
  // The copy of the request ends up inside the std::function parameter of changeAccountAndSignIn,
  // whose coroutine frame keeps it until the request has finished.
  auto run = [request](BackendApiClient& api) { return requestSignUp(api, request); };
  QCoro::Task<UserRecord> changing = changeAccountAndSignIn(state, run, true);
  UserRecord record = co_await std::move(changing);
  co_return record;
}

QCoro::Task<UserRecord> setPassword(UserModel& state, QString code, QString password,
                                    QString account) {
  auto run = [code, password, account](BackendApiClient& api) {
    return requestPasswordSet(api, code, password, account);
  };
  QCoro::Task<UserRecord> changing = changeAccountAndSignIn(state, run, false);
  UserRecord record = co_await std::move(changing);
  co_return record;
}

QCoro::Task<QStringList> loadUsernameSuggestions(UserModel& state) {
  QPointer<UserModel> model(&state);
  std::exception_ptr failure;
  try {
    auto api = backendApi();
    QCoro::Task<QStringList> requesting = requestUsernameSuggestions(*api);
    QStringList names = co_await std::move(requesting);
    co_return names;
  } catch (...) {
    failure = std::current_exception();
  }
  rethrowReported(model, failure, false);
}

bool CaptchaImages::store(const QString& account, const QString& base64) {
  // A single invalid character rejects the whole text instead of being skipped.
  auto decoded =
      QByteArray::fromBase64Encoding(base64.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
  // A refused picture leaves the one stored earlier for this account in place.
  if (!decoded || decoded.decoded.isEmpty() || decoded.decoded.size() > kMaxBytes) return false;
  // Trimmed here and on reading, so " ann " and "ann" find the same picture.
  images_.insert(account.trimmed(), *decoded);
  return true;
}

std::optional<QByteArray> CaptchaImages::bytes(const QString& account) const {
  auto it = images_.constFind(account.trimmed());
  if (it == images_.constEnd()) return std::nullopt;
  return *it;
}

QImage CaptchaImages::image(const QString& account) const {
  auto data = bytes(account);
  if (!data) return {};
  // The buffer reads from data without owning it, so data has to outlive the reader.
  QBuffer buffer(&*data);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  // 2000 x 2000 pixels of four bytes, in MiB.
  reader.setAllocationLimit(16);
  // The size is asked for before any pixels are decoded, so an oversized picture is turned away
  // early. At the stated size the pixels take 16,000,000 bytes, just under the limit of
  // 16,777,216.
  const QSize size = reader.size();
  if (!reader.canRead() || !size.isValid() || size.width() > kMaxSide || size.height() > kMaxSide)
    return {};
  return reader.read();
}

QString CaptchaImages::viewData(const QString& account) const {
  // Decodes the picture once to make sure it can be shown. A picture that is not null also proves
  // that the entry exists, which is why the next line can dereference bytes() unchecked.
  if (image(account).isNull()) return {};
  return QString::fromLatin1(bytes(account)->toBase64());
}

std::optional<QString> signUpLaunchValue(const QString& key) {
  // At least one character is required, so an empty value is refused: "ref_01" passes, "a b" does
  // not.
  static const QRegularExpression allowed(QStringLiteral("^[A-Za-z0-9_.-]+$"));
  const QMap<QString, QString>& parameters = service<AppConfigService>().launchParameters;
  auto it = parameters.constFind(key);
  if (it == parameters.constEnd()) return std::nullopt;
  // A "u" of 64 characters is accepted and one of 65 is not; other keys may have up to 200. Absent
  // and refused values look the same to the caller.
  const qsizetype limit = key == QLatin1String("u") ? 64 : 200;
  if (it->size() > limit || !allowed.match(*it).hasMatch()) return std::nullopt;
  return *it;
}

QCoro::Task<SavedCredentials> readSavedCredentials() {
  SavedCredentials out;
  const QString usernameKey = QStringLiteral("username");
  // The key names must match those in saveCredentials and forgetSavedPassword.
  out.username = co_await secureStoreRead(usernameKey);
  const QString passwordKey = QStringLiteral("password");
  out.password = co_await secureStoreRead(passwordKey);
  co_return out;
}

QString savedUsernameFor(const QString& account) {
  const QString trimmed = account.trimmed();
  // A valid phone number is saved in its normalized form, other names just trimmed.
  return isValidPhoneNumber(trimmed) ? normalizePhoneNumber(trimmed) : trimmed;
}

QCoro::Task<> saveCredentials(QString account, QString password) {
  const QString usernameKey = QStringLiteral("username");
  // Two separate writes: if this one throws, the password is not written.
  co_await secureStoreWrite(usernameKey, savedUsernameFor(account));
  const QString passwordKey = QStringLiteral("password");
  co_await secureStoreWrite(passwordKey, password);
}

QCoro::Task<> forgetSavedPassword() {
  const QString passwordKey = QStringLiteral("password");
  // The saved user name stays.
  co_await secureStoreDelete(passwordKey);
}

}  // namespace app
