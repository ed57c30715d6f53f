import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import TarnquillSender

// The headline of a result, with an icon that tells a failure from a success at a glance.
RowLayout {
    id: headline
    required property SenderModel sender
    readonly property bool failed: sender.step === SenderModel.Failed
    readonly property bool local: sender.route === SenderModel.RouteLocalNetwork
    readonly property bool named: sender.deviceName.length > 0
    // A failure, a stop and a refusal read as warnings; only a delivery as a success.
    readonly property bool success: !failed && !sender.stopped && !sender.declined
    readonly property bool dark: palette.window.hslLightness < 0.5
    readonly property color tone: failed ? (dark ? "#ff8a80" : "#b3261e")
        : success ? (dark ? SenderStyle.darkAccent : SenderStyle.brandGreen)
        : palette.windowText
    spacing: 10
    objectName: "resultHeadline"
    Accessible.ignored: !visible
    Accessible.role: Accessible.Heading
    Accessible.name: title.text

    Image {
        objectName: success ? "resultSuccessIcon" : "resultFailureIcon"
        source: SenderStyle.icon(headline.success ? "emblem-default" : "dialog-warning", headline.tone)
        sourceSize: Qt.size(28, 28)
        Layout.preferredWidth: 28
        Layout.preferredHeight: 28
        Layout.alignment: Qt.AlignTop
        Accessible.ignored: true
    }
    Text {
        id: title
        objectName: "resultTitle"
        color: headline.failed ? headline.tone : palette.windowText
        font.pixelSize: 17
        font.weight: Font.DemiBold
        wrapMode: Text.Wrap
        Layout.fillWidth: true
        Accessible.ignored: true
        text: {
            const s = headline.sender
            if (headline.failed) {
                if (!headline.local)
                    return s.text("The package file wasn’t saved")
                return headline.named ? s.text("Couldn’t send to “%@”", s.deviceName) : s.text("Couldn’t send the books")
            }
            if (s.stopped)
                return s.text("Transfer stopped")
            if (s.declined)
                return headline.named ? s.text("“%@” declined the books", s.deviceName) : s.text("The device declined the books")
            if (!headline.local)
                return s.text("Package file saved")
            return headline.named ? s.text("Sent to “%@”", s.deviceName) : s.text("Books sent")
        }
    }
}
