import QtQuick
import QtQuick.Controls
import QtQuick.Shapes

// The small indeterminate indicator: a turning arc of the platform's small icon size. A busy
// indicator underneath, so screen readers hear it as progress without a value.
BusyIndicator {
    id: spinner
    property color color: palette.windowText
    // What is in progress, for screen readers.
    property string label: ""
    // Drawn in a square at the centre, whatever size a layout gives the item.
    readonly property real side: Math.min(width, height)
    readonly property real lineWidth: Math.max(1.5, side / 8)

    implicitWidth: 16
    implicitHeight: 16
    padding: 0
    background: null
    Accessible.ignored: !visible
    Accessible.name: label
    // Smooth edges at this size need multisampling on the hardware renderer.
    layer.enabled: true
    layer.samples: 4

    contentItem: Item {
        // The faint full ring the arc turns on.
        Shape {
            anchors.centerIn: parent
            width: spinner.side
            height: spinner.side
            antialiasing: true
            ShapePath {
                strokeColor: Qt.rgba(spinner.color.r, spinner.color.g, spinner.color.b, 0.18)
                strokeWidth: spinner.lineWidth
                fillColor: "transparent"
                PathAngleArc {
                    centerX: spinner.side / 2
                    centerY: spinner.side / 2
                    radiusX: (spinner.side - spinner.lineWidth) / 2
                    radiusY: (spinner.side - spinner.lineWidth) / 2
                    startAngle: 0
                    sweepAngle: 360
                }
            }
        }
        Shape {
            id: arc
            anchors.centerIn: parent
            width: spinner.side
            height: spinner.side
            antialiasing: true
            ShapePath {
                strokeColor: spinner.color
                strokeWidth: spinner.lineWidth
                capStyle: ShapePath.RoundCap
                fillColor: "transparent"
                PathAngleArc {
                    centerX: spinner.side / 2
                    centerY: spinner.side / 2
                    radiusX: (spinner.side - spinner.lineWidth) / 2
                    radiusY: (spinner.side - spinner.lineWidth) / 2
                    startAngle: -90
                    sweepAngle: 100
                }
            }
            RotationAnimator on rotation {
                from: 0
                to: 360
                duration: 900
                loops: Animation.Infinite
                running: spinner.running && spinner.visible
            }
        }
    }
}
