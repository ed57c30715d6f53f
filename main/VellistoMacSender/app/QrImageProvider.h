#pragma once

#include <QImage>
#include <QQuickImageProvider>

namespace vellisto {

// The pairing link as a QR image: one pixel per module scaled up by `qrScale`, black on white, no
// quiet zone (the window draws the image on a white padded card). A null image when the text
// cannot be encoded.
inline constexpr int qrScale = 4;
QImage pairingQrImage(const QString& link);

// "image://qr/<link>" for the window, the link percent-encoded.
class QrImageProvider : public QQuickImageProvider {
public:
    QrImageProvider();
    QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;
};

} // namespace vellisto
