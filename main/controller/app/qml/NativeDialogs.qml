import QtQuick
import QtQuick.Dialogs
import TarnquillSender

// Qt's native file dialogs, opened on the host's request. The host tells from the opened dialog
// whether it is the desktop's own; where it is not, it asks for it to be closed at once.
Item {
    id: dialogs
    required property NativeDialogHost host
    required property SenderModel sender
    property Window parentWindow

    function current() {
        switch (host.kind) {
        case NativeDialogHost.OpenFolder:
            return folderDialog
        case NativeDialogHost.SaveFile:
            return saveDialog
        default:
            return bookDialog
        }
    }

    Connections {
        target: dialogs.host
        function onRequested() {
            const dialog = dialogs.current()
            if (dialog === saveDialog)
                saveDialog.selectedFile = dialogs.host.suggestedFile
            dialog.open()
            dialogs.host.opened(dialog)
        }
        function onDismiss() {
            bookDialog.close()
            folderDialog.close()
            saveDialog.close()
        }
    }
    Component.onCompleted: host.attach()

    FileDialog {
        id: bookDialog
        objectName: "nativeBookDialog"
        parentWindow: dialogs.parentWindow
        fileMode: FileDialog.OpenFile
        title: dialogs.host.title
        acceptLabel: dialogs.host.acceptLabel
        currentFolder: dialogs.host.folder
        nameFilters: [dialogs.sender.text("EPUB and PDF books") + " (*.epub *.pdf *.EPUB *.PDF)"]
        onAccepted: dialogs.host.accepted(selectedFile)
        onRejected: dialogs.host.rejected()
    }
    FolderDialog {
        id: folderDialog
        objectName: "nativeFolderDialog"
        parentWindow: dialogs.parentWindow
        title: dialogs.host.title
        acceptLabel: dialogs.host.acceptLabel
        currentFolder: dialogs.host.folder
        onAccepted: dialogs.host.accepted(selectedFolder)
        onRejected: dialogs.host.rejected()
    }
    // Asks before it replaces a file: the overwrite question is on unless turned off.
    FileDialog {
        id: saveDialog
        objectName: "nativeSaveDialog"
        parentWindow: dialogs.parentWindow
        fileMode: FileDialog.SaveFile
        title: dialogs.host.title
        acceptLabel: dialogs.host.acceptLabel
        currentFolder: dialogs.host.folder
        onAccepted: dialogs.host.accepted(selectedFile)
        onRejected: dialogs.host.rejected()
    }
}
