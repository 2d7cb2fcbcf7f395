import QtQuick

// Shows the view the root switch chose; each new screen gets a fresh view.
Item {
    id: rootView

    readonly property var views: ({
        "busy": "BusyView.qml",
        "error": "ErrorView.qml",
        "settings": "ConfigView.qml",
        "drop": "HomeView.qml"
    })

    function show() {
        const screen = rootSwitch.screen
        loader.setSource(views[rootSwitch.view], screen ? { "screen": screen } : {})
    }

    Loader {
        id: loader
        objectName: "rootLoader"
        anchors.fill: parent
        focus: true
    }

    Connections {
        target: rootSwitch
        function onScreenChanged() { rootView.show() }
    }

    Component.onCompleted: show()
}
