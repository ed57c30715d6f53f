import QtQuick
import QtQuick.Controls
import TarnquillSender

// The two choices behind a choose button: the desktop's dialogs take a book or a folder, one
// kind at a time. `chosen` says which, after the dialogs know.
Menu {
    id: menu
    objectName: "chooseMenu"
    required property SenderModel sender
    property FileDialogs dialogs: null
    signal chosen()
    // Opened from the keyboard, the menu takes the keys; Escape closes it.
    focus: true

    function choose(choice) {
        if (menu.dialogs)
            menu.dialogs.prepareChoice(choice)
        menu.chosen()
    }

    MenuItem {
        objectName: "chooseBook"
        text: menu.sender.text("Choose Book…")
        Accessible.name: text
        onTriggered: menu.choose(FileDialogs.Book)
    }
    MenuItem {
        objectName: "chooseFolder"
        text: menu.sender.text("Choose Folder…")
        Accessible.name: text
        onTriggered: menu.choose(FileDialogs.Folder)
    }
}
