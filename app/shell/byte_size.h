#pragma once
// Byte counts as the views show them (plan allowances, the traffic left).

#include <QString>

namespace app {

inline const QString kZeroTraffic = QStringLiteral("0 B");

// "0 B", "1 KB", "1024 KB", "3 GB": the unit is the largest power of 1024 not above the count,
// chosen with whole numbers (so 1,048,575 bytes stays "1024 KB"); the count divided by it is
// rounded half away from zero. Negative counts give "0 B".
QString formatByteSize(qint64 bytes);
// The same for an allowance held as a real number: its whole part, clamped to the range.
QString formatByteSize(double bytes);

}  // namespace app
