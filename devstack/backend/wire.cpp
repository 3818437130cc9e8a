/*
 * Converts between the bytes peers send and plain data: it undoes and applies the length-keyed
 * XOR, cuts JSON text into raw pieces, and wraps Qt and OpenSSL for digests, Base64 and AES. The
 * functions keep no state between calls. The JSON part works by position: stringEnd and valueEnd
 * return the index after a token, or -1, and objectMembers and withoutBlanks copy the bytes
 * between such indexes, so the sender's spelling survives.
 */
#include "wire.h"

#include <QCryptographicHash>

#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include <memory>

namespace devstack::wire {

QByteArray md5Hex(QByteArrayView bytes) {
  return QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex();
}

QByteArray unscrambleRequest(QByteArrayView bytes) {
  // The key is the message length alone: 5 bytes give 5, while 256 bytes give 0 and pass
  // unchanged.
  const auto k = static_cast<char>(bytes.size() % 256);
  QByteArray out(bytes.size(), Qt::Uninitialized);
  for (qsizetype i = 0; i < bytes.size(); ++i) out[i] = static_cast<char>(bytes[i] ^ k);
  return out;
}

QByteArray scrambleReply(QByteArrayView plain) {
  // Both XOR operands come from the plain text, so a receiver undoes this from left to right with
  // bytes it has already recovered. For "abc" k is 3: 'a' stays 0x61, 'b' becomes 0x62 ^ 3 ^ 0x61
  // = 0x00, and 'c' becomes 0x63 ^ 3 ^ 0x62 = 0x02.
  const auto k = static_cast<char>(plain.size() % 256);
  QByteArray out(plain.size(), Qt::Uninitialized);
  for (qsizetype i = 0; i < plain.size(); ++i)
    out[i] = i == 0 ? plain[0] : static_cast<char>(plain[i] ^ k ^ plain[i - 1]);
  return out;
}

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

qsizetype skipBlanks(QByteArrayView t, qsizetype i) {
  while (i < t.size() && isBlank(t[i])) ++i;
  return i;
}

// The end (one past) of the string that starts at `i` (a quotation mark).
qsizetype stringEnd(QByteArrayView t, qsizetype i) {
  for (++i; i < t.size(); ++i) {
    // The byte after a backslash is passed over, so an escaped quotation mark does not end the
    // string.
    if (t[i] == '\\')
      ++i;
    else if (t[i] == '"')
      return i + 1;
  }
  return -1;
}

// The end (one past) of the value that starts at `i`; the text is known to be valid JSON.
qsizetype valueEnd(QByteArrayView t, qsizetype i) {
  if (i >= t.size()) return -1;
  if (t[i] == '"') return stringEnd(t, i);
  if (t[i] == '{' || t[i] == '[') {
    // One counter serves braces and brackets, because valid JSON already pairs them. Strings are
    // jumped whole, so the brace inside {"a":"}"} is not counted.
    int depth = 0;
    while (i < t.size()) {
      const char c = t[i];
      if (c == '"') {
        i = stringEnd(t, i);
        if (i < 0) return -1;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return -1;
  }
  while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && !isBlank(t[i])) ++i;
  return i;
}

}  // namespace

std::optional<std::vector<RawMember>> objectMembers(QByteArrayView text) {
  // The position scan below does not check syntax itself, so the whole text has to pass the parser
  // first.
  if (!nlohmann::json::accept(text.begin(), text.end())) return std::nullopt;
  qsizetype i = skipBlanks(text, 0);
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  std::vector<RawMember> members;
  i = skipBlanks(text, i + 1);
  if (i < text.size() && text[i] == '}') return members;
  while (i < text.size()) {
    const qsizetype keyEnd = stringEnd(text, i);
    if (keyEnd < 0) return std::nullopt;
    // {"a": 1.0} gives rawKey with its quotation marks, key without them, and rawValue 1.0 exactly
    // as written. A repeated key yields one entry per occurrence, in the order sent.
    RawMember m;
    m.rawKey = text.sliced(i, keyEnd - i).toByteArray();
    m.key = QString::fromStdString(
        nlohmann::json::parse(m.rawKey.begin(), m.rawKey.end()).get<std::string>());
    i = skipBlanks(text, keyEnd);
    i = skipBlanks(text, i + 1);  // the colon
    const qsizetype end = valueEnd(text, i);
    if (end < 0) return std::nullopt;
    m.rawValue = text.sliced(i, end - i).toByteArray();
    members.push_back(std::move(m));
    i = skipBlanks(text, end);
    if (i < text.size() && text[i] == ',') {
      i = skipBlanks(text, i + 1);
      continue;
    }
    break;
  }
  return members;
}

QByteArray withoutBlanks(QByteArrayView json) {
  QByteArray out;
  out.reserve(json.size());
  for (qsizetype i = 0; i < json.size();) {
    if (json[i] == '"') {
      const qsizetype end = stringEnd(json, i);
      if (end < 0) return out + json.sliced(i).toByteArray();
      out += json.sliced(i, end - i);
      i = end;
    } else {
      if (!isBlank(json[i])) out += json[i];
      ++i;
    }
  }
  return out;
}

QByteArray aes256Ctr(QByteArrayView key, QByteArrayView iv, QByteArrayView data) {
  if (key.size() != 32 || iv.size() != 16) return {};
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  // Counter mode yields as many bytes as it takes in; the 16 extra are headroom that the final
  // resize cuts off. Encrypting and decrypting are the same operation in this mode.
  QByteArray out(data.size() + 16, Qt::Uninitialized);
  int written = 0;
  int tail = 0;
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* v = reinterpret_cast<const unsigned char*>(iv.data());
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr, k, v) != 1 ||
      EVP_EncryptUpdate(ctx.get(), o, &written, reinterpret_cast<const unsigned char*>(data.data()),
                        static_cast<int>(data.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), o + written, &tail) != 1)
    return {};
  out.resize(written + tail);
  return out;
}

QByteArray base64NoPadding(QByteArrayView bytes) {
  return bytes.toByteArray().toBase64(QByteArray::Base64Encoding | QByteArray::OmitTrailingEquals);
}

}  // namespace devstack::wire
