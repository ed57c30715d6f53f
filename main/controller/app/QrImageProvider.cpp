#include "QrImageProvider.h"

#include "controller/PairingQrCode.h"

#include <QUrl>

#include <algorithm>
#include <cmath>

namespace vellisto {

QImage pairingQrImage(const QString& code, double devicePixelRatio)
{
    try {
        const auto qr = pairingQrCode(code.toStdString());
        const int module = std::max(1, static_cast<int>(std::lround(qrScale * devicePixelRatio)));
        const int side = qr.size() * module;
        QImage image(side, side, QImage::Format_Grayscale8);
        for (int y = 0; y < side; ++y) {
            auto* row = image.scanLine(y);
            for (int x = 0; x < side; ++x)
                row[x] = qr.isDark(x / module, y / module) ? 0 : 255;
        }
        image.setDevicePixelRatio(static_cast<double>(module) / qrScale);
        return image;
    } catch (const std::exception&) {
        return {};
    }
}

QrImageProvider::QrImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) { }

QImage QrImageProvider::requestImage(const QString& id, QSize* size, const QSize&)
{
    // The image has its own size: it is never scaled to a requested size, which would smooth it.
    // The code itself is percent-encoded, so a raw "@" can only start the ratio.
    const auto at = id.lastIndexOf(QLatin1Char('@'));
    bool number = false;
    const double ratio = at < 0 ? 1 : id.mid(at + 1).toDouble(&number);
    const bool scaled = number && ratio >= 1 && ratio <= 8;
    auto image = pairingQrImage(QUrl::fromPercentEncoding((at < 0 ? id : id.left(at)).toUtf8()), scaled ? ratio : 1);
    if (size != nullptr)
        *size = image.size();
    return image;
}

} // namespace vellisto
