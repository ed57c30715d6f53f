import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import TarnquillSender

// The application's icon beside a title and, when there is one, a subtitle.
RowLayout {
    id: header
    property string title
    property string subtitle
    spacing: 15

    Image {
        source: "image://icon/tarnquill-sender"
        sourceSize: Qt.size(128, 128)
        Layout.preferredWidth: 64
        Layout.preferredHeight: 64
        Layout.alignment: Qt.AlignVCenter
        smooth: true
        mipmap: true
        Accessible.ignored: true
    }

    // A positioner, not a layout: the wrapped title and subtitle take their height at the width
    // the row gives, also after the window has been widened or narrowed.
    Column {
        spacing: 5
        Layout.fillWidth: true
        // Takes what the icon leaves, instead of asking for the texts' one-line width.
        Layout.preferredWidth: 1
        Layout.alignment: Qt.AlignVCenter

        // A plain text, not a Label: a Label announces itself as a label whatever role it is given.
        Text {
            objectName: "headerTitle"
            width: parent.width
            text: header.title
            color: palette.windowText
            font.family: "serif"
            font.pixelSize: SenderStyle.titleSize
            font.weight: Font.DemiBold
            wrapMode: Text.Wrap
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
        Label {
            Accessible.ignored: !visible
            objectName: "headerSubtitle"
            width: parent.width
            visible: header.subtitle.length > 0
            text: header.subtitle
            color: SenderStyle.secondary(palette.windowText)
            wrapMode: Text.Wrap
        }
    }
}
