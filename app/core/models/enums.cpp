/*
 * Turns enumeration values into text by using the value as an index into a name table, so each
 * table must list its names in the order of the enumeration in the header.
 */
#include "enums.h"

namespace app {

namespace {
template <std::size_t N>
QString pick(const char* const (&names)[N], int index) {
  // A value outside the table gives a null string, and toString then yields just the prefix, such
  // as "PopupId.".
  return index >= 0 && index < int(N) ? QString::fromLatin1(names[index]) : QString();
}
}  // namespace

QString memberName(HostOutcome v) {
  static const char* const names[] = {"throttled", "kept", "claimed", "failed"};
  return pick(names, int(v));
}
QString memberName(PlanStyle v) {
  static const char* const names[] = {"zeltStyle", "tivaraStyle"};
  return pick(names, int(v));
}
QString memberName(PopupId v) {
  static const char* const names[] = {"homeNotice", "planDiff",  "nodeDiff",    "tunUnavailable",
                                      "dnsMode",    "routeMode", "parentalLock"};
  return pick(names, int(v));
}
QString memberName(ConnectFailureTier v) {
  static const char* const names[] = {"permanent", "retryable", "unknown"};
  return pick(names, int(v));
}

QString toString(HostOutcome v) { return QStringLiteral("HostOutcome.") + memberName(v); }
QString toString(PlanStyle v) { return QStringLiteral("PlanStyle.") + memberName(v); }
QString toString(PopupId v) { return QStringLiteral("PopupId.") + memberName(v); }
QString toString(ConnectFailureTier v) {
  return QStringLiteral("ConnectFailureTier.") + memberName(v);
}

// PopupId::planDiff gives "planDiffPopupCount"; renaming a table entry changes the key under which
// shows are counted.
QString popupCountKey(PopupId v) { return memberName(v) + QStringLiteral("PopupCount"); }

}  // namespace app
