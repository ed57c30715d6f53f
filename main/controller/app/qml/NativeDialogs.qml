import QtQuick
import TarnquillSender

// Qt's native file dialogs, opened on the host's request. The host tells from the opened dialog
// whether it is the desktop's own; where it is not, it asks for it to be closed at once.
// The dialogs, and Qt's dialog module with them, are made on the first request: a window that
// never opens one does not hold them (the set is loaded by its address, so not even its types
// load with the window).
Item {
    id: dialogs
    required property NativeDialogHost host
    required property SenderModel sender
    property Window parentWindow

    Loader {
        id: set
    }
    Connections {
        target: dialogs.host
        function onRequested() {
            if (set.item === null) {
                set.setSource(Qt.resolvedUrl("NativeDialogSet.qml"),
                    { host: dialogs.host, sender: dialogs.sender, parentWindow: dialogs.parentWindow })
            }
            if (set.item !== null)
                set.item.openRequested()
        }
        function onDismiss() {
            if (set.item !== null)
                set.item.closeAll()
        }
    }
    Component.onCompleted: host.attach()
}
