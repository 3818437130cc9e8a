#pragma once
// The desktop's pickers for the chat: QtQuick.Dialogs' FileDialog in the chat's window. A
// photo comes back as a smaller JPEG copy in the chat's private folder; videos and documents
// come back as they are. There is no camera and no photo metadata on the desktop.

#include "chat_host.h"

namespace app {

class DesktopChatFilePicker : public ChatFilePicker {
 public:
  QCoro::Task<std::optional<PickedFile>> pickImage(QPointer<QQuickItem> context, QString label,
                                                   int maxWidth, int quality) override;
  QCoro::Task<std::optional<PickedFile>> pickVideo(QPointer<QQuickItem> context,
                                                   QString label) override;
  QCoro::Task<std::optional<PickedFile>> pickDocument(QPointer<QQuickItem> context, QString label,
                                                      QStringList extensions) override;
};

// Shows the file dialog with the name filters; the chosen local file, none when cancelled.
QCoro::Task<std::optional<QString>> chooseLocalFile(QPointer<QQuickItem> context,
                                                    QStringList nameFilters);

}  // namespace app
