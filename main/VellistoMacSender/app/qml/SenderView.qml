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

    // The height the content needs, padding included.
    readonly property real contentHeight: content.implicitHeight + 48
    // True while an accepted drag hovers over the window.
    readonly property bool dropTargeted: dropArea.containsDrag

    ScrollView {
        id: scroll
        anchors.fill: parent
        contentWidth: availableWidth
        ScrollBar.vertical.policy: ScrollBar.AsNeeded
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
                    Layout.fillWidth: true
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
