#include "byte_size.h"

#include <cmath>
#include <limits>

namespace app {

namespace {
const char* const kUnits[] = {"B", "KB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
}

QString formatByteSize(qint64 bytes) {
  if (bytes <= 0) return kZeroTraffic;
  // The unit: the largest power of 1024 not above the count, found with whole numbers so that
  // a count just under a power never rounds up into the next unit's index.
  int n = 0;
  qint64 unit = 1;
  while (n < 8 && bytes / unit >= 1024) {
    unit *= 1024;
    ++n;
  }
  // Rounded half away from zero, without overflow: quotient plus one when the remainder is at
  // least half the unit.
  const qint64 quotient = bytes / unit;
  const qint64 remainder = bytes % unit;
  const qint64 rounded = quotient + ((unit > 1 && remainder >= (unit + 1) / 2) ? 1 : 0);
  return QString::number(rounded) + QLatin1Char(' ') + QLatin1String(kUnits[n]);
}

QString formatByteSize(double bytes) {
  if (!std::isfinite(bytes))
    return bytes > 0 ? formatByteSize(std::numeric_limits<qint64>::max()) : kZeroTraffic;
  if (bytes >= 9.2e18) return formatByteSize(std::numeric_limits<qint64>::max());
  return formatByteSize(static_cast<qint64>(std::trunc(bytes)));
}

}  // namespace app
