import QtQuick
import QtQuick.Controls
import QtQuick.Window
import TarnquillSender

// The single window: the sender's view and the panels shown on it.
ApplicationWindow {
    id: window
    objectName: "senderWindow"

    required property SenderModel sender
    required property PanelHost panels
    // The height the content needs; the application decides how the window follows.
    signal fitRequested(real height)

    title: "Tarnquill Sender"
    width: 532
    height: 296
    minimumWidth: 420
    minimumHeight: 190
    font.pixelSize: 13

    readonly property bool dark: palette.window.hslLightness < 0.5
    readonly property color brandGreen: SenderStyle.brandGreen
    readonly property color accent: dark ? SenderStyle.darkAccent : SenderStyle.brandGreen

    SenderView {
        anchors.fill: parent
        sender: window.sender
        sheetShown: window.panels.shown
        accent: window.accent
        fitWindow: function (height) { window.fitRequested(height) }
    }

    FilePanel {
        panels: window.panels
        sender: window.sender
        parentWindow: window
    }
}
