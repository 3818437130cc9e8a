/*
 * Computes and checks the digest that signs a request, in a map form for JSON objects and a query
 * form for request targets. Both checks rebuild the signed text from what was sent, digest it with
 * the function that the stack's own requests use, and compare the result with the "sign" they
 * found. They work on the raw text, because parsing and writing it again could change the spelling
 * of numbers or escapes and so the digest.
 */
#include "signature.h"

#include "wire.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace devstack {

const char* signStatusName(SignStatus status) {
  switch (status) {
    case SignStatus::Ok:
      return "ok";
    case SignStatus::Missing:
      return "missing";
    case SignStatus::Invalid:
      return "invalid";
  }
  return "invalid";
}

namespace {

// The text the map form digests: the members other than "sign", ordered by their keys' UTF-16
// code units, as one compact object, then the constant.
QByteArray mapSignedText(std::vector<wire::RawMember> members, const SigningSettings& settings) {
  members.erase(
      std::remove_if(members.begin(), members.end(),
                     [](const wire::RawMember& m) { return m.key == QLatin1String("sign"); }),
      members.end());
  // Stable, so members with the same key keep the order in which they were sent.
  std::stable_sort(
      members.begin(), members.end(),
      [](const wire::RawMember& a, const wire::RawMember& b) { return a.key < b.key; });
  QByteArray text = "{";
  for (size_t i = 0; i < members.size(); ++i) {
    if (i) text += ',';
    // The object {"b": 2, "a": 1, "sign": "x"} becomes {"a":1,"b":2}, and the constant follows
    // directly after the closing brace.
    text += members[i].rawKey + ':' + wire::withoutBlanks(members[i].rawValue);
  }
  text += '}';
  return text + settings.constant;
}

}  // namespace

QByteArray mapSignatureOf(QByteArrayView objectWithoutSign, const SigningSettings& settings) {
  auto members = wire::objectMembers(objectWithoutSign);
  if (!members) return {};
  return wire::md5Hex(mapSignedText(std::move(*members), settings));
}

SignStatus checkMapSignature(QByteArrayView object, const SigningSettings& settings) {
  auto members = wire::objectMembers(object);
  // Text that is not a JSON object counts as unsigned, not as wrongly signed.
  if (!members) return SignStatus::Missing;
  QByteArray sent;
  bool hasSign = false;
  bool hasTimestamp = false;
  for (const auto& m : *members) {
    if (m.key == QLatin1String("sign")) {
      // Parsed rather than cut out of its quotes, so escapes in the value are decoded before the
      // comparison.
      const auto value = nlohmann::json::parse(m.rawValue.begin(), m.rawValue.end());
      if (!value.is_string()) return SignStatus::Invalid;
      sent = QByteArray::fromStdString(value.get<std::string>());
      hasSign = true;
    }
    if (m.key == QLatin1String("timestamp")) hasTimestamp = true;
  }
  if (!hasSign) return SignStatus::Missing;
  if (!hasTimestamp) return SignStatus::Invalid;
  return wire::md5Hex(mapSignedText(std::move(*members), settings)) == sent ? SignStatus::Ok
                                                                            : SignStatus::Invalid;
}

QByteArray querySignatureOf(const QByteArray& signedText, const SigningSettings& settings) {
  if (settings.substitutions.size() != 11) return {};
  QString text = QString::fromUtf8(signedText);
  text.replace(QLatin1Char('&'), settings.substitutions[0]);
  // Entry 0 stands for "&" and entry d + 1 for the digit d, so "4" takes entry 5. The replacements
  // run one after another over the whole text, so their order is part of the format: a digit
  // brought in by one step is replaced again by a later one.
  for (int d = 0; d < 10; ++d)
    text.replace(QLatin1Char(char('0' + d)), settings.substitutions[d + 1]);
  return wire::md5Hex(text.toUtf8());
}

SignStatus checkQuerySignature(QByteArrayView target, const SigningSettings& settings) {
  const QByteArray t = target.toByteArray();
  // "sign" has to be the last parameter: "/p?timestamp=1&sign=ab" splits into the signed text
  // "/p?timestamp=1" and the digest "ab", and anything after the digest would count as part of it.
  const qsizetype at = t.lastIndexOf("&sign=");
  if (at < 0) return SignStatus::Missing;
  const QByteArray signedText = t.left(at);
  const QByteArray sent = t.mid(at + 6);
  const qsizetype query = signedText.indexOf('?');
  if (query < 0 || !(signedText.mid(query).contains("?timestamp=") ||
                     signedText.mid(query).contains("&timestamp=")))
    return SignStatus::Invalid;
  return querySignatureOf(signedText, settings) == sent ? SignStatus::Ok : SignStatus::Invalid;
}

}  // namespace devstack
