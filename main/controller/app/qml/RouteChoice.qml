import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import TarnquillSender

// One way of sending on the start screen: its name, one line on when to use it, and its
// buttons (the children). The route used last says so.
Rectangle {
    id: choice
    property string title
    property string summary
    property bool usedLast: false
    property string usedLastText
    property color accent: SenderStyle.brandGreen
    default property alias buttons: buttonRow.data
    property real availableWidth: width
    // The secondary texts a little stronger than elsewhere: the used route's tint is behind them.
    readonly property color secondaryText: SenderStyle.withOpacity(palette.windowText, 0.65)
    implicitHeight: column.implicitHeight + 28
    radius: 10
    color: SenderStyle.withOpacity(accent, usedLast ? 0.08 : 0.03)
    border.color: SenderStyle.withOpacity(accent, usedLast ? 0.9 : 0.35)
    border.width: 1

    ColumnLayout {
        id: column
        x: 14
        y: 14
        width: parent.width - 28
        spacing: 6

        RowLayout {
            spacing: 8
            Layout.fillWidth: true
            Label {
                Accessible.ignored: !visible
                objectName: "routeTitle"
                text: choice.title
                font.weight: Font.DemiBold
                Layout.fillWidth: true
            }
            Label {
                Accessible.ignored: !visible
                objectName: "routeUsedLast"
                visible: choice.usedLast
                text: choice.usedLastText
                color: choice.secondaryText
            }
        }
        Label {
            Accessible.ignored: !visible
            objectName: "routeSummary"
            text: choice.summary
            color: choice.secondaryText
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        FitRow {
            id: buttonRow
            Layout.topMargin: 6
            Layout.fillWidth: true
            availableWidth: choice.availableWidth - 28
        }
    }
}
