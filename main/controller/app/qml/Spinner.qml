import QtQuick
import QtQuick.Controls

// The small indeterminate indicator: a turning arc of the platform's small icon size. A busy
// indicator underneath, so screen readers hear it as progress without a value.
//
// The arc is drawn once, antialiased, and turned in whole steps a few times a second: an animation
// at the display's rate (and a multisampled layer) kept a software renderer busy with a window
// that only waits.
BusyIndicator {
    id: spinner
    property color color: palette.windowText
    // What is in progress, for screen readers.
    property string label: ""
    // Drawn in a square at the centre, whatever size a layout gives the item.
    readonly property real side: Math.min(width, height)
    readonly property real lineWidth: Math.max(1.5, side / 8)
    // The turn in steps, and how many steps a second.
    readonly property int steps: 12
    readonly property int stepsPerSecond: 8
    property int phase: 0

    implicitWidth: 16
    implicitHeight: 16
    padding: 0
    background: null
    Accessible.ignored: !visible
    Accessible.name: label

    contentItem: Item {
        Canvas {
            id: arc
            objectName: "spinnerArc"
            anchors.centerIn: parent
            width: spinner.side
            height: spinner.side
            rotation: spinner.phase * 360 / spinner.steps
            antialiasing: true
            onPaint: {
                const context = getContext("2d")
                const side = spinner.side
                const radius = (side - spinner.lineWidth) / 2
                const c = spinner.color
                context.reset()
                context.lineWidth = spinner.lineWidth
                // The faint full ring the arc turns on.
                context.strokeStyle = Qt.rgba(c.r, c.g, c.b, 0.18)
                context.beginPath()
                context.arc(side / 2, side / 2, radius, 0, 2 * Math.PI)
                context.stroke()
                context.strokeStyle = c
                context.lineCap = "round"
                context.beginPath()
                context.arc(side / 2, side / 2, radius, -Math.PI / 2, -Math.PI / 2 + 100 * Math.PI / 180)
                context.stroke()
            }
            Connections {
                target: spinner
                function onColorChanged() { arc.requestPaint() }
                function onSideChanged() { arc.requestPaint() }
            }
        }
    }

    Timer {
        objectName: "spinnerTurn"
        interval: 1000 / spinner.stepsPerSecond
        repeat: true
        running: spinner.running && spinner.visible
        onTriggered: spinner.phase = (spinner.phase + 1) % spinner.steps
    }
}
