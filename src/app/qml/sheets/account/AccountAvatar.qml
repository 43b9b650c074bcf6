import QtQuick
import Zerva

// The account's picture: a stored data-URI image, an https picture once it has loaded, else the monogram
// of the name or e-mail, else the person symbol.
Item {
    id: root
    property string avatarURL
    property string displayName
    property string email
    property bool isSignedIn: true
    property real size: 56
    property real cornerRadius: size / 2
    property bool dark: ZervaPaper.dark
    readonly property string kind: ZervaAccountRules.avatarKind(avatarURL, displayName, email, isSignedIn)
    // The loaded https picture, or null.
    property var remoteImage: null
    readonly property bool showsPicture: kind === "image" || remoteImage !== null
    width: size
    height: size

    function loadRemote() {
        root.remoteImage = null
        if (!root.isSignedIn || root.kind === "image" || !root.avatarURL.startsWith("https://")) return
        const asked = root.avatarURL
        ZervaAccountRules.loadRemoteAvatar(asked, (image) => { if (root.avatarURL === asked) root.remoteImage = image })
    }
    onAvatarURLChanged: loadRemote()
    Component.onCompleted: loadRemote()

    Rectangle {
        anchors.fill: parent
        radius: root.cornerRadius
        color: root.isSignedIn
               ? Qt.rgba(ZervaPaper.accent.r, ZervaPaper.accent.g, ZervaPaper.accent.b, root.dark ? 0.22 : 0.12)
               : (root.dark ? Qt.rgba(1, 1, 1, 0.08) : Qt.rgba(ZervaPaper.ink.r, ZervaPaper.ink.g, ZervaPaper.ink.b, 0.05))
    }
    ZRoundedImage {
        objectName: "avatarImage"
        anchors.fill: parent
        visible: root.showsPicture
        image: root.kind === "image" ? ZervaAccountRules.avatarImage(root.avatarURL) : root.remoteImage
        radius: root.cornerRadius
    }
    Text {
        objectName: "avatarMonogram"
        textFormat: Text.PlainText
        anchors.centerIn: parent
        visible: root.kind === "monogram" && root.remoteImage === null
        text: ZervaAccountRules.avatarInitial(root.displayName, root.email)
        color: ZervaPaper.accent
        font.pixelSize: root.size * 0.42
        font.weight: Font.DemiBold
    }
    ZSymbol {
        anchors.centerIn: parent
        visible: root.kind === "symbol" && root.remoteImage === null
        name: "person.fill"
        size: root.size * 0.44 * 0.75
        color: ZervaPaper.inkSoft
    }
    Rectangle {
        anchors.fill: parent
        radius: root.cornerRadius
        color: "transparent"
        border.width: 0.6
        border.color: root.dark ? Qt.rgba(1, 1, 1, 0.08 * 0.85) : Qt.rgba(ZervaPaper.ink.r, ZervaPaper.ink.g, ZervaPaper.ink.b, 0.08 * 0.85)
    }
}
