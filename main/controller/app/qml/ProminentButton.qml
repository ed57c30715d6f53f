import QtQuick
import QtQuick.Controls
import TarnquillSender

// The window's prominent bordered button, tinted. In an inactive window it steps back as the
// desktop's buttons do: the plain button colour with the primary text colour.
Button {
    id: button
    property color tint: SenderStyle.brandGreen
    property bool large: false
    readonly property bool tinted: Window.active
    readonly property color fillColor: {
        const base = tinted ? tint : palette.button
        return down ? Qt.darker(base, 1.25) : base
    }
    // The text colour that reads on the fill, at least 4.5:1.
    readonly property color labelColor: tinted ? SenderStyle.textOn(fillColor) : palette.buttonText

    Accessible.name: text
    leftPadding: large ? 16 : 12
    rightPadding: large ? 16 : 12
    topPadding: large ? 8 : 5
    bottomPadding: large ? 8 : 5

    contentItem: Label {
        text: button.text
        color: button.labelColor
        font.pixelSize: button.large ? 14 : SenderStyle.bodySize
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        Accessible.ignored: true
    }
    background: Rectangle {
        implicitHeight: button.large ? 32 : 24
        radius: 6
        color: button.fillColor
        opacity: button.enabled ? 1 : 0.5
        // An edge where the fill alone does not stand apart from the window (always in an
        // inactive window, and a dark tint on a dark window).
        border.width: button.tinted && SenderStyle.contrast(button.tint, button.palette.window) >= 3 ? 0 : 1
        border.color: SenderStyle.edgeOn(button.palette.window, button.palette.windowText)

        FocusRing {
            control: button
        }
    }
}
