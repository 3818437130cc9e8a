/*
 * Issues short numeric codes, checks them and reports on them, all from one in-memory vector with
 * an entry per purpose and key. A send creates or refreshes the entry, take spends its code, and
 * the reporting functions order entries by the sequence number of their latest send. Time comes in
 * as an argument, so expiry and the send window follow the caller's clock. Entry pointers point
 * into the vector: a send that adds an entry, or clear, can invalidate those handed out before.
 */
#include "codes.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

namespace devstack {

namespace {

// A code of `digits` decimal digits from the secure random source.
QString randomDigits(int digits) {
  QString code;
  // A byte from 250 to 255 is dropped and another drawn: 0 to 249 holds each last digit 25 times,
  // while the six left over would favour 0 to 5.
  while (code.size() < digits) {
    unsigned char b = 0;
    if (RAND_bytes(&b, 1) != 1) throw std::runtime_error("no random bytes");
    if (b < 250) code += QChar(u'0' + b % 10);  // 250 keeps the digits uniform
  }
  return code;
}

bool sameCode(const QString& a, const QString& b) {
  const QByteArray x = a.toUtf8(), y = b.toUtf8();
  // The sizes must match first, because CRYPTO_memcmp reads the same number of bytes from both;
  // its running time does not tell where they differ.
  return x.size() == y.size() && CRYPTO_memcmp(x.constData(), y.constData(), size_t(x.size())) == 0;
}

}  // namespace

CodeStore::Entry* CodeStore::find(const QString& purpose, const QString& key) {
  for (Entry& e : entries_)
    if (e.purpose == purpose && e.key == key) return &e;
  return nullptr;
}

CodeStore::Entry* CodeStore::send(const QString& purpose, const QString& key, const QString& label,
                                  bool resend, int digits, bool freshEachTime, qint64 now) {
  Entry* e = find(purpose, key);
  if (!e) {
    e = &entries_.emplace_back();
    e->purpose = purpose;
    e->key = key;
  }
  while (!e->sends.empty() && now - e->sends.front() >= settings.windowMs) e->sends.pop_front();
  // Only sends younger than the window are left here, and a refusal returns before the push, so it
  // does not lengthen the wait.
  if (int(e->sends.size()) >= settings.sends) return nullptr;
  e->sends.push_back(now);
  const bool stillValid = !e->code.isEmpty() && !e->used && !e->voided && now < e->expiresMs;
  // A resend that keeps the code also keeps its wrong tries, so asking again gives no fresh
  // guesses; the expiry below is renewed either way.
  if (!(resend && stillValid && !freshEachTime)) {
    e->code = randomDigits(digits);
    e->wrongTries = 0;
    e->used = false;
    e->voided = false;
  }
  e->label = label;
  e->issuedMs = now;
  e->expiresMs = now + settings.ttlMs;
  e->seq = nextSeq_++;
  return e;
}

CodeStore::Check CodeStore::take(const QString& purpose, const QString& key, const QString& code,
                                 qint64 now) {
  Entry* e = find(purpose, key);
  // Used is tested before expired, so a spent code stays Invalid even after its time has passed.
  if (!e || e->code.isEmpty() || e->used) return Check::Invalid;
  if (e->voided || now >= e->expiresMs) return Check::Expired;
  if (!sameCode(e->code, code)) {
    // A code of six digits is guessed in a million tries; a few wrong ones end it.
    if (++e->wrongTries >= settings.tries) e->voided = true;
    // With 5 tries the fifth wrong code voids the entry but still answers Invalid; from the sixth
    // call on even the right code gets Expired.
    return Check::Invalid;
  }
  e->used = true;
  return Check::Ok;
}

const CodeStore::Entry* CodeStore::last(const QString& purpose, const QString& label) const {
  const Entry* best = nullptr;
  for (const Entry& e : entries_)
    if ((purpose.isEmpty() || e.purpose == purpose) &&
        (label.isEmpty() || e.label.compare(label, Qt::CaseInsensitive) == 0) && e.seq > 0 &&
        (!best || e.seq > best->seq))
      best = &e;
  return best;
}

Json CodeStore::describe(const Entry& e, qint64 now) const {
  const char* state = e.used               ? "used"
                      : e.voided           ? "void"
                      : now >= e.expiresMs ? "expired"
                                           : "valid";
  // The remaining time is rounded up to whole seconds: 1 ms left gives (1 + 999) / 1000 = 1, and 0
  // ms gives 0.
  return Json{{"purpose", ss(e.purpose)},
              {"account", ss(e.label)},
              {"code", ss(e.code)},
              {"contact", ss(e.contact)},
              {"contact_type", ss(e.contactType)},
              {"state", state},
              {"expires_in", std::max<qint64>(0, (e.expiresMs - now + 999) / 1000)},
              {"sends", e.sends.size()},
              {"wrong_tries", e.wrongTries}};
}

Json CodeStore::describe(qint64 now) const {
  std::vector<const Entry*> sorted;
  // The entry is made before the send limit is checked, so a sequence number of 0 marks one for
  // which no send went through.
  for (const Entry& e : entries_)
    if (e.seq > 0) sorted.push_back(&e);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->seq < b->seq; });
  Json out = Json::array();
  for (const Entry* e : sorted) out.push_back(describe(*e, now));
  return out;
}

}  // namespace devstack
