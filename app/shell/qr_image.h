#pragma once
// QR codes of texts (pay addresses, sign-in codes), drawn with libqrencode at error-correction
// level H (pay addresses) or L (sign-in codes: the fewest modules for a short-lived token), at
// the smallest version that holds the text, with a quiet margin of a twentieth of the width (10
// points at 200). A text is encoded once: its modules are kept per text and level, its images
// per text, level and size, the most recent ones only. Views show them as
// "image://plenvikqr/<size>/<text in base64url>" (level H) or "image://plenvikqr/L<size>/..."
// (level L); the provider is asked on the GUI thread (the views load the image synchronously).

#include <QImage>
#include <QQuickImageProvider>
#include <QString>

#include <optional>
#include <vector>

namespace app {

// The modules of a QR code, row by row (true: dark).
struct QrModules {
  int width = 0;
  std::vector<bool> dark;
};

enum class QrLevel { low, high };

// None when the text cannot be encoded (empty, or too long for a code at the level).
std::optional<QrModules> encodeQr(const QString& text, QrLevel level = QrLevel::high);
// The code drawn in a square of `size` pixels, black on white; a null image when the text
// cannot be encoded.
QImage qrImage(const QString& text, int size, QrLevel level = QrLevel::high);
// The source of the code's image for views; empty when the text cannot be encoded.
QString qrImageSource(const QString& text, int size, QrLevel level = QrLevel::high);
// Forgets the kept codes (tests, benchmarks).
void clearQrCache();
// How many texts were encoded since the start (tests, benchmarks).
int qrEncodeCount();

class QrImageProvider : public QQuickImageProvider {
 public:
  QrImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}
  QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;
};

}  // namespace app
