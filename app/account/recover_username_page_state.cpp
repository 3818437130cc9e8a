/*
 * Loads the user names that can be recovered, preselects the first and hands the chosen one to a
 * callback before closing the page. The list and the selection are replaced together when a load
 * ends, so the selection is either empty or an entry of the list. Each load takes a new generation
 * number, and an answer belonging to an older one is discarded.
 */
#include "recover_username_page_state.h"

#include "account_maintenance.h"

#include "app/core/locale_model.h"
#include "app/core/service_locator.h"
#include "app/core/startup.h"
#include "app/shell/route_args.h"
#include "app/shell/router.h"
#include "app/shell/state_providers.h"

#include <QPointer>

namespace app {

namespace {
const QChar kMask(0x2022);

QString firstOf(const QStringList& keys, const QString& fallback) {
  LocaleModel::Lookup lookup;
  lookup.defaultText = fallback;
  return service<LocaleModel>().translateFirst(keys, lookup);
}
}  // namespace

RecoverUsernamePageState::RecoverUsernamePageState(QObject* parent) : ScreenState(parent) {}

// dispose() is called here, while this class's own members still exist; cleanup left to the base
// destructor would run after they are gone.
RecoverUsernamePageState::~RecoverUsernamePageState() { dispose(); }

void RecoverUsernamePageState::setCallback(const QVariant& callback) {
  // A value that is not a callback is stored as an invalid QVariant, which is what finish() tests
  // before invoking it.
  callback_ = isCallback(callback) ? callback : QVariant();
  Q_EMIT changed();
}

void RecoverUsernamePageState::init() { load(); }

void RecoverUsernamePageState::select(const QString& name) {
  // A name outside the list is ignored, which keeps the selection within names_.
  if (!names_.contains(name)) return;
  selected_ = name;
  Q_EMIT changed();
}

QString RecoverUsernamePageState::buttonLabel() const {
  // The first key is offered just when handBack() would return a name, so the label promises a
  // filled-in login exactly when one will follow.
  QStringList keys;
  if (!selected_.isEmpty() && !selected_.contains(kMask))
    keys << QStringLiteral("login_pre_filled_cred");
  keys << QStringLiteral("go_to_login_btn");
  return service<LocaleModel>().translateFirst(keys);
}

QString RecoverUsernamePageState::optionsMessage() const {
  return firstOf({QStringLiteral("recover_username_options_msg")}, QString());
}

QString RecoverUsernamePageState::helpMessage() const {
  return service<LocaleModel>().translateFirst(
      {QStringLiteral("user_account_recovery_msg"), QStringLiteral("user_recovery_msg")});
}

QString RecoverUsernamePageState::handBack() const {
  return selected_.contains(kMask) ? QString() : selected_;
}

void RecoverUsernamePageState::load() {
  // If load() runs twice, the calls hold 1 and 2. The first answer then finds generation_ at 2 and
  // leaves, and loading_ stays true until the second arrives.
  const int generation = ++generation_;
  loading_ = true;
  Q_EMIT changed();
  QPointer<RecoverUsernamePageState> self(this);
  runGuarded([self, generation]() -> QCoro::Task<> {
    QStringList names;
    try {
      names = co_await loadRecoverableUsernames(userModel());
    } catch (...) {
      // The failure went through the user state's handling; the page shows the empty message.
      names.clear();
    }
    if (!self || !self->isMounted() || self->generation_ != generation) co_return;
    self->names_ = names;
    self->selected_ = names.isEmpty() ? QString() : names.first();
    self->loading_ = false;
    Q_EMIT self->changed();
  });
}

void RecoverUsernamePageState::finish() {
  // The callback runs before the page is popped, so the receiver has the name by the time it is
  // shown again. A masked choice still invokes it, with an empty text.
  if (callback_.isValid()) invokeCallback(callback_, QVariantList{handBack()});
  service<AppRouter>().popFrom(this);
}

}  // namespace app
