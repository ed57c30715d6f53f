import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window
import Qt.labs.folderlistmodel
import TarnquillSender

// The window's own file panel, where the desktop's dialogs cannot be shown: opens a folder, an
// EPUB or a PDF in one choice, or saves a file. The user's places on the side, a typed path at
// the top. Modal to the window, so the window takes no drops and no clicks while it is shown.
Window {
    id: panel
    objectName: "filePanel"

    required property PanelHost panels
    required property SenderModel sender
    property Window parentWindow

    readonly property bool saving: panels.mode === PanelHost.SaveFile
    property url folder: panels.startFolder
    property url selected: ""
    property bool confirmingReplace: false
    // The typed path named nothing there is.
    property bool locationMissing: false

    transientParent: parentWindow
    modality: Qt.WindowModal
    flags: Qt.Dialog
    title: panels.prompt
    width: 640
    height: 420
    minimumWidth: 480
    minimumHeight: 300
    visible: panels.shown
    color: palette.window

    onVisibleChanged: {
        if (visible) {
            folder = panels.startFolder
            selected = ""
            confirmingReplace = false
            locationMissing = false
            locationField.text = ""
            nameField.text = panels.suggestedName
            if (parentWindow) {
                x = parentWindow.x + (parentWindow.width - width) / 2
                y = parentWindow.y + 24
            }
            requestActivate()
            if (saving)
                nameField.forceActiveFocus()
            else
                list.forceActiveFocus()
        } else if (panels.shown) {
            // Closed by the window manager.
            panels.cancel()
        }
    }

    function parentOf(url) {
        const text = String(url)
        const cut = text.lastIndexOf("/")
        return cut > "file://".length ? text.substring(0, cut) : "file:///"
    }
    function child(name) {
        const base = String(folder)
        return base.endsWith("/") ? base + encodeURIComponent(name) : base + "/" + encodeURIComponent(name)
    }
    function show(url) {
        folder = url
        selected = ""
        locationMissing = false
    }
    // A typed folder is opened; a typed book is selected in its folder.
    function goTo(typed) {
        const url = panels.typedLocation(typed, folder)
        if (String(url).length === 0) {
            locationMissing = true
            return
        }
        if (panels.isFolder(url)) {
            show(url)
            locationField.text = ""
        } else {
            show(parentOf(url))
            selected = url
        }
    }
    // Opening takes the selected item only, never the folder merely shown.
    function accept() {
        if (!saving) {
            if (selected.toString().length > 0)
                panels.finish(selected)
            return
        }
        const name = nameField.text.trim()
        if (name.length === 0 || name.indexOf("/") >= 0 || name === "." || name === "..")
            return
        const target = child(name)
        if (panels.exists(target) && !confirmingReplace) {
            confirmingReplace = true
            return
        }
        panels.finish(target)
    }

    Shortcut {
        sequence: StandardKey.Cancel
        onActivated: panels.cancel()
    }

    FolderListModel {
        id: entries
        folder: panel.folder
        showDirsFirst: true
        showDotAndDotDot: false
        showHidden: false
        showFiles: !panel.saving
        caseSensitive: false
        nameFilters: ["*.epub", "*.pdf"]
        sortCaseSensitive: false
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 10

        RowLayout {
            Layout.fillWidth: true
            ToolButton {
                objectName: "panelUp"
                icon.source: SenderStyle.icon("go-up", palette.buttonText)
                enabled: String(panel.folder) !== "file:///"
                activeFocusOnTab: true
                Accessible.name: sender.text("Enclosing Folder")
                onClicked: panel.show(panel.parentOf(panel.folder))
            }
            Label {
                text: decodeURIComponent(String(panel.folder).replace(/^file:\/\//, ""))
                elide: Text.ElideMiddle
                font.weight: Font.DemiBold
                Layout.fillWidth: true
            }
        }

        TextField {
            id: locationField
            objectName: "panelLocation"
            Layout.fillWidth: true
            selectByMouse: true
            activeFocusOnTab: true
            placeholderText: sender.text("Type a path, such as ~/Books")
            Accessible.name: sender.text("Location")
            onTextEdited: panel.locationMissing = false
            onAccepted: panel.goTo(text)
        }
        Label {
            objectName: "panelLocationMissing"
            visible: panel.locationMissing
            text: sender.text("There is no folder or book at “%@”.", locationField.text.trim())
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 10

        ListView {
            id: placeList
            objectName: "panelPlaces"
            Layout.preferredWidth: 150
            Layout.fillHeight: true
            clip: true
            model: panels.places
            keyNavigationEnabled: true
            activeFocusOnTab: true
            Accessible.role: Accessible.List
            Accessible.name: sender.text("Places")
            delegate: ItemDelegate {
                objectName: "panelPlace"
                required property var modelData
                width: placeList.width
                text: modelData.name
                highlighted: String(panel.folder) === String(modelData.url)
                icon.source: SenderStyle.icon("folder", palette.text)
                Accessible.name: text
                onClicked: panel.show(modelData.url)
            }
        }

        Frame {
            Layout.fillWidth: true
            Layout.fillHeight: true
            padding: 1
            ListView {
                id: list
                objectName: "panelList"
                anchors.fill: parent
                clip: true
                model: entries
                keyNavigationEnabled: true
                ScrollBar.vertical: ScrollBar {}
                delegate: ItemDelegate {
                    required property string fileName
                    required property url fileUrl
                    required property bool fileIsDir
                    required property int index
                    width: list.width
                    highlighted: panel.selected === fileUrl
                    text: fileName
                    icon.source: SenderStyle.icon(fileIsDir ? "folder" : "x-office-document", palette.text)
                    onClicked: {
                        list.currentIndex = index
                        panel.selected = panel.saving ? "" : fileUrl
                    }
                    onDoubleClicked: {
                        if (fileIsDir) {
                            panel.show(fileUrl)
                        } else {
                            panel.selected = fileUrl
                            panel.accept()
                        }
                    }
                }
            }
        }
        }

        RowLayout {
            visible: panel.saving
            Layout.fillWidth: true
            Label { text: sender.text("Save As:") }
            TextField {
                id: nameField
                objectName: "panelName"
                Layout.fillWidth: true
                selectByMouse: true
                onTextChanged: panel.confirmingReplace = false
                onAccepted: panel.accept()
            }
        }

        Label {
            objectName: "panelReplaceQuestion"
            visible: panel.confirmingReplace
            text: sender.text("“%@” already exists. Do you want to replace it?", nameField.text.trim())
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }

        RowLayout {
            Layout.fillWidth: true
            Item { Layout.fillWidth: true }
            Button {
                objectName: "panelCancel"
                text: sender.text("Cancel")
                onClicked: panels.cancel()
            }
            Button {
                objectName: "panelAccept"
                text: panel.confirmingReplace ? sender.text("Replace") : panels.prompt
                highlighted: true
                enabled: panel.saving ? nameField.text.trim().length > 0 : panel.selected.toString().length > 0
                onClicked: panel.accept()
            }
        }
    }
}
