import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Fusion.impl
import QtQuick.Layouts
import QtQuick.Window
import Qt.labs.folderlistmodel
import TarnquillSender

// The window's own file panel, where the desktop's dialogs cannot be shown: opens a folder, an
// EPUB or a PDF in one choice, or saves a file. The user's places on the side, a typed path at
// the top, hidden files on request (Ctrl+H), and type-ahead in the list. Modal to the window, so
// the window takes no drops and no clicks while it is shown; drawn in the window's appearance.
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
    // Whether the list shows the files and folders whose names start with a dot.
    property bool showHidden: false
    // The letters typed into the list so far, and how long a pause ends them.
    property string typedPrefix: ""
    property int typeAheadPause: 1000

    // The window's appearance: the desktop's dark preference and the accent, as the window has
    // them. Selected rows and the prompt's button take the accent, with the text that reads on it.
    property bool darkAppearance: false
    property color accent: darkAppearance ? SenderStyle.darkAccent : SenderStyle.brandGreen
    palette.window: darkAppearance ? SenderStyle.darkWindow : undefined
    palette.windowText: darkAppearance ? SenderStyle.darkText : undefined
    palette.base: darkAppearance ? SenderStyle.darkBase : undefined
    palette.alternateBase: darkAppearance ? SenderStyle.darkAlternateBase : undefined
    palette.text: darkAppearance ? SenderStyle.darkText : undefined
    palette.button: darkAppearance ? SenderStyle.darkButton : undefined
    palette.buttonText: darkAppearance ? SenderStyle.darkText : undefined
    palette.placeholderText: darkAppearance ? SenderStyle.darkPlaceholder : SenderStyle.lightPlaceholder
    palette.highlight: accent
    palette.highlightedText: SenderStyle.textOn(accent)
    palette.mid: darkAppearance ? SenderStyle.darkMid : undefined
    palette.light: darkAppearance ? SenderStyle.darkLight : undefined
    palette.dark: darkAppearance ? SenderStyle.darkShadow : undefined
    palette.midlight: darkAppearance ? SenderStyle.darkLight : undefined
    palette.shadow: darkAppearance ? SenderStyle.darkShadow : undefined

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
            list.keyboardFocus = false
        } else if (panels.shown) {
            // Closed by the window manager.
            panels.cancel()
        }
    }

    // Whether a text field has the focus from the keyboard, as a control's focus shows.
    function keyboardFocus(field) {
        return field.activeFocus && (field.focusReason === Qt.TabFocusReason
            || field.focusReason === Qt.BacktabFocusReason || field.focusReason === Qt.ShortcutFocusReason)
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

    // A hidden item that is selected goes with the hidden items.
    function toggleHidden() {
        showHidden = !showHidden
        if (!showHidden && selected.toString().length > 0 && selected.toString().replace(/.*\//, "").startsWith("."))
            selected = ""
    }
    // The row at `index` becomes the current one, and the selection when opening.
    function pick(index) {
        if (index < 0 || index >= entries.count)
            return
        list.currentIndex = index
        list.positionViewAtIndex(index, ListView.Contain)
        if (!saving)
            selected = entries.get(index, "fileUrl")
    }
    // Type-ahead: the first row whose name starts with the letters typed so far, in any case.
    function typeAhead(letters) {
        typedPrefix += letters
        typeAheadTimer.restart()
        const prefix = typedPrefix.toLocaleLowerCase()
        for (let i = 0; i < entries.count; ++i) {
            if (String(entries.get(i, "fileName")).toLocaleLowerCase().startsWith(prefix)) {
                pick(i)
                return
            }
        }
    }

    Timer {
        id: typeAheadTimer
        interval: panel.typeAheadPause
        onTriggered: panel.typedPrefix = ""
    }

    Shortcut {
        sequence: StandardKey.Cancel
        onActivated: panels.cancel()
    }
    Shortcut {
        sequence: "Ctrl+H"
        onActivated: panel.toggleHidden()
    }

    FolderListModel {
        id: entries
        folder: panel.folder
        showDirsFirst: true
        showDotAndDotDot: false
        showHidden: panel.showHidden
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
            // Flat as the style draws it, without an edge at rest; hovered or pressed, its edge
            // stands apart from the window like the buttons', and the keyboard's focus shows the
            // window's ring.
            ToolButton {
                id: upButton
                objectName: "panelUp"
                icon.source: SenderStyle.icon("go-up", palette.buttonText)
                enabled: String(panel.folder) !== "file:///"
                activeFocusOnTab: true
                Accessible.name: sender.text("Parent Folder")
                onClicked: panel.show(panel.parentOf(panel.folder))
                background: ButtonPanel {
                    implicitWidth: 20
                    implicitHeight: 20
                    control: upButton
                    visible: upButton.down || upButton.checked || upButton.highlighted || upButton.visualFocus
                        || (enabled && upButton.hovered)
                    border.color: {
                        const edge = SenderStyle.edgeOn(upButton.palette.window, upButton.palette.windowText)
                        return upButton.enabled ? edge : SenderStyle.withOpacity(edge, edge.a * 0.5)
                    }

                    FocusRing {
                        control: upButton
                        controlRadius: 2
                    }
                }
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

            FocusRing {
                control: locationField
                controlRadius: 2
                shown: panel.keyboardFocus(locationField)
            }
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

        // The list clips its rows: the ring lies beside it, round it.
        Item {
            Layout.preferredWidth: 150
            Layout.fillHeight: true

            ListView {
                id: placeList
                objectName: "panelPlaces"
                anchors.fill: parent
                clip: true
                model: panels.places
                keyNavigationEnabled: true
                activeFocusOnTab: true
                Accessible.role: Accessible.List
                Accessible.name: sender.text("Places")
                // Whether the focus came here from the keyboard; it stays while the arrows move it.
                property bool keyboardFocus: false
                onActiveFocusChanged: {
                    if (!activeFocus)
                        keyboardFocus = false
                    else if (panel.activeFocusItem === placeList)
                        keyboardFocus = true
                }
                delegate: ItemDelegate {
                    objectName: "panelPlace"
                    required property var modelData
                    width: placeList.width
                    text: modelData.name
                    highlighted: String(panel.folder) === String(modelData.url)
                    // A selected row's icon in the selected text's colour, so it shows on the accent.
                    icon.source: SenderStyle.icon("folder", highlighted ? palette.highlightedText : palette.text)
                    Accessible.name: text
                    onClicked: panel.show(modelData.url)
                    onVisualFocusChanged: if (visualFocus) placeList.keyboardFocus = true
                    onFocusReasonChanged: if (activeFocus && focusReason === Qt.MouseFocusReason) placeList.keyboardFocus = false
                    onPressed: placeList.keyboardFocus = false
                }
            }

            FocusRing {
                control: placeList
                controlRadius: 0
                shown: placeList.activeFocus && placeList.keyboardFocus
            }
        }

        Frame {
            Layout.fillWidth: true
            Layout.fillHeight: true
            padding: 1
            // Round the frame, outside its edge.
            FocusRing {
                control: list
                controlRadius: 0
                anchors.margins: -4
                shown: list.activeFocus && list.keyboardFocus
            }
            ListView {
                id: list
                objectName: "panelList"
                anchors.fill: parent
                clip: true
                model: entries
                keyNavigationEnabled: true
                activeFocusOnTab: true
                ScrollBar.vertical: ScrollBar {}
                // Whether the focus came here from the keyboard; it stays while the arrows and
                // the letters typed move it. An empty list holds the focus itself, and once the
                // panel is open only the keyboard brings it there.
                property bool keyboardFocus: false
                onActiveFocusChanged: {
                    if (!activeFocus)
                        keyboardFocus = false
                    else if (panel.activeFocusItem === list)
                        keyboardFocus = true
                }
                Keys.onUpPressed: panel.pick(Math.max(0, currentIndex - 1))
                Keys.onDownPressed: panel.pick(Math.min(count - 1, currentIndex + 1))
                Keys.onPressed: function (event) {
                    const letters = event.text
                    if ((event.modifiers & (Qt.ControlModifier | Qt.AltModifier | Qt.MetaModifier)) !== 0
                        || letters.length === 0 || letters.charCodeAt(0) < 32 || letters.charCodeAt(0) === 127)
                        return
                    panel.typeAhead(letters)
                    event.accepted = true
                }
                delegate: ItemDelegate {
                    required property string fileName
                    required property url fileUrl
                    required property bool fileIsDir
                    required property int index
                    width: list.width
                    highlighted: panel.selected === fileUrl
                    text: fileName
                    icon.source: SenderStyle.icon(fileIsDir ? "folder" : "x-office-document",
                        highlighted ? palette.highlightedText : palette.text)
                    onVisualFocusChanged: if (visualFocus) list.keyboardFocus = true
                    onFocusReasonChanged: if (activeFocus && focusReason === Qt.MouseFocusReason) list.keyboardFocus = false
                    onPressed: list.keyboardFocus = false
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

                FocusRing {
                    control: nameField
                    controlRadius: 2
                    shown: panel.keyboardFocus(nameField)
                }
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
            SenderCheckBox {
                id: hiddenBox
                objectName: "panelShowHidden"
                background: Item {
                    FocusRing {
                        control: hiddenBox
                        controlRadius: 4
                    }
                }
                text: sender.text("Show Hidden Files")
                checked: panel.showHidden
                activeFocusOnTab: true
                Accessible.name: text
                onToggled: panel.toggleHidden()
            }
            Item { Layout.fillWidth: true }
            SenderButton {
                objectName: "panelCancel"
                text: sender.text("Cancel")
                onClicked: panels.cancel()
            }
            SenderButton {
                objectName: "panelAccept"
                text: panel.confirmingReplace ? sender.text("Replace") : panels.prompt
                highlighted: true
                enabled: panel.saving ? nameField.text.trim().length > 0 : panel.selected.toString().length > 0
                onClicked: panel.accept()
            }
        }
    }
}
