#pragma once
// What the backend's peers put on the wire, decoded on the server side: the socket-message
// scrambling, the raw members of JSON objects (a signature covers the bytes as they were sent,
// so values are never re-encoded), MD5 digests and the counter-mode AES of the needle payloads.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>
#include <vector>

namespace devstack::wire {

QByteArray md5Hex(QByteArrayView bytes);

// A request of the socket-message transport: every byte XOR (n mod 256).
QByteArray unscrambleRequest(QByteArrayView bytes);
// A reply: the first byte as it is, every later byte XOR k XOR the previous plain byte.
QByteArray scrambleReply(QByteArrayView plain);

// One member of a JSON object as it was written: its decoded key, the key's JSON text and the
// value's JSON text.
struct RawMember {
  QString key;
  QByteArray rawKey;
  QByteArray rawValue;
};
// The members of the JSON object that `text` holds (surrounding blanks allowed), or none when
// the text is not exactly one valid JSON object.
std::optional<std::vector<RawMember>> objectMembers(QByteArrayView text);
// The JSON text without blanks between tokens; strings and numbers are kept byte for byte.
QByteArray withoutBlanks(QByteArrayView json);

// AES-256 in counter mode with `iv` as the first 128-bit counter block (incremented as one
// big-endian number), no padding. Empty on a wrong key or IV length.
QByteArray aes256Ctr(QByteArrayView key, QByteArrayView iv, QByteArrayView data);
// Base64 without "=" padding.
QByteArray base64NoPadding(QByteArrayView bytes);

}  // namespace devstack::wire
