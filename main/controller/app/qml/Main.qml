import QtQuick
import QtQuick.Controls
import QtQuick.Window
import TarnquillSender

// The single window: the sender's view and the panels shown on it.
ApplicationWindow {
    id: window
    objectName: "senderWindow"

    required property SenderModel sender
    required property PanelHost panels
    // The dialog layer and the save's report; the window works without them (its own panel
    // alone, no save report).
    property FileDialogs fileDialogs: null
    property NativeDialogHost nativeDialogs: null
    property SaveReport saves: null
    // The height the content needs; the application decides how the window follows.
    signal fitRequested(real height)

    // The work's progress leads the title, for the task bar and the window switcher.
    readonly property real progressFraction: {
        if (saves !== null && saves.saving && saves.totalBytes > 0)
            return saves.copiedBytes / saves.totalBytes
        if ((sender.step === SenderModel.Packaging || sender.step === SenderModel.Sending) && sender.progressDeterminate)
            return sender.transferredBytes / Math.max(1, sender.totalBytes)
        return -1
    }
    title: progressFraction >= 0 ? Math.floor(Math.min(1, progressFraction) * 100) + "% – Tarnquill Sender"
        : "Tarnquill Sender"
    width: 532
    height: 296
    minimumWidth: 420
    minimumHeight: 190
    font.pixelSize: 13
    color: palette.window

    // The desktop asks for the dark appearance (the application says so), or its own palette is dark.
    property bool darkAppearance: false
    readonly property bool dark: darkAppearance || palette.window.hslLightness < 0.5

    palette.window: darkAppearance ? SenderStyle.darkWindow : undefined
    palette.windowText: darkAppearance ? SenderStyle.darkText : undefined
    palette.base: darkAppearance ? SenderStyle.darkBase : undefined
    palette.alternateBase: darkAppearance ? SenderStyle.darkAlternateBase : undefined
    palette.text: darkAppearance ? SenderStyle.darkText : undefined
    palette.button: darkAppearance ? SenderStyle.darkButton : undefined
    palette.buttonText: darkAppearance ? SenderStyle.darkText : undefined
    palette.placeholderText: darkAppearance ? SenderStyle.darkPlaceholder : undefined
    palette.highlight: darkAppearance ? SenderStyle.darkAccent : undefined
    palette.highlightedText: darkAppearance ? SenderStyle.darkHighlightedText : undefined
    palette.mid: darkAppearance ? SenderStyle.darkMid : undefined
    palette.light: darkAppearance ? SenderStyle.darkLight : undefined
    palette.dark: darkAppearance ? SenderStyle.darkShadow : undefined
    palette.midlight: darkAppearance ? SenderStyle.darkLight : undefined
    palette.shadow: darkAppearance ? SenderStyle.darkShadow : undefined
    readonly property color brandGreen: SenderStyle.brandGreen
    readonly property color accent: dark ? SenderStyle.darkAccent : SenderStyle.brandGreen

    // The focus goes into a panel when it opens and comes back to where it was when it closes,
    // once the window has the keyboard again (activation itself would take the focus ring away).
    readonly property bool panelShown: panels.shown || (fileDialogs !== null && fileDialogs.shown)
    property Item focusBeforePanel: null
    property bool focusBeforePanelShown: false
    property bool focusToRestore: false
    onPanelShownChanged: {
        if (panelShown) {
            focusBeforePanel = activeFocusItem
            focusBeforePanelShown = focusBeforePanel !== null && focusBeforePanel.visualFocus === true
            focusToRestore = false
            return
        }
        // While the panel has the keyboard the window has no focus item; it gets one back when
        // it is the focus window again.
        if (activeFocusItem !== null) {
            restoreFocus()
        } else {
            focusToRestore = true
            requestActivate()
        }
    }
    onActiveFocusItemChanged: {
        if (focusToRestore && activeFocusItem !== null)
            restoreFocus()
    }
    function restoreFocus() {
        focusToRestore = false
        const item = focusBeforePanel
        focusBeforePanel = null
        if (item === null || !item.visible) {
            senderView.focusDefault()
            return
        }
        item.focus = false
        item.forceActiveFocus(focusBeforePanelShown ? Qt.TabFocusReason : Qt.OtherFocusReason)
    }

    SenderView {
        id: senderView
        anchors.fill: parent
        sender: window.sender
        sheetShown: (window.fileDialogs !== null && window.fileDialogs.shown) || window.panels.shown
        fileDialogs: window.fileDialogs
        saves: window.saves
        accent: window.accent
        fitWindow: function (height) { window.fitRequested(height) }
        showAbout: function () { aboutDialog.open() }
    }

    // Nothing lost by a stray key: closing the window during a transfer asks first, and so does
    // Escape; Ctrl+Q and Ctrl+W close the window (asking the same way).
    property bool quitConfirmed: false
    onClosing: function (close) {
        if (sender.working && !quitConfirmed) {
            close.accepted = false
            confirmStop.ask(true)
        }
    }
    Shortcut {
        objectName: "quitShortcut"
        // Named, not the platform's standard keys: not every desktop's key scheme binds them.
        sequences: ["Ctrl+Q", "Ctrl+W"]
        enabled: !window.panelShown
        onActivated: window.close()
    }
    Shortcut {
        sequence: StandardKey.Cancel
        enabled: window.sender.working && !window.panelShown && !confirmStop.visible
        onActivated: confirmStop.ask(false)
    }
    // The dialogs' buttons show the keyboard's focus in the view's accent, as the view's do.
    ConfirmStop {
        id: confirmStop
        sender: window.sender
        palette.highlight: window.accent
        onQuitConfirmed: {
            window.quitConfirmed = true
            window.close()
        }
    }
    AboutDialog {
        id: aboutDialog
        sender: window.sender
        palette.highlight: window.accent
    }

    Loader {
        active: window.nativeDialogs !== null
        sourceComponent: NativeDialogs {
            host: window.nativeDialogs
            sender: window.sender
            parentWindow: window
        }
    }

    // Made only while it is shown, so a screen reader finds no hidden panel on the window.
    Loader {
        active: window.panels.shown
        sourceComponent: FilePanel {
            panels: window.panels
            sender: window.sender
            parentWindow: window
            darkAppearance: window.darkAppearance
            accent: window.accent
        }
    }
}
