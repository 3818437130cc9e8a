#pragma once
// Enumerations shared across subsystems. Their text form is the enumeration's name, "." and
// the member's name (PopupId.homeNotice).

#include <QString>

#include <array>

namespace app {

// The result of one host resolution round.
enum class HostOutcome { throttled, kept, claimed, failed };
// The layout of plan cards: the Quorvane theme uses zeltStyle, Tivara and Plenvik tivaraStyle.
enum class PlanStyle { zeltStyle, tivaraStyle };
// One-time pop-ups, each counting its shows in the preference <member>PopupCount.
enum class PopupId {
  homeNotice,
  planDiff,
  nodeDiff,
  tunUnavailable,
  dnsMode,
  routeMode,
  parentalLock
};
// The class of a failed connection of the support chat.
enum class ConnectFailureTier { permanent, retryable, unknown };

QString memberName(HostOutcome v);
QString memberName(PlanStyle v);
QString memberName(PopupId v);
QString memberName(ConnectFailureTier v);

QString toString(HostOutcome v);
QString toString(PlanStyle v);
QString toString(PopupId v);
QString toString(ConnectFailureTier v);

// Every member of PopupId, in declaration order.
inline constexpr std::array<PopupId, 7> kPopupIds = {
    PopupId::homeNotice, PopupId::planDiff,  PopupId::nodeDiff,    PopupId::tunUnavailable,
    PopupId::dnsMode,    PopupId::routeMode, PopupId::parentalLock};
// The preference that counts the shows of a pop-up.
QString popupCountKey(PopupId v);

}  // namespace app
