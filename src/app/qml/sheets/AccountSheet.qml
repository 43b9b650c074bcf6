import QtQuick
import Zerva

// Stand-in until the account sheets are built: sign-in when signed out, management when signed in.
Item {
    id: root
    required property var vm
    required property var shell
    property bool dark: false
    signal closeRequested()
    PlaceholderPage {
        anchors.fill: parent
        title: root.shell.cardSignedIn ? "账号管理" : "登录 Zerva 账号"
        closable: true
        dark: root.dark
        onCloseRequested: root.closeRequested()
    }
}
