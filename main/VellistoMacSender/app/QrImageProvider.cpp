#include "QrImageProvider.h"

#include "pairing/QrCode.h"

#include <QUrl>

namespace vellisto {

QImage pairingQrImage(const QString& link)
{
    try {
        const QrCode code(link.toStdString());
        const int side = code.size() * qrScale;
        QImage image(side, side, QImage::Format_Grayscale8);
        for (int y = 0; y < side; ++y) {
            auto* row = image.scanLine(y);
            for (int x = 0; x < side; ++x)
                row[x] = code.isDark(x / qrScale, y / qrScale) ? 0 : 255;
        }
        return image;
    } catch (const std::exception&) {
        return {};
    }
}

QrImageProvider::QrImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) { }

QImage QrImageProvider::requestImage(const QString& id, QSize* size, const QSize&)
{
    // The image has its own size: it is never scaled to a requested size, which would smooth it.
    auto image = pairingQrImage(QUrl::fromPercentEncoding(id.toUtf8()));
    if (size != nullptr)
        *size = image.size();
    return image;
}

} // namespace vellisto
