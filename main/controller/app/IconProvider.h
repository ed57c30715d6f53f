#pragma once

#include <QQuickImageProvider>

namespace vellisto {

// "image://icon/<name>" and "image://icon/<name>?<colour>": the desktop theme's icon of that
// freedesktop name, or, when the theme has none, a plain drawing of the same idea. With a colour,
// the drawing (and a symbolic theme icon) takes that colour. "tarnquill-sender" is the
// application's own icon.
class IconProvider : public QQuickImageProvider {
public:
    IconProvider();
    QPixmap requestPixmap(const QString& id, QSize* size, const QSize& requestedSize) override;
};

// The application's own icon at `side` pixels: the installed theme icon, or the one built in.
QPixmap applicationIcon(int side);

} // namespace vellisto
