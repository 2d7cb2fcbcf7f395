import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Corvane.Screens

// The server settings screen; its rules live in the ConfigScreen it shows.
Page {
    id: page

    required property ConfigScreen screen

    // Brings the field the keyboard moved to into sight.
    function reveal(item) {
        let inside = item
        while (inside && inside !== form)
            inside = inside.parent
        if (!inside)
            return
        const top = item.mapToItem(flick.contentItem, 0, 0).y
        const bottom = top + item.height
        if (top < flick.contentY)
            flick.contentY = Math.max(0, top - 8)
        else if (bottom > flick.contentY + flick.height)
            flick.contentY = Math.min(flick.contentHeight - flick.height, bottom - flick.height + 8)
    }

    focus: true
    Window.onActiveFocusItemChanged: page.reveal(Window.activeFocusItem)
    background: Rectangle { color: Theme.background }
    header: TitleBar { title: "CONFIGURAR VPS" }

    Flickable {
        id: flick
        anchors.fill: parent
        contentWidth: width
        contentHeight: form.implicitHeight + 40
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: form
            x: (flick.width - width) / 2
            y: Theme.pageMargin
            width: Math.min(flick.width - 2 * Theme.pageMargin, Theme.formWidth)
            spacing: Theme.pageSpacing

            Label {
                Layout.fillWidth: true
                text: "Se conecta directo a tu VPS por SSH/SFTP, como haría la terminal. Estas credenciales quedan cifradas solo en este teléfono: nunca se suben a ningún servidor de corvane."
                wrapMode: Text.Wrap
                font.pixelSize: Theme.labelPx
                color: page.Material.hintTextColor
            }

            FormField {
                id: hostField
                objectName: "hostField"
                label: "IP o host del VPS"
                text: page.screen.host
                error: page.screen.hostError
                input.focus: true
                onEdited: (text) => page.screen.host = text
                onAccepted: page.screen.save()
            }

            FormField {
                objectName: "portField"
                label: "Puerto SSH"
                text: page.screen.port
                error: page.screen.portError
                // A hint only: any character can still be typed.
                inputMethodHints: Qt.ImhPreferNumbers
                onEdited: (text) => page.screen.port = text
                onAccepted: page.screen.save()
            }

            // The key this host and port were last met with; it keeps its
            // place while they are typed, so the fields below stay put.
            Label {
                objectName: "hostKeyLine"
                Layout.fillWidth: true
                visible: page.screen.namesServer
                text: page.screen.hostKeyLine
                textFormat: Text.PlainText
                wrapMode: Text.WrapAtWordBoundaryOrAnywhere
                color: page.Material.hintTextColor
                font.pixelSize: Theme.smallPx
            }

            FormField {
                objectName: "userField"
                label: "Usuario"
                text: page.screen.user
                error: page.screen.userError
                inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
                onEdited: (text) => page.screen.user = text
                onAccepted: page.screen.save()
            }

            FormField {
                objectName: "passField"
                label: "Contraseña"
                text: page.screen.pass
                error: page.screen.passError
                echoMode: page.screen.obscurePassword ? TextInput.Password : TextInput.Normal
                inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
                onEdited: (text) => page.screen.pass = text
                onAccepted: page.screen.save()

                ToolButton {
                    id: eyeButton
                    objectName: "eyeButton"
                    implicitWidth: Theme.iconButtonSize
                    implicitHeight: Theme.iconButtonSize
                    // Reached by Tab; a click leaves the focus in the field.
                    focusPolicy: Qt.TabFocus
                    Accessible.name: page.screen.obscurePassword ? "Mostrar contraseña" : "Ocultar contraseña"
                    onClicked: page.screen.toggleObscurePassword()
                    contentItem: EyeIcon {
                        objectName: "eyeIcon"
                        struck: !page.screen.obscurePassword
                        color: page.Material.secondaryTextColor
                    }
                    FocusFrame {
                        around: eyeButton
                        gap: -2
                    }
                }
            }

            FormField {
                objectName: "dirField"
                label: "Carpeta remota"
                text: page.screen.dir
                onEdited: (text) => page.screen.dir = text
                onAccepted: page.screen.save()
            }

            Button {
                objectName: "saveButton"
                Layout.fillWidth: true
                Layout.topMargin: 6
                highlighted: true
                text: page.screen.saveLabel
                Accessible.name: page.screen.saveLabel
                enabled: !page.screen.saving
                onClicked: page.screen.save()
                FocusFrame {}
            }

            Label {
                objectName: "saveError"
                Layout.fillWidth: true
                visible: page.screen.saveError !== ""
                text: page.screen.saveError
                textFormat: Text.PlainText
                color: Theme.error
                wrapMode: Text.Wrap
            }
        }
    }
}
