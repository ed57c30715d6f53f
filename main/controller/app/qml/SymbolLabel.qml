import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import TarnquillSender

// A text with a theme icon before it.
RowLayout {
    id: label
    property string text
    property string iconName
    property color color: palette.windowText
    property bool headline: false
    property bool selectable: false
    spacing: 6

    Accessible.role: Accessible.StaticText
    Accessible.name: text
    Accessible.ignored: !visible

    Image {
        source: SenderStyle.icon(label.iconName, label.color)
        sourceSize: Qt.size(16, 16)
        Layout.alignment: Qt.AlignTop
        Layout.topMargin: 1
        Accessible.ignored: true
    }
    TextEdit {
        objectName: "text"
        text: label.text
        readOnly: true
        selectByMouse: label.selectable
        activeFocusOnPress: label.selectable
        color: label.color
        selectionColor: palette.highlight
        font.pixelSize: SenderStyle.bodySize
        font.weight: label.headline ? Font.DemiBold : Font.Normal
        wrapMode: Text.Wrap
        Layout.fillWidth: true
        Accessible.ignored: true
    }
}
