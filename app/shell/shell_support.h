#pragma once
// Small helpers for the shell's views: calling callbacks handed over in route arguments or
// dialog options, telling HTML messages from plain ones, and the large-screen rule of dialogs.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantList>

class QKeyEvent;
class QQmlEngine;
class QJSEngine;

namespace app {

// True for a key-down event of Enter, numpad Enter or Select: the sign-in pages run their main
// action on it while their main button has the focus.
bool isActivateKeyDown(const QKeyEvent& event);

// True when the text matches the remote pattern "html_check_regex" (default: a closing tag);
// decides whether a dialog message is drawn as HTML or as plain text.
bool looksLikeHtml(const QString& text);

class ShellSupport : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(Shell)
  QML_SINGLETON
 public:
  static ShellSupport* create(QQmlEngine*, QJSEngine*);
  // Calls a callback (a QML function or one handed over from C++); none when it is none.
  Q_INVOKABLE QVariant call(const QVariant& callback, const QVariantList& arguments = {}) const;
  Q_INVOKABLE bool isCallback(const QVariant& value) const;
  Q_INVOKABLE bool looksLikeHtml(const QString& text) const { return app::looksLikeHtml(text); }
  // The screen's shorter side is at least 600 logical pixels.
  Q_INVOKABLE bool largeScreen() const;
  // The remote setting read as a truth text; `absent` when the configuration lacks it.
  Q_INVOKABLE bool remoteTruth(const QString& key, bool absent) const;
  // isActivateKeyDown for a key of a QML key event (views see only presses).
  Q_INVOKABLE bool isActivateKey(int key) const;

 private:
  ShellSupport() = default;
};

}  // namespace app
