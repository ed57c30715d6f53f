import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import TarnquillSender

// Each device of a send to several: its name, its own progress while its books go, and its own
// line (what it is doing, its totals, or why it failed). Hidden for a send to one device.
ColumnLayout {
    id: list
    objectName: "deviceProgressList"
    required property SenderModel sender
    property color accent: SenderStyle.brandGreen
    visible: sender.devices.length > 0 && sender.step !== SenderModel.Choosing
    spacing: 12

    Repeater {
        model: list.visible ? list.sender.devices : []
        ColumnLayout {
            id: row
            objectName: "device-progress"
            required property var modelData
            readonly property bool going: modelData.phase === SenderModel.DeviceSending
            spacing: 4
            Layout.fillWidth: true

            Label {
                Accessible.ignored: !visible
                objectName: "device-name"
                text: row.modelData.name
                font.weight: Font.DemiBold
                elide: Text.ElideMiddle
                Layout.fillWidth: true
                Accessible.name: text
            }
            ProgressBar {
                Accessible.ignored: !visible
                objectName: "device-progress-bar"
                visible: row.going && row.modelData.totalBytes > 0
                from: 0
                to: Math.max(1, row.modelData.totalBytes)
                value: row.modelData.transferredBytes
                palette.highlight: list.accent
                Layout.fillWidth: true
                Accessible.name: row.modelData.name + ": " + row.modelData.detail
            }
            Label {
                Accessible.ignored: !visible
                objectName: "device-detail"
                text: row.modelData.detail
                opacity: row.modelData.phase === SenderModel.DeviceFailed ? 1 : 0.7
                wrapMode: Text.Wrap
                Layout.fillWidth: true
                Accessible.name: text
            }
        }
    }
}
