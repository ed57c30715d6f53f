import QtQuick
import QtQuick.Controls
import TarnquillSender

// The window's prominent bordered button, tinted.
Button {
    id: button
    property color tint: SenderStyle.brandGreen
    property bool large: false
    // White on the tint while the window is key, the primary text colour otherwise.
    readonly property color labelColor: Window.active ? "white" : palette.windowText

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
    }
    background: Rectangle {
        implicitHeight: button.large ? 32 : 24
        radius: 6
        color: button.down ? Qt.darker(button.tint, 1.25) : button.tint
        opacity: button.enabled ? 1 : 0.5
        border.width: button.visualFocus ? 2 : 0
        border.color: palette.highlight
    }
}
