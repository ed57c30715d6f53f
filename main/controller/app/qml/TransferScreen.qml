import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import TarnquillSender

// Every step of a send: the device list, progress, and the result.
ColumnLayout {
    id: screen
    objectName: "transferScreen"
    required property SenderModel sender
    property color accent: SenderStyle.brandGreen
    property SaveReport saves: null
    // The package's copy to where the user saved it, and the file it made.
    readonly property bool showsSave: saves !== null && route === SenderModel.RoutePackageFile
    readonly property int route: sender.route
    readonly property int step: sender.step
    readonly property bool inProgress: step === SenderModel.Packaging || step === SenderModel.Discovering
        || step === SenderModel.AwaitingConfirmation || step === SenderModel.Sending
    readonly property bool atResult: step === SenderModel.Finished || step === SenderModel.Failed
    // The package is being copied to where the user saved it: its progress stands alone.
    readonly property bool copying: showsSave && step === SenderModel.Sharing && saves.saving
    // What Return activates: the first device, sending again after a failure, closing otherwise.
    // Progress has none: Return must not stop a transfer.
    readonly property Item defaultButton: {
        if (step === SenderModel.Choosing)
            return targetButtons.count > 0 ? targetButtons.itemAt(0) : null
        if (step === SenderModel.Failed && sendAgain.visible)
            return sendAgain
        return atResult ? resultClose : null
    }
    spacing: 20

    Header {
        title: sender.route === SenderModel.RouteLocalNetwork ? sender.text("Local Network Transfer") : sender.text("Package File")
        Layout.fillWidth: true
    }

    Label {
        Accessible.ignored: !visible
        objectName: "transfer-folder-name"
        visible: sender.hasSelection
        text: sender.folderName
        font.weight: Font.DemiBold
        elide: Text.ElideMiddle
        Layout.fillWidth: true
        Accessible.name: text
    }

    DeviceProgressList {
        sender: screen.sender
        accent: screen.accent
        Layout.fillWidth: true
    }

    // The device list.
    ColumnLayout {
        objectName: "deviceList"
        visible: screen.step === SenderModel.Choosing
        spacing: 20
        Layout.fillWidth: true

        Label {
            Accessible.ignored: !visible
            text: sender.text("Choose the receiving device")
            font.weight: Font.DemiBold
        }
        ColumnLayout {
            spacing: 8
            Repeater {
                id: targetButtons
                model: screen.step === SenderModel.Choosing ? sender.targets : []
                SenderButton {
                    Accessible.ignored: !visible
                    objectName: "transfer-target"
                    required property string modelData
                    required property int index
                    text: modelData
                    Accessible.name: text
                    onClicked: sender.choose(index)
                }
            }
        }
        DeviceChoice {
            sender: screen.sender
            Layout.fillWidth: true
        }
        SenderButton {
            Accessible.ignored: !visible
            objectName: "transferCancel"
            text: sender.text("Cancel")
            Accessible.name: text
            onClicked: sender.stop()
        }
    }

    // Progress, and the sharing step's line alone.
    ColumnLayout {
        visible: screen.inProgress || screen.step === SenderModel.Sharing
        spacing: 20
        Layout.fillWidth: true

        Label {
            Accessible.ignored: !visible
            objectName: "transfer-progress-label"
            visible: !screen.copying
            text: sender.detail
            wrapMode: Text.Wrap
            Layout.fillWidth: true
            Accessible.name: text
        }
        ProgressBar {
            palette.base: ApplicationWindow.window !== null && ApplicationWindow.window.dark ? SenderStyle.darkTrack : undefined
            Accessible.ignored: !visible
            objectName: "transfer-progress"
            visible: screen.inProgress && sender.progressDeterminate
            from: 0
            to: Math.max(1, sender.totalBytes)
            value: sender.transferredBytes
            palette.highlight: screen.accent
            Layout.fillWidth: true
            Accessible.name: sender.detail
        }
        // The send as a person reads it: the device, bytes, speed and time left.
        TransferProgress {
            visible: screen.inProgress
            sender: screen.sender
            Layout.fillWidth: true
        }
        Spinner {
            objectName: "transfer-progress-indeterminate"
            visible: screen.inProgress && !sender.progressDeterminate
            running: visible
            label: sender.detail
        }
        Loader {
            active: screen.copying
            visible: active
            Layout.fillWidth: true
            sourceComponent: SaveStatus {
                sender: screen.sender
                saves: screen.saves
                accent: screen.accent
            }
        }
        SenderButton {
            Accessible.ignored: !visible
            objectName: "transferStop"
            visible: screen.inProgress
            text: sender.text("Stop")
            Accessible.name: text
            onClicked: sender.stop()
        }
    }

    // The result.
    ColumnLayout {
        visible: screen.atResult
        spacing: 20
        Layout.fillWidth: true

        // A failure looks like one: its own icon and headline.
        ResultHeadline {
            visible: screen.atResult
            sender: screen.sender
            Layout.fillWidth: true
        }

        TextEdit {
            Accessible.ignored: !visible
            objectName: "transfer-summary"
            text: sender.detail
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
            Accessible.ignored: !visible
            objectName: "transfer-failure-subject"
            visible: sender.hasFailureSubject
            text: sender.failureSubject
            opacity: 0.7
            wrapMode: Text.Wrap
            Layout.fillWidth: true
            Accessible.name: text
        }
        // What still arrived before a failure.
        Label {
            Accessible.ignored: !visible
            objectName: "transfer-arrived"
            visible: screen.step === SenderModel.Failed && sender.arrivedLine.length > 0
            text: sender.arrivedLine
            font.weight: Font.DemiBold
            wrapMode: Text.Wrap
            Layout.fillWidth: true
            Accessible.name: text
        }
        Loader {
            active: screen.showsSave && screen.step === SenderModel.Finished && screen.saves.saved
            visible: active
            Layout.fillWidth: true
            sourceComponent: SaveStatus {
                sender: screen.sender
                saves: screen.saves
                accent: screen.accent
                showResult: true
            }
        }
        FitRow {
            Layout.fillWidth: true
            availableWidth: screen.width
            SenderButton {
                Accessible.ignored: !visible
                id: sendAgain
                objectName: "sendAgain"
                // Not for a selection that cannot be sent.
                visible: sender.hasSelection && (screen.step !== SenderModel.Failed || sender.canRetry)
                text: sender.text("Send Again")
                Accessible.name: text
                onClicked: sender.retry()
            }
            SenderButton {
                Accessible.ignored: !visible
                objectName: "pairDevice"
                // Only where pairing can be the cause.
                visible: screen.step === SenderModel.Failed && sender.route === SenderModel.RouteLocalNetwork
                    && sender.pairingMayHelp
                text: sender.text("Pair Device…")
                Accessible.name: text
                onClicked: sender.showPairing()
            }
            SenderButton {
                Accessible.ignored: !visible
                objectName: "resultBack"
                text: sender.text("Back")
                Accessible.name: text
                onClicked: sender.showSetup()
            }
            SenderButton {
                Accessible.ignored: !visible
                id: resultClose
                objectName: "resultClose"
                text: sender.text("Close")
                Accessible.name: text
                onClicked: sender.closeWindow()
            }
        }
    }

    // "Cancel" carries the cancel role while choosing; during a transfer Escape asks first
    // (Main.qml).
    Shortcut {
        sequence: StandardKey.Cancel
        enabled: screen.step === SenderModel.Choosing
        onActivated: sender.stop()
    }
}
