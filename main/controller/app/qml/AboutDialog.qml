import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import TarnquillSender

// The application's name, version, licence and where to reach its makers.
Dialog {
    id: dialog
    objectName: "aboutDialog"
    required property SenderModel sender
    modal: true
    anchors.centerIn: parent
    width: Math.min(parent.width - 80, 420)
    padding: 16
    title: sender.text("About Tarnquill Sender")
    standardButtons: Dialog.Close
    // The style's button box, with the window's buttons.
    footer: DialogButtonBox {
        visible: count > 0
        delegate: SenderButton {}
    }
    // The button lets its focus go as the dialog closes: opened again, the dialog would give it
    // back without a ring, and Tab, with nowhere else to go, would not show one either.
    onClosed: {
        const button = standardButton(Dialog.Close)
        if (button)
            button.focus = false
    }

    ColumnLayout {
        width: parent.width
        spacing: 10
        Header {
            title: "Tarnquill Sender"
            subtitle: dialog.sender.text("Version %@", dialog.sender.version)
            Layout.fillWidth: true
        }
        Label {
            objectName: "aboutSummary"
            text: dialog.sender.text("Sends folders and books to Tarnquill on your iPhone or iPad.")
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        TextEdit {
            objectName: "aboutLicence"
            text: dialog.sender.text("© 2026 Quenmoor. Proprietary software: no licence to copy, modify or redistribute it is granted beyond installing and using it.")
            readOnly: true
            selectByMouse: true
            color: palette.windowText
            selectionColor: palette.highlight
            font.pixelSize: SenderStyle.bodySize
            wrapMode: Text.Wrap
            Layout.fillWidth: true
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Label {
            objectName: "aboutContact"
            textFormat: Text.StyledText
            text: dialog.sender.text("Contact: %@", "<a href=\"mailto:maintainers@users.noreply.c-seed-39cffc71.example\">maintainers@users.noreply.c-seed-39cffc71.example</a>")
            wrapMode: Text.WrapAnywhere
            // The accent, not the style's fixed blue, which barely reads on the dark window.
            linkColor: dialog.palette.highlight
            Layout.fillWidth: true
            onLinkActivated: function (link) { Qt.openUrlExternally(link) }
        }
    }
}
