#pragma once
// The verification codes of the development backend: one code per purpose ("signup",
// "password_reset", "contact") and account, with its expiry, its sends within a window and its
// wrong tries. The control endpoint reads the last code of each, so tests can type what a user
// would have received.

#include "json.h"

#include <QString>

#include <deque>
#include <vector>

namespace devstack {

class CodeStore {
 public:
  struct Settings {
    qint64 ttlMs = 600000;      // a code's life
    int sends = 5;              // sends within the window before "over limit"
    qint64 windowMs = 3600000;  // the window of the send limit
    int tries = 5;              // wrong codes before the code is void
  };

  struct Entry {
    QString purpose;
    QString key;    // the account the code is for, as the purpose names it
    QString label;  // what the control shows as its account
    QString code;
    QString contact, contactType;  // where the code went
    qint64 issuedMs = 0, expiresMs = 0;
    int wrongTries = 0;
    bool used = false;
    bool voided = false;
    std::deque<qint64> sends;
    qint64 seq = 0;
  };

  enum class Check { Ok, Invalid, Expired };

  // Sends a code for (purpose, key): with `resend` the current code again while it is valid
  // (unless `freshEachTime`: a picture code is new at every send), else a new one of `digits`
  // digits. None once `settings.sends` sends fell within the window; a refused send counts not.
  Entry* send(const QString& purpose, const QString& key, const QString& label, bool resend,
              int digits, bool freshEachTime, qint64 now);
  // Takes the code: Ok once (the code is used up), Invalid for no code, a used one or a wrong
  // one, Expired for a code past its time or made void by too many wrong tries.
  Check take(const QString& purpose, const QString& key, const QString& code, qint64 now);
  Entry* find(const QString& purpose, const QString& key);

  // The last code sent, of a purpose and an account label when given (empty: any).
  const Entry* last(const QString& purpose, const QString& label) const;
  Json describe(const Entry& entry, qint64 now) const;
  Json describe(qint64 now) const;

  void clear() { entries_.clear(); }
  Settings settings;

 private:
  std::vector<Entry> entries_;
  qint64 nextSeq_ = 1;
};

}  // namespace devstack
