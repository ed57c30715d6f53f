import QtQuick
import QtQuick.Dialogs
import TarnquillSender

// The dialogs of NativeDialogs, made on its first request: the current one opens on openRequested.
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
    function openRequested() {
        const dialog = current()
        if (dialog === saveDialog)
            saveDialog.selectedFile = host.suggestedFile
        dialog.open()
        host.opened(dialog)
    }
    function closeAll() {
        bookDialog.close()
        folderDialog.close()
        saveDialog.close()
    }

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
