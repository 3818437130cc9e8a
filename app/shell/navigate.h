#pragma once
// `navigate`: the single entry that menus, buttons, messages and app links use to open a route
// by name or to run one of the special actions; any other text is opened as a link.

#include <QObject>
#include <QString>
#include <QVariant>

namespace app {

struct NavigateOptions {
  bool go = false;
  bool allowExternal = true;
  bool replace = false;
  QVariant extra;
};

// Returns at once; the work it starts is not awaited. Nothing happens without a live context.
void navigate(const QString& name, QObject* context, const NavigateOptions& options = {});

// The names `navigate` runs as special actions.
bool isSpecialAction(const QString& name);

enum class PopupId;
// Removes the stored shown-counter of a one-time pop-up kind, so that it shows again.
void resetPopupCount(PopupId kind);
// Whether a one-time pop-up kind may show: its stored count (0 when absent or unreadable) is
// below the remote "popup_display_limit".
bool popupCanShow(PopupId kind);
// Records a showing: with `notShowAgain` the count becomes the display limit (the pop-up does
// not show again), else it rises by one.
void recordPopupShown(PopupId kind, bool notShowAgain);

}  // namespace app
