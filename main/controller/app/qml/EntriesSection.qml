import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import TarnquillSender

// The offer to install, update or reinstall the file managers' entries, by their status, and to
// remove them once they are there.
ColumnLayout {
    id: section
    objectName: "entriesSection"
    required property SenderModel sender
    property color accent: SenderStyle.brandGreen
    readonly property int status: sender.entriesStatus
    spacing: 8

    // A positioner, not a layout: the wrapped offer takes its height at the width the section
    // gives, also after the window has been widened or narrowed.
    Column {
        visible: section.status !== SenderModel.Current
        spacing: section.spacing
        Layout.fillWidth: true
        Layout.preferredWidth: 1

        Label {
            Accessible.ignored: !visible
            width: parent.width
            text: section.status === SenderModel.NeedsUpdate ? sender.text("Update the file-manager entry") : sender.text("Send from the file manager")
            font.weight: Font.DemiBold
        }
        Label {
            Accessible.ignored: !visible
            width: parent.width
            text: section.status === SenderModel.NeedsUpdate
                ? sender.text("Update the entry to send single books as well as folders.")
                : sender.text("Add “Send to Tarnquill” to your file manager’s menu to send a folder or book from there.")
            color: SenderStyle.secondary(palette.windowText)
            wrapMode: Text.Wrap
        }
    }
    SymbolLabel {
        objectName: "entriesStatus"
        visible: section.status === SenderModel.Current
        text: sender.installConfirmation.length > 0 ? sender.installConfirmation : sender.text("File-manager entry installed")
        iconName: "emblem-default"
        headline: true
        color: section.accent
        Layout.fillWidth: true
    }
    Label {
        Accessible.ignored: !visible
        visible: section.status === SenderModel.Current
        text: sender.text("Select a folder or book in your file manager, then choose “%@” in its context menu (Dolphin, Nemo) or under Scripts (Nautilus). Save the package file and open it in Tarnquill on your iPhone or iPad.", sender.entriesTitle)
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }
    SenderButton {
        Accessible.ignored: !visible
        objectName: "installEntries"
        text: {
            switch (section.status) {
            case SenderModel.NeedsUpdate:
                return sender.text("Update File-Manager Entry")
            case SenderModel.Current:
                return sender.text("Reinstall File-Manager Entry")
            default:
                return sender.text("Install File-Manager Entry")
            }
        }
        Accessible.name: text
        onClicked: sender.installAction()
    }
    SenderButton {
        Accessible.ignored: !visible
        objectName: "removeEntries"
        visible: section.status !== SenderModel.NotInstalled
        text: sender.text("Remove File-Manager Entry")
        Accessible.name: text
        onClicked: sender.removeAction()
    }
    Label {
        Accessible.ignored: !visible
        visible: section.status === SenderModel.Current
        text: sender.text("Missing from the menu? Dolphin and Nemo show the entry in the context menu, Nautilus under Scripts. Restart the file manager if it still isn’t there.")
        font.pixelSize: SenderStyle.calloutSize
        color: SenderStyle.secondary(palette.windowText)
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }
}
