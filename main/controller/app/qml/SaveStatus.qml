import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import TarnquillSender

// The save of a package: its progress while the copy runs, then where the file is, with a way
// to show it in the file manager.
ColumnLayout {
    id: status
    required property SenderModel sender
    required property SaveReport saves
    property color accent: SenderStyle.brandGreen
    // Only the result; progress is the step's own while it runs.
    property bool showResult: false
    spacing: 10

    Label {
        Accessible.ignored: !visible
        objectName: "save-progress-label"
        visible: status.saves.saving && !status.showResult
        text: status.sender.text("Saving “%@”…", status.saves.fileName)
        wrapMode: Text.Wrap
        Layout.fillWidth: true
        Accessible.name: text
    }
    ProgressBar {
        palette.base: ApplicationWindow.window !== null && ApplicationWindow.window.dark ? SenderStyle.darkTrack : undefined
        Accessible.ignored: !visible
        objectName: "save-progress"
        visible: status.saves.saving && !status.showResult
        from: 0
        to: Math.max(1, status.saves.totalBytes)
        value: status.saves.copiedBytes
        palette.highlight: status.accent
        Layout.fillWidth: true
        Accessible.role: Accessible.ProgressBar
        Accessible.name: status.sender.text("Saving “%@”…", status.saves.fileName)
    }
    SenderButton {
        Accessible.ignored: !visible
        objectName: "saveStop"
        visible: status.saves.saving && !status.showResult
        text: status.sender.text("Stop")
        Accessible.name: text
        onClicked: status.sender.stop()
    }

    ColumnLayout {
        objectName: "save-result"
        visible: status.saves.saved && status.showResult
        spacing: 4
        Layout.fillWidth: true

        Label {
            Accessible.ignored: !visible
            objectName: "saved-file-name"
            text: status.sender.text("Saved as “%@”", status.saves.fileName)
            font.weight: Font.DemiBold
            wrapMode: Text.Wrap
            Layout.fillWidth: true
            Accessible.name: text
        }
        TextEdit {
            Accessible.ignored: !visible
            objectName: "saved-folder"
            text: status.sender.text("In %@", status.saves.folder)
            readOnly: true
            selectByMouse: true
            color: SenderStyle.secondary(palette.windowText)
            selectionColor: palette.highlight
            font.pixelSize: SenderStyle.bodySize
            wrapMode: Text.WrapAnywhere
            Layout.fillWidth: true
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        SenderButton {
            Accessible.ignored: !visible
            objectName: "showSavedFile"
            text: status.sender.text("Show in File Manager")
            icon.source: SenderStyle.icon("folder", palette.buttonText)
            icon.width: 16
            icon.height: 16
            activeFocusOnTab: true
            Accessible.name: text
            Layout.topMargin: 6
            onClicked: status.saves.showInFileManager()
        }
    }
}
