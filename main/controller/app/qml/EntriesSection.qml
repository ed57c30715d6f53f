import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import TarnquillSender

// The offer to install, update or reinstall the Finder action, by its status, and to remove it
// once it is there.
ColumnLayout {
    id: section
    objectName: "entriesSection"
    required property SenderModel sender
    property color accent: SenderStyle.brandGreen
    readonly property int status: sender.entriesStatus
    spacing: 8

    Label {
        Accessible.ignored: !visible
        visible: section.status !== SenderModel.Current
        text: section.status === SenderModel.NeedsUpdate ? sender.text("Update the Finder action") : sender.text("Send from Finder")
        font.weight: Font.DemiBold
    }
    Label {
        Accessible.ignored: !visible
        visible: section.status !== SenderModel.Current
        text: section.status === SenderModel.NeedsUpdate
            ? sender.text("Update your shortcut to send single books as well as folders.")
            : sender.text("Add a shortcut to send a folder or book from Finder’s Services menu.")
        color: SenderStyle.secondary(palette.windowText)
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }
    SymbolLabel {
        objectName: "entriesStatus"
        visible: section.status === SenderModel.Current
        text: sender.installConfirmation.length > 0 ? sender.installConfirmation : sender.text("Finder action installed")
        iconName: "emblem-default"
        headline: true
        color: section.accent
        Layout.fillWidth: true
    }
    Label {
        Accessible.ignored: !visible
        visible: section.status === SenderModel.Current
        text: sender.text("Select a folder or book in Finder, then choose Finder → Services → %@. Choose your device in AirDrop and open the package in Tarnquill.", sender.entriesTitle)
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }
    Button {
        Accessible.ignored: !visible
        objectName: "installEntries"
        text: {
            switch (section.status) {
            case SenderModel.NeedsUpdate:
                return sender.text("Update Finder Action")
            case SenderModel.Current:
                return sender.text("Reinstall Finder Action")
            default:
                return sender.text("Install Finder Action")
            }
        }
        Accessible.name: text
        onClicked: sender.installAction()
    }
    Button {
        Accessible.ignored: !visible
        objectName: "removeEntries"
        visible: section.status !== SenderModel.NotInstalled
        text: sender.text("Remove Finder Action")
        Accessible.name: text
        onClicked: sender.removeAction()
    }
    Label {
        Accessible.ignored: !visible
        visible: section.status === SenderModel.Current
        text: sender.text("Missing from the menu? Check System Settings → Keyboard → Keyboard Shortcuts → Services.")
        font.pixelSize: SenderStyle.calloutSize
        color: SenderStyle.secondary(palette.windowText)
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }
}
