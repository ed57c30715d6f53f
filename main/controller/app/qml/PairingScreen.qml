import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window
import TarnquillSender

// The pairing screen: the code as a QR image, through the clipboard, and as text on request (for
// typing it in on the device).
ColumnLayout {
    id: screen
    objectName: "pairingScreen"
    required property SenderModel sender
    property color accent: SenderStyle.brandGreen
    property FileDialogs fileDialogs: null
    readonly property bool hasQrImage: qrImage.status === Image.Ready
    readonly property Item defaultButton: pairingNext
    property bool showsCode: false
    spacing: 18

    Header {
        title: sender.text("Pair an iPhone or iPad")
        Layout.fillWidth: true
    }

    RowLayout {
        spacing: 20
        Layout.fillWidth: true

        Rectangle {
            Accessible.ignored: !visible
            id: qrCard
            objectName: "pairingQrCode"
            visible: screen.hasQrImage
            color: "white"
            radius: 10
            implicitWidth: qrImage.implicitWidth + 32
            implicitHeight: qrImage.implicitHeight + 32
            Layout.alignment: Qt.AlignVCenter
            Accessible.role: Accessible.Graphic
            Accessible.name: sender.text("Pairing QR code")

            Image {
                id: qrImage
                x: 16
                y: 16
                // Drawn in whole device pixels per module at the screen's density.
                source: "image://qr/" + encodeURIComponent(sender.pairingCode) + "@"
                    + Screen.devicePixelRatio
                smooth: false
                mipmap: false
                cache: false
                Accessible.ignored: true
            }
        }

        // A positioner, not a layout: the text's wrapped height at the width the row gives is
        // what the row reserves, so the copy button follows the text at the stack's spacing.
        Column {
            spacing: 12
            Layout.fillWidth: true
            // Takes what the QR code leaves, instead of asking for the text's one-line width.
            Layout.preferredWidth: 1
            Layout.alignment: Qt.AlignVCenter

            Label {
                Accessible.ignored: !visible
                objectName: "pairingInstructions"
                width: parent.width
                text: screen.hasQrImage
                    ? sender.text("Open Deduz avev Avi in Tarnquill on your device. Scan this QR code or enter the pairing code.")
                    : sender.text("The QR code is unavailable. Use the pairing code below.")
                wrapMode: Text.Wrap
            }
            Flow {
                width: parent.width
                spacing: 8
                SenderButton {
                    Accessible.ignored: !visible
                    objectName: "copyPairingCode"
                    text: sender.codeCopied ? sender.text("Code copied") : sender.text("Copy Code")
                    icon.source: SenderStyle.icon(sender.codeCopied ? "object-select" : "edit-copy", palette.buttonText)
                    icon.width: 16
                    icon.height: 16
                    Accessible.name: text
                    onClicked: sender.copyCode()
                }
                SenderButton {
                    Accessible.ignored: !visible
                    objectName: "showPairingCode"
                    text: screen.showsCode ? sender.text("Hide Code") : sender.text("Show Code")
                    Accessible.name: text
                    onClicked: screen.showsCode = !screen.showsCode
                }
            }
        }
    }

    // The code as text, in groups of four, to type in on the device.
    TextEdit {
        Accessible.ignored: !visible
        objectName: "pairingCodeText"
        visible: screen.showsCode || !screen.hasQrImage
        text: sender.groupedPairingCode
        readOnly: true
        selectByMouse: true
        font.family: "monospace"
        font.pixelSize: 17
        color: palette.windowText
        selectionColor: palette.highlight
        wrapMode: Text.Wrap
        Layout.fillWidth: true
        Accessible.role: Accessible.StaticText
        Accessible.name: sender.text("Pairing code: %@", text)
    }

    Label {
        Accessible.ignored: !visible
        objectName: "pairingHint"
        text: sender.hasSelection
            ? sender.text("Allow local network access and leave Tarnquill open. Then search for your device again.")
            : sender.text("Allow local network access and leave Tarnquill open. Then choose a folder or book on this computer.")
        color: SenderStyle.secondary(palette.windowText)
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }

    MenuSeparator { Layout.fillWidth: true; padding: 0 }

    RowLayout {
        Layout.fillWidth: true
        SenderButton {
            Accessible.ignored: !visible
            objectName: "pairingBack"
            text: sender.text("Back")
            Accessible.name: text
            onClicked: sender.showSetup()
        }
        Item { Layout.fillWidth: true }
        ProminentButton {
            Accessible.ignored: !visible
            id: pairingNext
            objectName: "pairingNext"
            tint: screen.accent
            text: sender.hasSelection ? sender.text("Find Device") : sender.text("Choose Folder or Book…")
            onClicked: sender.hasSelection ? sender.retry() : pairingChoices.popup(pairingNext, 0, pairingNext.height)
            ChooseMenu {
                id: pairingChoices
                sender: screen.sender
                dialogs: screen.fileDialogs
                onChosen: screen.sender.chooseItem(SenderModel.RouteLocalNetwork)
            }
        }
    }
}
