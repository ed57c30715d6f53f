import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import TarnquillSender

// Asks before a stray key or a closed window ends a transfer: Escape asks whether to stop,
// closing the window whether to stop and quit. Continuing is the default.
Dialog {
    id: dialog
    objectName: "confirmStop"
    required property SenderModel sender
    // Set when the window asked: quitting follows the stop.
    property bool quitting: false
    signal quitConfirmed()

    function ask(quit) {
        quitting = quit
        open()
        continueButton.forceActiveFocus(Qt.OtherFocusReason)
    }

    modal: true
    // The keyboard's: Escape continues, Tab moves between the answers, Return takes the focused one.
    focus: true
    anchors.centerIn: parent
    width: Math.min(parent.width - 80, 400)
    padding: 16
    title: quitting ? sender.text("Stop the transfer and quit?") : sender.text("Stop the transfer?")
    closePolicy: Popup.CloseOnEscape

    ColumnLayout {
        width: parent.width
        spacing: 16
        Label {
            objectName: "confirmStopText"
            text: dialog.sender.text("Books that haven’t arrived yet won’t be sent. You can send them again later.")
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        FitRow {
            Layout.fillWidth: true
            availableWidth: dialog.availableWidth
            SenderButton {
                id: continueButton
                objectName: "confirmStopContinue"
                text: dialog.sender.text("Continue")
                Accessible.name: text
                Keys.onReturnPressed: clicked()
                Keys.onEnterPressed: clicked()
                onClicked: dialog.close()
            }
            SenderButton {
                objectName: "confirmStopAccept"
                text: dialog.quitting ? dialog.sender.text("Stop and Quit") : dialog.sender.text("Stop Transfer")
                Accessible.name: text
                Keys.onReturnPressed: clicked()
                Keys.onEnterPressed: clicked()
                onClicked: {
                    dialog.close()
                    dialog.sender.stop()
                    if (dialog.quitting)
                        dialog.quitConfirmed()
                }
            }
        }
    }
}
