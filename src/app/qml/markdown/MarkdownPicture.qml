import QtQuick
import Zerva

// A picture line of a message: the file at `path` (a leading "~/" is the home folder) fitted into
// 380 × 280 with rounded corners, or the "photo" symbol with the file's name when it cannot be shown.
Item {
    id: root
    property string path
    readonly property bool shown: picture.status === ZRoundedImage.Ready
    readonly property color primary: ZervaPaper.dark ? "white" : "black"

    implicitWidth: shown ? picture.implicitWidth : fallback.implicitWidth
    implicitHeight: shown ? picture.implicitHeight : fallback.implicitHeight

    ZRoundedImage {
        id: picture
        objectName: "pictureImage"
        width: implicitWidth
        height: implicitHeight
        visible: root.shown
        path: root.path !== "" ? ZervaMarkdown.expandedPath(root.path) : ""
        maxWidth: 380
        maxHeight: 280
        radius: 12
        borderWidth: 0.7
        borderColor: ZervaPaper.fade(root.primary, 0.08)
    }
    Row {
        id: fallback
        objectName: "pictureFallback"
        visible: picture.status === ZRoundedImage.Error
        spacing: 4
        ZSymbol {
            anchors.verticalCenter: parent.verticalCenter
            name: "photo"
            size: 11
            color: ZervaPaper.inkSoft
        }
        Text {
            objectName: "pictureName"
            textFormat: Text.PlainText
            anchors.verticalCenter: parent.verticalCenter
            text: ZervaMarkdown.fileName(root.path)
            font.family: ZervaStyle.fontFamily
            font.pointSize: ZervaStyle.pt(10)
            color: ZervaPaper.inkSoft
        }
    }
}
