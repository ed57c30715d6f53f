import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import TarnquillSender

// The last few transfers, the newest first; nothing at all before the first one.
ColumnLayout {
    id: section
    objectName: "recentTransfers"
    required property SenderModel sender
    readonly property var transfers: sender.recentTransfers
    visible: transfers.length > 0
    spacing: 8

    // A positioner, not a layout: each wrapped line takes its height at the width the section
    // gives.
    Column {
        spacing: 4
        Layout.fillWidth: true
        Layout.preferredWidth: 1

        Label {
            Accessible.ignored: !visible
            width: parent.width
            text: sender.text("Recent transfers")
            font.weight: Font.DemiBold
        }
        Repeater {
            model: section.transfers
            Label {
                required property var modelData
                objectName: "recentTransfer"
                Accessible.ignored: !visible
                width: parent.width
                text: modelData.when + "  " + modelData.line
                color: SenderStyle.secondary(palette.windowText)
                wrapMode: Text.Wrap
            }
        }
    }
}
