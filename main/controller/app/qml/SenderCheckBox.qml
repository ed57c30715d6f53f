import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Fusion
import QtQuick.Controls.Fusion.impl
import TarnquillSender

// A check box as the style draws it, with a box whose edge stands apart from the window in either
// appearance (the style's comes from the window colour alone).
CheckBox {
    id: box

    indicator: CheckIndicator {
        x: box.text ? (box.mirrored ? box.width - width - box.rightPadding : box.leftPadding)
            : box.leftPadding + (box.availableWidth - width) / 2
        y: box.topPadding + (box.availableHeight - height) / 2
        control: box
        border.color: {
            if (box.visualFocus)
                return Fusion.highlightedOutline(box.palette)
            const edge = SenderStyle.edgeOn(box.palette.window, box.palette.windowText)
            return box.enabled ? edge : SenderStyle.withOpacity(edge, edge.a * 0.5)
        }
    }
}
