import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Shapes
import TarnquillSender

// The start screen.
ColumnLayout {
    id: screen
    objectName: "setupScreen"
    required property SenderModel sender
    property color accent: SenderStyle.brandGreen
    property bool dropTargeted: false
    property FileDialogs fileDialogs: null
    readonly property Item defaultButton: choosePackageFileButton
    spacing: 20

    Header {
        title: sender.text("Send books as a package file")
        subtitle: sender.text("Send a folder or a single book to Tarnquill on your iPhone or iPad.")
        Layout.fillWidth: true
    }

    // The drop zone.
    Item {
        id: dropZone
        objectName: "dropZone"
        Layout.fillWidth: true
        implicitHeight: zoneContent.implicitHeight + 32
        readonly property real fillOpacity: screen.dropTargeted ? 0.13 : 0.04
        readonly property real borderOpacity: screen.dropTargeted ? 1.0 : 0.45

        Rectangle {
            anchors.fill: parent
            radius: 10
            color: SenderStyle.withOpacity(screen.accent, dropZone.fillOpacity)
        }
        // The dashed border, inset by half its line width; it takes no clicks.
        Shape {
            anchors.fill: parent
            enabled: false
            ShapePath {
                strokeColor: SenderStyle.withOpacity(screen.accent, dropZone.borderOpacity)
                strokeWidth: 1
                strokeStyle: ShapePath.DashLine
                dashPattern: [5, 4]
                fillColor: "transparent"
                startX: 10.5
                startY: 0.5
                PathLine { x: dropZone.width - 10.5; y: 0.5 }
                PathArc { x: dropZone.width - 0.5; y: 10.5; radiusX: 10; radiusY: 10 }
                PathLine { x: dropZone.width - 0.5; y: dropZone.height - 10.5 }
                PathArc { x: dropZone.width - 10.5; y: dropZone.height - 0.5; radiusX: 10; radiusY: 10 }
                PathLine { x: 10.5; y: dropZone.height - 0.5 }
                PathArc { x: 0.5; y: dropZone.height - 10.5; radiusX: 10; radiusY: 10 }
                PathLine { x: 0.5; y: 10.5 }
                PathArc { x: 10.5; y: 0.5; radiusX: 10; radiusY: 10 }
            }
        }

        ColumnLayout {
            id: zoneContent
            x: 16
            y: 16
            width: parent.width - 32
            spacing: 10

            SymbolLabel {
                text: sender.text("Drop a folder, EPUB, or PDF here")
                iconName: "document-save"
                headline: true
                Layout.alignment: Qt.AlignHCenter
            }
            ProminentButton {
                Accessible.ignored: !visible
                id: choosePackageFileButton
                objectName: "choosePackageFileItem"
                text: sender.text("Choose Folder or Book…")
                large: true
                tint: SenderStyle.brandGreen
                Layout.alignment: Qt.AlignHCenter
                onClicked: packageFileChoices.popup(choosePackageFileButton, 0, choosePackageFileButton.height)
                ChooseMenu {
                    id: packageFileChoices
                    sender: screen.sender
                    dialogs: screen.fileDialogs
                    onChosen: screen.sender.chooseItem(SenderModel.RoutePackageFile)
                }
            }
        }
    }

    SymbolLabel {
        objectName: "selectionError"
        visible: sender.hasSelectionError
        text: sender.selectionError
        iconName: "dialog-warning"
        Layout.fillWidth: true
    }

    MenuSeparator { Layout.fillWidth: true; padding: 0 }

    ColumnLayout {
        spacing: 8
        Layout.fillWidth: true
        EntriesSection {
            sender: screen.sender
            accent: screen.accent
            Layout.fillWidth: true
        }
        SymbolLabel {
            objectName: "entriesError"
            visible: sender.hasSetupError
            text: sender.setupError
            iconName: "dialog-warning"
            selectable: true
            Layout.fillWidth: true
        }
    }

    RecentTransfers { sender: screen.sender; Layout.fillWidth: true }

    MenuSeparator { Layout.fillWidth: true; padding: 0 }

    // The advanced section; its expanded state lives in the sender.
    ColumnLayout {
        spacing: 0
        Layout.fillWidth: true

        AbstractButton {
            id: disclosure
            objectName: "advancedTransfer"
            checkable: true
            checked: sender.showsAdvanced
            onToggled: sender.showsAdvanced = checked
            text: sender.text("Advanced")
            focusPolicy: Qt.StrongFocus
            Accessible.role: Accessible.Button
            Accessible.name: text
            Accessible.checkable: true
            Accessible.checked: checked
            background: Item {
                FocusRing {
                    control: disclosure
                    controlRadius: 4
                }
            }
            contentItem: RowLayout {
                spacing: 6
                Label {
                    text: "›"
                    font.pixelSize: 15
                    rotation: disclosure.checked ? 90 : 0
                    Behavior on rotation { NumberAnimation { duration: 120 } }
                    Accessible.ignored: true
                }
                Label {
                    Accessible.ignored: true // the toggle says it
                    text: disclosure.text
                    font.weight: Font.DemiBold
                }
            }
        }

        ColumnLayout {
            objectName: "advancedContent"
            visible: sender.showsAdvanced
            spacing: 10
            Layout.topMargin: 10
            Layout.fillWidth: true

            Label {
                Accessible.ignored: !visible
                text: sender.text("Local Network Transfer")
                font.weight: Font.DemiBold
            }
            Label {
                Accessible.ignored: !visible
                text: sender.text("Pair your iPhone or iPad using Deduz avev Avi in Tarnquill. If it’s already paired, choose a folder or book to send.")
                color: SenderStyle.secondary(palette.windowText)
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
            FitRow {
                Layout.fillWidth: true
                availableWidth: screen.width
                Button {
                    Accessible.ignored: !visible
                    objectName: "showPairing"
                    text: sender.text("Pair a Device…")
                    Accessible.name: text
                    Layout.alignment: Qt.AlignVCenter
                    onClicked: sender.showPairing()
                }
                Button {
                    Accessible.ignored: !visible
                    id: chooseLocalButton
                    objectName: "chooseLocalFolder"
                    text: sender.text("Choose Folder or Book…")
                    Accessible.name: text
                    Layout.alignment: Qt.AlignVCenter
                    onClicked: localChoices.popup(chooseLocalButton, 0, chooseLocalButton.height)
                    ChooseMenu {
                        id: localChoices
                        sender: screen.sender
                        dialogs: screen.fileDialogs
                        onChosen: screen.sender.chooseItem(SenderModel.RouteLocalNetwork)
                    }
                }
            }
        }
    }
}
