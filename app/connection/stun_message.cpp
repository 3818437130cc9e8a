/*
 * Extracts the mapped address and port from a STUN success answer. The header is checked first,
 * then the attributes are walked until one holds a usable XOR-MAPPED-ADDRESS. Lengths come from
 * the sender, so each is compared with the end before the bytes it covers are read.
 */
#include "stun_client.h"

// The reading of a STUN answer, which any host on the path can send: kept apart from the probe
// so that a fuzz target builds only this.

#include <QtEndian>

#include <cstring>

namespace app {

namespace {

constexpr quint16 kBindingSuccess = 0x0101;
constexpr quint16 kXorMappedAddress = 0x0020;

}  // namespace

std::optional<std::pair<QHostAddress, quint16>> parseStunBindingResponse(
    const QByteArray& datagram, const QByteArray& transactionId) {
  if (datagram.size() < 20) return std::nullopt;
  const auto* p = reinterpret_cast<const uchar*>(datagram.constData());
  if (qFromBigEndian<quint16>(p) != kBindingSuccess) return std::nullopt;
  const int end = 20 + qFromBigEndian<quint16>(p + 2);
  if (datagram.size() < end) return std::nullopt;
  if (qFromBigEndian<quint32>(p + 4) != kStunMagicCookie) return std::nullopt;
  if (transactionId.size() != 12 || datagram.mid(8, 12) != transactionId) return std::nullopt;
  // The mask is the cookie followed by the transaction id; IPv4 uses its first 4 bytes, IPv6 all
  // 16.
  uchar mask[16];
  qToBigEndian<quint32>(kStunMagicCookie, mask);
  std::memcpy(mask + 4, transactionId.constData(), 12);
  int offset = 20;
  while (offset + 4 <= end) {
    const quint16 type = qFromBigEndian<quint16>(p + offset);
    const int length = qFromBigEndian<quint16>(p + offset + 2);
    if (offset + 4 + length > end) return std::nullopt;
    const uchar* value = p + offset + 4;
    if (type == kXorMappedAddress && length >= 8) {
      const uchar family = value[1];
      // The port is masked with the cookie's upper half: 3478 (0x0D96) arrives as 0x2C84.
      const quint16 port = qFromBigEndian<quint16>(value + 2) ^ 0x2112;
      if (family == 0x01) {
        quint8 a[4];
        for (int i = 0; i < 4; ++i) a[i] = value[4 + i] ^ mask[i];
        return std::make_pair(QHostAddress(qFromBigEndian<quint32>(a)), port);
      }
      if (family == 0x02 && length >= 20) {
        Q_IPV6ADDR a;
        for (int i = 0; i < 16; ++i) a[i] = value[4 + i] ^ mask[i];
        return std::make_pair(QHostAddress(a), port);
      }
    }
    // Values are padded to 4 bytes: length 5 advances 12 bytes, and so does length 8.
    offset += 4 + length + (4 - length % 4) % 4;
  }
  return std::nullopt;
}

}  // namespace app
