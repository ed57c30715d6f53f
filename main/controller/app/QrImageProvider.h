#pragma once

#include <QImage>
#include <QQuickImageProvider>

namespace vellisto {

// The pairing link for `code` as a QR image: each module `qrScale` points wide, black on white, no quiet zone
// (the window draws the image on a white padded card). On a denser screen a module takes whole
// device pixels, `qrScale` times the ratio rounded, so it is never smoothed. A null image when the
// text cannot be encoded.
inline constexpr int qrScale = 4;
QImage pairingQrImage(const QString& code, double devicePixelRatio = 1);

// "image://qr/<code>" for the window, the pairing code percent-encoded, or
// "image://qr/<code>@<ratio>" for a screen of that device pixel ratio.
class QrImageProvider : public QQuickImageProvider {
public:
    QrImageProvider();
    QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;
};

} // namespace vellisto
