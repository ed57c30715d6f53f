import QtQuick
import QtQuick.Layouts

// Buttons side by side, centre-aligned, when they fit the width; otherwise one above the other,
// leading-aligned.
GridLayout {
    id: row
    // The width the row may take; given by the screen, since the row's own width follows its
    // layout.
    property real availableWidth: width
    readonly property real neededWidth: {
        let total = 0
        let count = 0
        for (let i = 0; i < children.length; ++i) {
            const child = children[i]
            if (!child.visible)
                continue
            total += child.implicitWidth
            ++count
        }
        return total + Math.max(0, count - 1) * columnSpacing
    }
    readonly property bool fits: neededWidth <= availableWidth
    columns: fits ? Math.max(1, children.length) : 1
    columnSpacing: 8
    rowSpacing: 8
}
