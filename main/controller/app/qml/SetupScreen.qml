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
    // Return takes the route used last.
    readonly property bool networkLast: sender.lastRoute === SenderModel.RouteLocalNetwork
    readonly property Item defaultButton: networkLast ? chooseLocalButton : choosePackageFileButton
    signal aboutRequested()
    spacing: 20

    Header {
        title: sender.text("Send books to Tarnquill")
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
            Label {
                Accessible.ignored: !visible
                objectName: "dropRoute"
                text: screen.networkLast ? sender.text("It goes over the local network, as last time.")
                    : sender.text("It’s saved as a package file, as last time.")
                color: SenderStyle.secondary(palette.windowText)
                Layout.alignment: Qt.AlignHCenter
            }
        }
    }

    // The two routes, as equal choices: the local network reaches the device directly; a
    // package file reaches it by hand.
    RouteChoice {
        objectName: "networkRoute"
        Layout.fillWidth: true
        availableWidth: screen.width
        accent: screen.accent
        usedLast: screen.networkLast
        usedLastText: sender.text("Used last time")
        title: sender.text("Send over the local network")
        summary: sender.text("When the device is on the same network as this computer. Pair it once, then send.")
        ProminentButton {
            Accessible.ignored: !visible
            id: chooseLocalButton
            objectName: "chooseLocalFolder"
            text: sender.text("Choose Folder or Book…")
            tint: screen.accent
            Layout.alignment: Qt.AlignVCenter
            onClicked: localChoices.popup(chooseLocalButton, 0, chooseLocalButton.height)
            ChooseMenu {
                id: localChoices
                sender: screen.sender
                dialogs: screen.fileDialogs
                onChosen: screen.sender.chooseItem(SenderModel.RouteLocalNetwork)
            }
        }
        SenderButton {
            Accessible.ignored: !visible
            objectName: "showPairing"
            text: sender.text("Pair a Device…")
            Accessible.name: text
            Layout.alignment: Qt.AlignVCenter
            onClicked: sender.showPairing()
        }
    }
    RouteChoice {
        objectName: "packageRoute"
        Layout.fillWidth: true
        availableWidth: screen.width
        accent: screen.accent
        usedLast: !screen.networkLast
        usedLastText: sender.text("Used last time")
        title: sender.text("Save a package file")
        summary: sender.text("When the device can’t reach this computer: copy the file to it and open it in Tarnquill.")
        ProminentButton {
            Accessible.ignored: !visible
            id: choosePackageFileButton
            objectName: "choosePackageFileItem"
            text: sender.text("Choose Folder or Book…")
            tint: SenderStyle.brandGreen
            Layout.alignment: Qt.AlignVCenter
            onClicked: packageFileChoices.popup(choosePackageFileButton, 0, choosePackageFileButton.height)
            ChooseMenu {
                id: packageFileChoices
                sender: screen.sender
                dialogs: screen.fileDialogs
                onChosen: screen.sender.chooseItem(SenderModel.RoutePackageFile)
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

    SenderButton {
        Accessible.ignored: !visible
        objectName: "showAbout"
        flat: true
        text: sender.text("About Tarnquill Sender")
        Accessible.name: text
        onClicked: screen.aboutRequested()
    }
}
