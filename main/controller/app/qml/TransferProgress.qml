import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import TarnquillSender

// Beside a send's progress: the device it goes to, and the bytes, the speed and the time left.
ColumnLayout {
    id: details
    required property SenderModel sender
    spacing: 4

    Label {
        Accessible.ignored: !visible
        objectName: "transfer-device"
        visible: details.sender.deviceName.length > 0
        text: details.sender.text("To “%@”", details.sender.deviceName)
        font.weight: Font.DemiBold
        elide: Text.ElideMiddle
        Layout.fillWidth: true
        Accessible.name: text
    }
    Label {
        Accessible.ignored: !visible
        objectName: "transfer-progress-line"
        visible: details.sender.progressLine.length > 0
        text: details.sender.progressLine
        color: SenderStyle.secondary(palette.windowText)
        wrapMode: Text.Wrap
        Layout.fillWidth: true
        Accessible.name: text
    }
}
