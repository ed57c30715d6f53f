import QtQuick
import TarnquillSender

// The keyboard focus around a control that draws its own background: a ring just outside it, in a
// colour that stands out from the window and from the control's own fill. It lies in the
// control's background, which has the control's size.
Rectangle {
    required property Item control
    property real controlRadius: 6
    readonly property bool dark: palette.window.hslLightness < 0.5

    anchors.fill: parent
    anchors.margins: -3
    radius: controlRadius + 3
    color: "transparent"
    border.width: 2
    border.color: dark ? SenderStyle.darkFocus : SenderStyle.lightFocus
    visible: control.visualFocus
    Accessible.ignored: true
}
