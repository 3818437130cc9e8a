#pragma once
// What the chat views need of the app that hosts them, beyond ChatConfig: service images,
// opening a link outside the app, and the pickers. The app registers its implementation in the
// service locator (registerChat); tests register doubles.

#include <QImage>
#include <QPointer>
#include <QQuickItem>
#include <QString>
#include <QStringList>

#include <optional>

#include <qcoro/qcorotask.h>

namespace app {

// A file the customer picked: a local path and the name shown.
struct PickedFile {
  QString path;
  QString name;
  bool operator==(const PickedFile&) const = default;
};

class ChatFilePicker {
 public:
  virtual ~ChatFilePicker() = default;
  // One image, given as a copy no wider than `maxWidth` at JPEG quality `quality` in the chat's
  // private folder (the customer's own file is never changed); none when cancelled. `label`
  // names the kind of file in the picker.
  virtual QCoro::Task<std::optional<PickedFile>> pickImage(QPointer<QQuickItem> context,
                                                           QString label, int maxWidth,
                                                           int quality) = 0;
  virtual QCoro::Task<std::optional<PickedFile>> pickVideo(QPointer<QQuickItem> context,
                                                           QString label) = 0;
  // One file with one of the extensions; none when cancelled.
  virtual QCoro::Task<std::optional<PickedFile>> pickDocument(QPointer<QQuickItem> context,
                                                              QString label,
                                                              QStringList extensions) = 0;
};

class ChatHost {
 public:
  virtual ~ChatHost() = default;
  // A service image (https) through the app's network image cache; none when it cannot be had.
  virtual QCoro::Task<std::optional<QImage>> loadImage(QString url) = 0;
  // Opens a service's address (a file attachment) outside the app as it came, under the app's
  // link policy; false when it was refused.
  virtual QCoro::Task<bool> openExternal(QString url) = 0;
  // Opens a link of the app's own configuration (the support link) as the app's menus open
  // it: its placeholders filled under the link policy; false when it was refused.
  virtual QCoro::Task<bool> openLink(QString link) = 0;
  virtual ChatFilePicker& picker() = 0;
};

}  // namespace app
