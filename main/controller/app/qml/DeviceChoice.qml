import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import TarnquillSender

// Several devices at once, below the device list: tick the devices, then send to all of them
// together. Shown only when there are several to choose from.
ColumnLayout {
    id: choice
    objectName: "deviceChoice"
    required property SenderModel sender
    // The indexes of the ticked devices, in the list's order.
    property var chosen: []
    visible: boxes.count > 1
    spacing: 8

    function update() {
        const ticked = []
        for (let i = 0; i < boxes.count; ++i) {
            if (boxes.itemAt(i) && boxes.itemAt(i).checked)
                ticked.push(i)
        }
        chosen = ticked
    }

    Label {
        Accessible.ignored: !visible
        text: choice.sender.text("Or send to several devices at once:")
        wrapMode: Text.Wrap
        Layout.fillWidth: true
        Accessible.name: text
    }
    Repeater {
        id: boxes
        model: choice.sender.step === SenderModel.Choosing ? choice.sender.targets : []
        onModelChanged: choice.chosen = []
        SenderCheckBox {
            id: box
            Accessible.ignored: !visible
            objectName: "device-choice"
            background: Item {
                FocusRing {
                    control: box
                    controlRadius: 4
                }
            }
            required property string modelData
            text: modelData
            Accessible.name: text
            onToggled: choice.update()
        }
    }
    SenderButton {
        Accessible.ignored: !visible
        objectName: "sendToChosen"
        text: choice.sender.text("Send to Chosen Devices")
        enabled: choice.chosen.length > 1
        Accessible.name: text
        onClicked: choice.sender.chooseSeveral(choice.chosen)
    }
}
