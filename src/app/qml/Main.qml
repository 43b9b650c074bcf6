import QtQuick

Window {
    id: root
    objectName: "mainWindow"
    title: "Zerva"
    width: 1120
    height: 740
    minimumWidth: 920
    minimumHeight: 620
    visible: true
}
