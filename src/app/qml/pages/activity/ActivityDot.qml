import QtQuick

// A filled status circle.
Rectangle {
    property real side: 6.5
    width: side
    height: side
    radius: side / 2
}
