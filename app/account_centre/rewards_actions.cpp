// The rewards actions of the user state: points redeemed for a points plan (for the user or as
// a gift card), a USDT withdrawal, the agent application and the agent profile change. The
// backend checks the balance, the agent state, the wallet and the card in one step with the
// debit; what the screens check first only spares a request.
//
// Each action reports through a RewardOutcome. An action the server took stays done even when
// the status refresh after it fails (that failure is `refreshError`, for a passing notice); a
// successful answer without "agent" leaves the known agent status as it was.

#include "account_centre_logging.h"
#include "user_model.h"

#include "app/account/sign_in_requests.h"
#include "app/backend/api_client.h"
#include "app/backend/api_errors.h"
#include "app/core/errors.h"
#include "app/core/locale_model.h"
#include "app/core/models/record_text.h"
#include "app/core/service_locator.h"

#include <QPointer>

namespace app {

namespace {

QString translated(const QString& key) { return service<LocaleModel>().translate(key); }

// The answer's "data" when its status is "ok"; an "error" answer throws ApiException, a refusal
// a UserCallError whose message is `message(reason)` (the reason as sent by default).
Json okData(const ApiResult& result, QString (*message)(const QString&) = nullptr) {
  if (result.isError()) throw ApiException::fromErrorMap(result.error());
  const Json data = result.data().is_object() ? result.data() : Json::object();
  const Json& status = memberOf(data, "status");
  if (status.is_string() && status.get<std::string>() == "ok") return data;
  const Json& reason = memberOf(data, "reason");
  if (reason.is_null()) throw UserCallError(QString());
  const QString text = textForm(reason);
  throw UserCallError(message ? message(text) : text, text);
}

QString agentUpdateMessage(const QString& reason) {
  if (reason == QLatin1String("not active agent"))
    return translated(QStringLiteral("not_active_agent_msg"));
  if (reason == QLatin1String("invalid withdrawal info"))
    return translated(QStringLiteral("invalid_withdrawal_info_msg"));
  if (reason == QLatin1String("invalid usdt address"))
    return translated(QStringLiteral("invalid_usdt_address_msg"));
  return reason;
}

QCoro::Task<Json> post(QString path, Json params, QString (*message)(const QString&) = nullptr) {
  RequestOptions options;
  options.params = std::move(params);
  const ApiResult result = co_await backendApi()->request(path, options);
  co_return okData(result, message);
}

// An agent record of an answer: none without "agent"; one that is not a map is a fault.
std::optional<AgentStatus> agentOf(const Json& data) {
  const Json& agent = memberOf(data, "agent");
  if (agent.is_null()) return std::nullopt;
  if (!agent.is_object()) throw FormatError(QStringLiteral("the answer's agent is not a map"));
  return AgentStatus::fromJson(agent);
}

bool endedSession(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const SessionEnded&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

QCoro::Task<Json> requestPointsRedeem(QString token, QString pid, QString kind) {
  const QString path = pickApiPath(QStringLiteral("/api/v3/points/redeem"),
                                   QStringLiteral("/light/dispatch/v2?cmd=exchange"));
  Json params{{"pid", toStd(pid)}, {"token", toStd(token)}, {"redeem_method", toStd(kind)}};
  co_return co_await post(path, std::move(params));
}

QCoro::Task<Json> requestUsdtWithdrawal(QString token, QString optionId) {
  QString path = QStringLiteral("/api/v3/user/usdt/withdraw");
  Json params{{"token", toStd(token)}, {"option_id", toStd(optionId)}};
  co_return co_await post(std::move(path), std::move(params));
}

QCoro::Task<Json> requestAgentApply(QString token) {
  QString path = QStringLiteral("/api/v3/user/agent/apply");
  Json params{{"token", toStd(token)}};
  co_return co_await post(std::move(path), std::move(params));
}

QCoro::Task<Json> requestAgentUpdate(QString token, QString email, QString wallet) {
  QString path = QStringLiteral("/api/v3/user/agent/update");
  Json params{
      {"token", toStd(token)}, {"email", toStd(email)}, {"usdt_wallet_address", toStd(wallet)}};
  co_return co_await post(std::move(path), std::move(params), agentUpdateMessage);
}

QCoro::Task<RewardOutcome> AppUserModel::runRewardAction(RewardAction action) {
  QPointer<AppUserModel> self(this);
  const QString token = user_ ? user_->token : QString();
  RewardOutcome out;
  std::exception_ptr failure;
  try {
    QCoro::Task<Json> requesting = [&]() {
      switch (action.kind) {
        case RewardAction::Kind::redeemPoints:
          return requestPointsRedeem(token, action.first, action.second);
        case RewardAction::Kind::withdraw:
          return requestUsdtWithdrawal(token, action.first);
        case RewardAction::Kind::applyForAgent:
          return requestAgentApply(token);
        case RewardAction::Kind::updateAgent:
          break;
      }
      return requestAgentUpdate(token, action.first, action.second);
    }();
    out.data = co_await std::move(requesting);
    // A gift card that is not a map, like an agent that is not one, is no answer to show.
    const Json& card = memberOf(out.data, "card");
    if (!card.is_null() && !card.is_object())
      throw FormatError(QStringLiteral("the answer's card is not a map"));
    if (action.kind == RewardAction::Kind::applyForAgent ||
        action.kind == RewardAction::Kind::updateAgent) {
      if (std::optional<AgentStatus> agent = agentOf(out.data); agent && self)
        self->setAgentStatus(std::move(agent));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Neither the token nor a card number, a code or a wallet goes to the log: only the
    // action's failure text.
    qCInfo(lcAccountCentre) << "a rewards action was refused:"
                            << failureMessage(failure).value_or(QString());
    if (!self) {
      out.error = failure;
      co_return out;
    }
    const std::exception_ptr reported = self->handleApiError(failure, ApiErrorOptions{});
    out.outcome =
        endedSession(reported) ? RewardOutcome::Outcome::rejected : RewardOutcome::Outcome::failed;
    out.error = out.outcome == RewardOutcome::Outcome::failed ? reported : nullptr;
    co_return out;
  }
  out.outcome = RewardOutcome::Outcome::done;
  if (!self) co_return out;
  // A plan or a withdrawal changes the record (plans, balance): it follows at once, and its
  // failure does not undo the action. A gift card shows in the balance at the next refresh.
  const bool refresh = action.kind == RewardAction::Kind::withdraw ||
                       (action.kind == RewardAction::Kind::redeemPoints &&
                        action.second != QLatin1String("store_credit"));
  if (refresh) {
    try {
      StatusRefreshOptions options;
      QCoro::Task<UserRecord> refreshing = self->refreshStatus(std::move(options));
      co_await std::move(refreshing);
    } catch (...) {
      if (endedSession(std::current_exception()))
        out.outcome = RewardOutcome::Outcome::rejected;
      else
        out.refreshError = std::current_exception();
    }
  } else {
    Q_EMIT self->changed();
  }
  co_return out;
}

QCoro::Task<RewardOutcome> AppUserModel::redeemPoints(QString pid, QString kind) {
  RewardAction action{RewardAction::Kind::redeemPoints, pid, kind};
  co_return co_await runRewardAction(std::move(action));
}

QCoro::Task<RewardOutcome> AppUserModel::withdrawUsdt(QString optionId) {
  RewardAction action{RewardAction::Kind::withdraw, optionId, QString()};
  co_return co_await runRewardAction(std::move(action));
}

QCoro::Task<RewardOutcome> AppUserModel::applyForAgent() {
  RewardAction action{RewardAction::Kind::applyForAgent, QString(), QString()};
  co_return co_await runRewardAction(std::move(action));
}

QCoro::Task<RewardOutcome> AppUserModel::updateAgentProfile(QString email, QString wallet) {
  RewardAction action{RewardAction::Kind::updateAgent, email, wallet};
  co_return co_await runRewardAction(std::move(action));
}

}  // namespace app
