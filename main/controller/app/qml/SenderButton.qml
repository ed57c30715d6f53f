import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Fusion.impl
import TarnquillSender

// A button as the style draws it, with an edge that stands apart from the window in either
// appearance (the style takes its edge from the window colour alone, barely apart from a dark
// window) and the window's focus ring.
Button {
    id: button

    background: ButtonPanel {
        implicitWidth: 80
        implicitHeight: 24
        control: button
        visible: !button.flat || button.down || button.checked || button.highlighted || button.visualFocus
            || (enabled && button.hovered)
        border.color: {
            const edge = SenderStyle.edgeOn(button.palette.window, button.palette.windowText)
            return button.enabled ? edge : SenderStyle.withOpacity(edge, edge.a * 0.5)
        }

        FocusRing {
            control: button
            controlRadius: 2
        }
    }
}
