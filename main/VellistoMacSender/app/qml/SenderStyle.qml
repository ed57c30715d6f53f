pragma Singleton
import QtQuick

// The product's colours and type sizes.
QtObject {
    readonly property color brandGreen: Qt.rgba(35 / 255, 79 / 255, 61 / 255, 1)
    readonly property color darkAccent: Qt.rgba(0.48, 0.75, 0.56, 1)

    // The dark appearance's palette, for desktops that ask for it without giving one.
    readonly property color darkWindow: "#242426"
    readonly property color darkText: "#ececec"
    readonly property color darkBase: "#1c1c1e"
    readonly property color darkAlternateBase: "#2c2c2e"
    readonly property color darkButton: "#3a3a3c"
    readonly property color darkPlaceholder: "#969696"
    readonly property color darkHighlightedText: "#141414"
    readonly property color darkMid: "#505052"
    readonly property color darkLight: "#5a5a5c"
    readonly property color darkShadow: "#141416"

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
