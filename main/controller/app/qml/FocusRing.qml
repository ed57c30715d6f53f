import QtQuick
import TarnquillSender

// The keyboard focus around a control that draws its own background: a ring just outside it, in a
// colour that stands out from the window and from the control's own fill. It lies in the
// control's background, or in any item of the control's size (a text field itself, the item that
// holds a list). What is not a control, as a text field or a list, says itself with `shown` when
// the keyboard's focus is there.
Rectangle {
    required property Item control
    property real controlRadius: 6
    property bool shown: control.visualFocus
    readonly property bool dark: palette.window.hslLightness < 0.5

    anchors.fill: parent
    anchors.margins: -3
    radius: controlRadius + 3
    color: "transparent"
    border.width: 2
    border.color: dark ? SenderStyle.darkFocus : SenderStyle.lightFocus
    visible: shown
    Accessible.ignored: true
}
