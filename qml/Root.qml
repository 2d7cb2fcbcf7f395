import QtQuick
import Corvane.Screens

// Shows the view the root switch chose; each new screen gets a fresh view.
Item {
    id: rootView

    required property RootSwitch rootSwitch

    readonly property var views: ({
        "busy": "BusyView.qml",
        "error": "ErrorView.qml",
        "password": "PasswordView.qml",
        "settings": "ConfigView.qml",
        "drop": "HomeView.qml"
    })

    // The screen views bind to their screen, the error and password views to the root switch.
    function show() {
        const view = rootView.rootSwitch.view
        const screen = rootView.rootSwitch.screen
        const properties = view === "error" || view === "password" ? { "rootSwitch": rootView.rootSwitch }
                         : screen ? { "screen": screen } : {}
        loader.setSource(rootView.views[view], properties)
    }

    Loader {
        id: loader
        objectName: "rootLoader"
        anchors.fill: parent
        focus: true
    }

    Connections {
        target: rootView.rootSwitch
        function onScreenChanged() { rootView.show() }
    }

    Component.onCompleted: show()
}
