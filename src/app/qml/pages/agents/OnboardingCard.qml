import QtQuick

// Stand-in for the onboarding card until it is built.
Item {
    required property QtObject vm
    required property string agentID
    property bool dark: false
    implicitHeight: 0
}
