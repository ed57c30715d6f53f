// The window at twice the density: the QR code keeps its size in points, drawn in whole device
// pixels per module. (The keyboard and contrast tests run at this density too.)
#include "WindowFixture.h"

#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <set>

namespace vellisto::testing {
namespace {

    using Step = SenderModel::Step;

    TEST_F(WindowTest, QrCodeScalesWithTheInterfaceWithoutSmoothing)
    {
        ASSERT_DOUBLE_EQ(window->devicePixelRatio(), 2.0);
        auto state = stateAt(Step::Pairing);
        state.step = vellisto::Step::pairing { "q2Zx8b1V0yKpL3mN4oR5sT6uW7vX8yZ9aB0cD1eF2gH" };
        show(state);
        auto* card = find("pairingQrCode");
        ASSERT_NE(card, nullptr);
        auto* qr = card->childItems().first();
        EXPECT_EQ(qr->width(), 148); // as at 1×
        EXPECT_EQ(qr->height(), 148);

        const auto image = window->grabWindow();
        ASSERT_EQ(image.width(), window->width() * 2); // in device pixels
        const auto origin = qr->mapToScene(QPointF()) * 2;
        const auto drawn = image.copy(QRectF(origin, qr->size() * 2).toRect());
        ASSERT_EQ(drawn.width(), 296);
        // Only black and white, and every module a whole 8 × 8 block of one of them.
        std::set<QRgb> colours;
        bool blocks = true;
        for (int y = 0; y < drawn.height(); ++y)
            for (int x = 0; x < drawn.width(); ++x) {
                colours.insert(drawn.pixel(x, y) & 0xffffff);
                blocks = blocks && drawn.pixel(x, y) == drawn.pixel(x / 8 * 8, y / 8 * 8);
            }
        EXPECT_EQ(colours, (std::set<QRgb> { 0x000000, 0xffffff }));
        EXPECT_TRUE(blocks);

        if (QStandardPaths::findExecutable(QStringLiteral("zbarimg")).isEmpty())
            GTEST_SKIP() << "zbarimg is not installed";
        const auto cardOrigin = card->mapToScene(QPointF()) * 2;
        QTemporaryDir folder;
        const auto file = folder.filePath(QStringLiteral("qr.png"));
        ASSERT_TRUE(image.copy(QRectF(cardOrigin, card->size() * 2).toRect()).save(file));
        QProcess zbar;
        zbar.start(QStringLiteral("zbarimg"), { QStringLiteral("--quiet"), QStringLiteral("--raw"), file });
        ASSERT_TRUE(zbar.waitForFinished(20'000));
        EXPECT_EQ(QString::fromUtf8(zbar.readAllStandardOutput()).trimmed().toStdString(),
            "vellisto-transfer://pair/q2Zx8b1V0yKpL3mN4oR5sT6uW7vX8yZ9aB0cD1eF2gH");
    }

} // namespace
} // namespace vellisto::testing
