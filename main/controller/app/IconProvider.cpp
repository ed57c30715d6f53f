/*
 * Serves icons to Qt Quick as pixmaps, working down a chain of sources until one gives a result.
 * The request's id is split into a name and a colour; the application's own icon is settled first,
 * then come the theme's symbolic PNG files, Qt's theme lookup, and last a drawing made here with
 * QPainter. The colour reaches the symbolic files, which are tinted, and the fallback drawings,
 * while an icon from Qt's lookup keeps its own colours. No state is kept between requests, so a
 * change of theme shows in the next one.
 */
#include "IconProvider.h"

#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QPainter>
#include <QPainterPath>
#include <QUrl>

namespace vellisto {

namespace {

    // The drawings that stand in when the theme lacks an icon; each fills a square of side `s`.
    void drawFallback(QPainter& painter, const QString& name, qreal s, const QColor& colour)
    {
        // Stroke width follows the side, so a drawing keeps its proportions: 1.6 pixels at 16, 4.8
        // at 48.
        QPen pen(colour, s / 10, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        if (name == QLatin1String("dialog-warning")) {
            QPainterPath triangle;
            triangle.moveTo(s * 0.5, s * 0.1);
            triangle.lineTo(s * 0.93, s * 0.88);
            triangle.lineTo(s * 0.07, s * 0.88);
            triangle.closeSubpath();
            painter.drawPath(triangle);
            painter.drawLine(QPointF(s * 0.5, s * 0.38), QPointF(s * 0.5, s * 0.6));
            // A point drawn with a round-capped pen is a dot as wide as the stroke, which makes
            // the foot of the exclamation mark.
            painter.drawPoint(QPointF(s * 0.5, s * 0.74));
        } else if (name == QLatin1String("emblem-default")) {
            // The disc is filled without an outline, then the tick goes over it in white, so here
            // `colour` is the background and not the line.
            painter.setPen(Qt::NoPen);
            painter.setBrush(colour);
            painter.drawEllipse(QRectF(s * 0.05, s * 0.05, s * 0.9, s * 0.9));
            painter.setPen(QPen(Qt::white, s / 9, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            painter.drawPolyline(
                QPolygonF({ QPointF(s * 0.3, s * 0.52), QPointF(s * 0.45, s * 0.67), QPointF(s * 0.72, s * 0.36) }));
        } else if (name == QLatin1String("object-select")) {
            painter.drawPolyline(
                QPolygonF({ QPointF(s * 0.18, s * 0.55), QPointF(s * 0.4, s * 0.76), QPointF(s * 0.84, s * 0.26) }));
        } else if (name == QLatin1String("edit-copy")) {
            painter.drawRoundedRect(QRectF(s * 0.3, s * 0.1, s * 0.55, s * 0.62), s * 0.08, s * 0.08);
            painter.drawPolyline(
                QPolygonF({ QPointF(s * 0.15, s * 0.3), QPointF(s * 0.15, s * 0.9), QPointF(s * 0.65, s * 0.9) }));
        } else if (name == QLatin1String("document-save")) {
            painter.drawPolyline(
                QPolygonF({ QPointF(s * 0.3, s * 0.35), QPointF(s * 0.12, s * 0.35), QPointF(s * 0.12, s * 0.9),
                    QPointF(s * 0.88, s * 0.9), QPointF(s * 0.88, s * 0.35), QPointF(s * 0.7, s * 0.35) }));
            painter.drawLine(QPointF(s * 0.5, s * 0.08), QPointF(s * 0.5, s * 0.62));
            painter.drawPolyline(
                QPolygonF({ QPointF(s * 0.33, s * 0.46), QPointF(s * 0.5, s * 0.63), QPointF(s * 0.67, s * 0.46) }));
        } else if (name == QLatin1String("folder")) {
            QPainterPath folder;
            folder.moveTo(s * 0.08, s * 0.82);
            folder.lineTo(s * 0.08, s * 0.2);
            folder.lineTo(s * 0.4, s * 0.2);
            folder.lineTo(s * 0.5, s * 0.32);
            folder.lineTo(s * 0.92, s * 0.32);
            folder.lineTo(s * 0.92, s * 0.82);
            folder.closeSubpath();
            painter.drawPath(folder);
        } else if (name == QLatin1String("go-up")) {
            painter.drawLine(QPointF(s * 0.5, s * 0.15), QPointF(s * 0.5, s * 0.85));
            painter.drawPolyline(
                QPolygonF({ QPointF(s * 0.25, s * 0.4), QPointF(s * 0.5, s * 0.15), QPointF(s * 0.75, s * 0.4) }));
        } else { // a document
            // One unbroken stroke: round the sheet from the top of the fold, back to it along the
            // slanted corner, then down and right for the fold itself. Names without a branch
            // above end up here, so an unknown icon still shows something.
            painter.drawPolyline(QPolygonF({ QPointF(s * 0.6, s * 0.08), QPointF(s * 0.2, s * 0.08),
                QPointF(s * 0.2, s * 0.92), QPointF(s * 0.8, s * 0.92), QPointF(s * 0.8, s * 0.28),
                QPointF(s * 0.6, s * 0.08), QPointF(s * 0.6, s * 0.28), QPointF(s * 0.8, s * 0.28) }));
        }
    }

    // The built-in application icon: a green rounded square with an open book and a sending arrow.
    QPixmap drawnApplicationIcon(int side)
    {
        // Coordinates are fractions of the side: at 100 pixels the green square runs from 6 to 94
        // with corners of radius 20. Later shapes cover earlier ones, so the order of the drawing
        // calls matters.
        QPixmap pixmap(side, side);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        const qreal s = side;
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(35, 79, 61));
        painter.drawRoundedRect(QRectF(s * 0.06, s * 0.06, s * 0.88, s * 0.88), s * 0.2, s * 0.2);
        painter.setBrush(QColor(245, 240, 225));
        // The right page below mirrors this one about x = 0.51: this page ends at 0.5 and the
        // other starts at 0.52, and the green left between them is the book's spine. A change to
        // one page needs its mirror in the other.
        QPainterPath left;
        left.moveTo(s * 0.5, s * 0.36);
        left.cubicTo(s * 0.42, s * 0.3, s * 0.3, s * 0.29, s * 0.2, s * 0.32);
        left.lineTo(s * 0.2, s * 0.74);
        left.cubicTo(s * 0.3, s * 0.71, s * 0.42, s * 0.72, s * 0.5, s * 0.78);
        left.closeSubpath();
        painter.drawPath(left);
        QPainterPath right;
        right.moveTo(s * 0.52, s * 0.36);
        right.cubicTo(s * 0.6, s * 0.3, s * 0.72, s * 0.29, s * 0.82, s * 0.32);
        right.lineTo(s * 0.82, s * 0.74);
        right.cubicTo(s * 0.72, s * 0.71, s * 0.6, s * 0.72, s * 0.52, s * 0.78);
        right.closeSubpath();
        painter.drawPath(right);
        painter.setPen(QPen(QColor(122, 191, 143), s * 0.05, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.drawLine(QPointF(s * 0.66, s * 0.22), QPointF(s * 0.66, s * 0.58));
        painter.drawPolyline(
            QPolygonF({ QPointF(s * 0.58, s * 0.3), QPointF(s * 0.66, s * 0.2), QPointF(s * 0.74, s * 0.3) }));
        return pixmap;
    }

    // The current theme's symbolic drawing of `name`, nearest to `side` pixels, or a null pixmap.
    // Qt's own lookup knows neither the ".symbolic.png" files of symbolic themes nor, without an
    // SVG engine, their drawings; and failing the exact name it falls back to shorter names, whose
    // full-colour icons would turn into shapeless silhouettes once tinted.
    QPixmap symbolicPixmap(const QString& name, int side)
    {
        // Within one folder the first of these names that exists wins.
        const QStringList files
            = { name + QLatin1String("-symbolic.symbolic.png"), name + QLatin1String("-symbolic.png") };
        QString best;
        int bestSize = 0;
        // `best` and `bestSize` carry over from one search path to the next. A size equal to the
        // best so far is not better, so on a tie the earlier path keeps its drawing.
        for (const auto& base : QIcon::themeSearchPaths()) {
            const QDir theme(base + QLatin1Char('/') + QIcon::themeName());
            // With an empty theme name the path would be the search folder itself, whose
            // subfolders are whole themes and not sizes.
            if (QIcon::themeName().isEmpty() || !theme.exists())
                continue;
            for (const auto& sizes : theme.entryList({ QStringLiteral("*x*") }, QDir::Dirs | QDir::NoDotAndDotDot)) {
                bool valid = false;
                // "24x24" gives 24, and so does "24x24@2x", as the text before the first "x" is
                // what counts. A folder that merely has an "x" in its name fails the conversion
                // and is passed over.
                const int size = sizes.section(QLatin1Char('x'), 0, 0).toInt(&valid);
                if (!valid || size <= 0)
                    continue;
                // The smallest drawing not below `side`, else the largest there is.
                const bool better
                    = bestSize == 0 || (size >= side ? bestSize < side || size < bestSize : size > bestSize);
                // With `side` 20 and folders met in the order 16, 32, 24, 48: 16 is taken as the
                // first, 32 replaces it because 16 is too small, 24 replaces 32 as the closer one,
                // and 48 is refused. A size counts once a file was found in it, so folders lacking
                // the icon don't affect the choice.
                if (!better)
                    continue;
                const QDir folder(theme.filePath(sizes));
                for (const auto& context : folder.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
                    for (const auto& file : files) {
                        const QString path = folder.filePath(context + QLatin1Char('/') + file);
                        if (QFileInfo::exists(path)) {
                            best = path;
                            bestSize = size;
                            break;
                        }
                    }
                    // A folder of the size already held never gets past the test above, so
                    // equality here means that the file was just found and the other contexts can
                    // be left out.
                    if (bestSize == size)
                        break;
                }
            }
        }
        QPixmap pixmap;
        // A file that fails to load is treated like no file: the null pixmap sends requestPixmap
        // on to Qt's own lookup.
        if (best.isEmpty() || !pixmap.load(best))
            return {};
        if (pixmap.width() != side)
            pixmap = pixmap.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        return pixmap;
    }

    // SourceIn keeps the alpha of the pixmap and replaces its colour, so the shape and its soft
    // edges stay. An opaque picture would become a plain filled rectangle.
    QPixmap tinted(QPixmap pixmap, const QColor& colour)
    {
        QPainter painter(&pixmap);
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(pixmap.rect(), colour);
        return pixmap;
    }

} // namespace

IconProvider::IconProvider() : QQuickImageProvider(QQuickImageProvider::Pixmap) { }

// QIcon::pixmap may return less than the size asked for, so callers can't count on exactly `side`
// pixels from a theme icon; the built-in drawing does have that size.
QPixmap applicationIcon(int side)
{
    const auto icon = QIcon::fromTheme(QStringLiteral("tarnquill-sender"));
    if (!icon.isNull())
        return icon.pixmap(side, side);
    return drawnApplicationIcon(side);
}

QPixmap IconProvider::requestPixmap(const QString& encoded, QSize* size, const QSize& requestedSize)
{
    // Decoding comes before the split, as a colour's "#" has to travel encoded: "folder?%23ff0000"
    // becomes "folder?#ff0000", cut at 6 into "folder" and "#ff0000".
    const auto id = QUrl::fromPercentEncoding(encoded.toUtf8());
    // Just the width counts, the icons being asked for as squares: 32x20 gives 32, while an
    // invalid size or a zero width gives 16.
    const int side = requestedSize.isValid() && requestedSize.width() > 0 ? requestedSize.width() : 16;
    const auto cut = id.indexOf(QLatin1Char('?'));
    const QString name = cut < 0 ? id : id.left(cut);
    const QColor colour = cut < 0 ? QColor(Qt::black) : QColor(id.mid(cut + 1));
    QPixmap pixmap;
    if (name == QLatin1String("tarnquill-sender")) {
        pixmap = applicationIcon(side);
    } else if (const auto symbolic = symbolicPixmap(name, side); !symbolic.isNull()) {
        pixmap = tinted(symbolic, colour);
    } else if (const auto icon = QIcon::fromTheme(name); !icon.isNull()) {
        pixmap = icon.pixmap(side, side);
    } else {
        pixmap = QPixmap(side, side);
        // A new QPixmap has undefined contents, and the drawings leave much of the square
        // untouched.
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        drawFallback(painter, name, side, colour);
    }
    // Reports the real size, which can differ from `side` when a theme icon is smaller.
    if (size != nullptr)
        *size = pixmap.size();
    return pixmap;
}

} // namespace vellisto
