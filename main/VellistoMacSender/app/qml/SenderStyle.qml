pragma Singleton
import QtQuick

// The product's colours and type sizes.
QtObject {
    readonly property color brandGreen: Qt.rgba(35 / 255, 79 / 255, 61 / 255, 1)
    readonly property color darkAccent: Qt.rgba(0.48, 0.75, 0.56, 1)

    readonly property int titleSize: 25
    readonly property int headlineSize: 13
    readonly property int bodySize: 13
    readonly property int calloutSize: 12

    function secondary(color) {
        return Qt.rgba(color.r, color.g, color.b, 0.55)
    }
    function withOpacity(color, opacity) {
        return Qt.rgba(color.r, color.g, color.b, opacity)
    }
    function icon(name, color) {
        return "image://icon/" + name + (color === undefined ? "" : "?" + encodeURIComponent(String(color)))
    }
}
