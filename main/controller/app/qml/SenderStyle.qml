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
    // A progress bar's empty track in the dark appearance: 3:1 against the window, where the
    // style's own (the field colour) is barely apart from it.
    readonly property color darkTrack: "#77777b"
    // Placeholder text that reads at 4.5:1 on a white field (the usual half-transparent text does not).
    readonly property color lightPlaceholder: "#6b6b6b"

    // The keyboard focus ring around the window's own controls: blue, so it is never the colour of
    // a green fill, and at least 3:1 against the window in either appearance.
    readonly property color lightFocus: "#1a5fb4"
    readonly property color darkFocus: "#78aeed"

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
    // WCAG's relative luminance and contrast ratio, for choosing a text colour on a fill.
    function luminance(color) {
        const channel = function (c) {
            return c <= 0.04045 ? c / 12.92 : Math.pow((c + 0.055) / 1.055, 2.4)
        }
        return 0.2126 * channel(color.r) + 0.7152 * channel(color.g) + 0.0722 * channel(color.b)
    }
    function contrast(a, b) {
        const la = luminance(a)
        const lb = luminance(b)
        return (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05)
    }
    // A control's edge: `ink` (the text colour) at the least opacity that stands apart from the
    // `surface` it lies on by 3.7:1, a little over the 3:1 a control's edge needs, so the edge
    // still shows on a lightly tinted card.
    function edgeOn(surface, ink) {
        for (let opacity = 0.3; opacity < 1; opacity += 0.02) {
            const edge = Qt.rgba(ink.r * opacity + surface.r * (1 - opacity), ink.g * opacity + surface.g * (1 - opacity),
                ink.b * opacity + surface.b * (1 - opacity), 1)
            if (contrast(edge, surface) >= 3.7)
                return withOpacity(ink, opacity)
        }
        return withOpacity(ink, 1)
    }
    // White on a dark fill, near-black on a light one (the dark accent is light).
    function textOn(fill) {
        const white = Qt.rgba(1, 1, 1, 1)
        const black = Qt.rgba(0x14 / 255, 0x14 / 255, 0x14 / 255, 1)
        return contrast(white, fill) >= contrast(black, fill) ? white : black
    }
    function icon(name, color) {
        return "image://icon/" + name + (color === undefined ? "" : "?" + encodeURIComponent(String(color)))
    }
}
