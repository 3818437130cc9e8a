#pragma once
// The backend's check of a request's "sign": the map form over the members of a JSON object
// sorted by key, followed by the signing constant; the query form over the request target with
// the separator and the digits replaced through the substitution table.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

namespace devstack {

struct SigningSettings {
  QByteArray constant;    // 40 lower-case hexadecimal characters
  QString substitutions;  // 11 characters: the replacements of "&", then of "0" to "9"
};

enum class SignStatus { Ok, Missing, Invalid };
const char* signStatusName(SignStatus status);

// `object` is the JSON text of the parameters as they were sent, "sign" among them.
SignStatus checkMapSignature(QByteArrayView object, const SigningSettings& settings);
// `target` is the path and query as they were sent, ending in "&sign=" and the digest.
SignStatus checkQuerySignature(QByteArrayView target, const SigningSettings& settings);

// The digests the checks expect (also used by the stack's own forwarded requests).
QByteArray mapSignatureOf(QByteArrayView objectWithoutSign, const SigningSettings& settings);
QByteArray querySignatureOf(const QByteArray& signedText, const SigningSettings& settings);

}  // namespace devstack
