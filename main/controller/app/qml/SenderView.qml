import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import TarnquillSender

// Renders the sender's current step; every control calls one of its operations.
Item {
    id: view
    objectName: "senderView"

    required property SenderModel sender
    property bool sheetShown: false
    property FileDialogs fileDialogs: null
    property SaveReport saves: null
    property color accent: SenderStyle.brandGreen
    property var fitWindow: function (height) {}
    property var showAbout: function () {}

    // The height the content needs, padding included.
    readonly property real contentHeight: content.implicitHeight + 48
    // True while an accepted drag hovers over the window.
    readonly property bool dropTargeted: dropArea.containsDrag

    ScrollView {
        id: scroll
        objectName: "senderScroll"
        anchors.fill: parent
        contentWidth: availableWidth
        // A window made shorter keeps the focused control in view.
        onHeightChanged: Qt.callLater(view.revealFocus)
        // Shown whenever the content overflows, not only while it scrolls, and told to a screen
        // reader only then. The content never scrolls sideways.
        ScrollBar.vertical: ScrollBar {
            parent: scroll
            x: scroll.mirrored ? 0 : scroll.width - width
            y: scroll.topPadding
            height: scroll.availableHeight
            policy: scroll.contentHeight > scroll.availableHeight ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
            Accessible.ignored: !visible
        }
        ScrollBar.horizontal: ScrollBar {
            policy: ScrollBar.AlwaysOff
            visible: false
            Accessible.ignored: true
        }
        palette.highlight: view.accent

        Item {
            width: scroll.availableWidth
            implicitHeight: content.implicitHeight + 48

            ColumnLayout {
                id: content
                x: 28
                y: 24
                width: parent.width - 56
                spacing: 20

                Loader {
                    id: screenLoader
                    Layout.fillWidth: true
                    // A new screen takes the focus on its default control, so the keyboard never
                    // stays on a control that has gone.
                    onLoaded: view.focusDefault()
                    sourceComponent: {
                        switch (view.sender.step) {
                        case SenderModel.Idle:
                            return idleContent
                        case SenderModel.Setup:
                            return setupContent
                        case SenderModel.Pairing:
                            return pairingContent
                        default:
                            return transferContent
                        }
                    }
                }

                onImplicitHeightChanged: view.reportHeight()
            }
        }
    }

    // The whole view takes drops, of file URLs only and only on the start screen.
    DropArea {
        id: dropArea
        anchors.fill: parent
        enabled: view.sender.step === SenderModel.Setup && !view.sheetShown
        keys: ["text/uri-list"]
        onDropped: function (drop) {
            drop.accepted = view.sender.acceptDrop(drop.urls)
        }
    }

    // Return activates the focused button, or else the screen's default button.
    Shortcut {
        sequences: ["Return", "Enter"]
        enabled: !view.sheetShown
        onActivated: {
            if (!view.press(view.Window.activeFocusItem))
                view.press(view.defaultButton)
        }
    }

    readonly property Item defaultButton: screenLoader.item && screenLoader.item.defaultButton !== undefined
        ? screenLoader.item.defaultButton : null
    // Whether the keyboard moved the focus last, so the focus ring shows on the next screen too.
    property bool keyboardFocus: false

    function isButton(item) {
        return item !== null && item !== undefined && item.checkable !== undefined && item.toggle !== undefined
            && item.clicked !== undefined
    }
    function press(item) {
        if (!isButton(item) || !item.visible || !item.enabled)
            return false
        if (item.checkable) {
            item.toggle()
            item.toggled()
        }
        item.clicked()
        return true
    }
    // The default button takes the focus; on a screen without one (progress), nothing does, so a
    // stray Return cannot stop a transfer and Tab starts at the top.
    function focusDefault() {
        Qt.callLater(function () {
            if (view.sheetShown)
                return
            if (view.defaultButton !== null && view.defaultButton.visible) {
                view.defaultButton.focus = false
                view.defaultButton.forceActiveFocus(view.keyboardFocus ? Qt.TabFocusReason : Qt.OtherFocusReason)
            } else {
                view.forceActiveFocus(Qt.OtherFocusReason)
            }
        })
    }
    // Scrolls so the focused control is in view, with a little of what surrounds it.
    function revealFocus() {
        const item = view.Window.activeFocusItem
        const flickable = scroll.contentItem
        if (item === null || flickable === null || flickable.contentItem === undefined)
            return
        let inside = item
        while (inside !== null && inside !== flickable.contentItem)
            inside = inside.parent
        if (inside === null)
            return
        const area = item.mapToItem(flickable.contentItem, 0, 0, item.width, item.height)
        const margin = 12
        const bottom = Math.max(0, flickable.contentHeight - flickable.height)
        if (area.y - margin < flickable.contentY)
            flickable.contentY = Math.max(0, area.y - margin)
        else if (area.y + area.height + margin > flickable.contentY + flickable.height)
            flickable.contentY = Math.min(bottom, area.y + area.height + margin - flickable.height)
    }
    Connections {
        target: view.Window.window
        function onActiveFocusItemChanged() {
            view.revealFocus()
            const item = view.Window.activeFocusItem
            Qt.callLater(function () {
                if (item !== null && item.visualFocus !== undefined)
                    view.keyboardFocus = item.visualFocus
            })
        }
    }

    function reportHeight() {
        Qt.callLater(function () {
            view.fitWindow(view.contentHeight)
        })
    }
    Component.onCompleted: reportHeight()

    Component {
        id: idleContent
        // The spinner keeps its own size; the loader's width is the column's.
        Item {
            implicitHeight: idleSpinner.implicitHeight
            Spinner {
                id: idleSpinner
                objectName: "idleProgress"
                label: view.sender.text("Working…")
            }
        }
    }

    Component {
        id: setupContent
        SetupScreen {
            sender: view.sender
            accent: view.accent
            dropTargeted: view.dropTargeted
            fileDialogs: view.fileDialogs
            onAboutRequested: view.showAbout()
        }
    }

    Component {
        id: pairingContent
        PairingScreen {
            sender: view.sender
            accent: view.accent
            fileDialogs: view.fileDialogs
        }
    }

    Component {
        id: transferContent
        TransferScreen {
            sender: view.sender
            accent: view.accent
            saves: view.saves
        }
    }
}
