import QtQuick
import Zerva

// 导入 JSON 清单: the editor with the sample manifest, the last import error and "校验并热导入"; a version
// command the import would run is shown first and runs only when confirmed.
Item {
    id: root
    required property AddAgentSheetPresenter sheet
    signal closeRequested()

    Item {
        id: hintRow
        width: parent.width
        height: pick.implicitHeight
        SheetMarkdownText {
            anchors.left: parent.left
            anchors.right: pick.left
            anchors.rightMargin: 10
            anchors.verticalCenter: parent.verticalCenter
            markdown: "粘贴或从磁盘导入遵循 `AgentAdapterManifest` 规范的 JSON 文件"
        }
        ZervaSecondaryButton {
            id: pick
            objectName: "importPick"
            anchors.right: parent.right
            title: "选择 .json 文件…"
            symbol: "doc.badge.plus"
            onClicked: root.sheet.pickManifestFile()
        }
    }
    Rectangle {
        id: editorBox
        anchors.top: hintRow.bottom
        anchors.topMargin: 10
        anchors.bottom: confirmBox.visible ? confirmBox.top : errorLine.visible ? errorLine.top : footer.top
        anchors.bottomMargin: 10
        width: parent.width
        radius: 12
        color: ZervaPaper.surface
        border.width: 0.7
        border.color: ZervaPaper.dark ? Qt.rgba(1, 1, 1, 0.08) : ZervaPaper.fade(ZervaPaper.ink, 0.08)
        Flickable {
            id: editorScroll
            anchors.fill: parent
            anchors.margins: 10
            contentWidth: width
            contentHeight: editor.implicitHeight
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            TextEdit {
                id: editor
                objectName: "importEditor"
                textFormat: TextEdit.PlainText
                width: editorScroll.width
                wrapMode: TextEdit.Wrap
                selectByMouse: true
                text: root.sheet.jsonInput
                font.family: ZervaStyle.monoFamily
                font.pointSize: ZervaStyle.pt(12)
                color: ZervaPaper.ink
                onTextChanged: if (text !== root.sheet.jsonInput) root.sheet.jsonInput = text
                // A paste is measured before the editor lays it out (see admittedPaste).
                function pasteFrom(selection: bool) {
                    const from = selectionStart
                    const pasted = root.sheet.admittedPaste(selection, from, selectionEnd)
                    if (pasted.length === 0) return
                    remove(from, selectionEnd)
                    insert(from, pasted)
                }
                Keys.onPressed: (event) => {
                    if (!event.matches(StandardKey.Paste)) return
                    event.accepted = true
                    pasteFrom(false)
                }
                MouseArea {
                    // The middle button pastes the primary selection.
                    anchors.fill: parent
                    acceptedButtons: Qt.MiddleButton // qmllint disable
                    onClicked: (mouse) => {
                        editor.forceActiveFocus()
                        editor.cursorPosition = editor.positionAt(mouse.x, mouse.y)
                        editor.pasteFrom(true)
                    }
                }
            }
        }
    }
    Text {
        id: errorLine
        objectName: "importError"
        textFormat: Text.PlainText
        anchors.bottom: footer.top
        anchors.bottomMargin: 10
        width: parent.width
        visible: root.sheet.importError !== ""
        wrapMode: Text.Wrap
        maximumLineCount: 4
        elide: Text.ElideRight
        text: root.sheet.importError
        font.family: ZervaStyle.fontFamily
        font.pointSize: ZervaStyle.pt(11)
        color: ZervaPaper.statusDanger
    }
    Column {
        id: confirmBox
        objectName: "importConfirm"
        anchors.bottom: footer.top
        anchors.bottomMargin: 10
        width: parent.width
        visible: root.sheet.pendingImportCommand !== ""
        spacing: 6
        Text {
            textFormat: Text.PlainText
            width: parent.width
            wrapMode: Text.Wrap
            text: "导入时将运行以下命令读取版本，确认后导入："
            font.family: ZervaStyle.fontFamily
            font.pointSize: ZervaStyle.pt(11)
            font.weight: Font.DemiBold
            color: ZervaPaper.ink
        }
        Text {
            objectName: "importCommand"
            textFormat: Text.PlainText
            width: parent.width
            wrapMode: Text.WrapAnywhere
            text: root.sheet.pendingImportCommand
            font.family: ZervaStyle.monoFamily
            font.pointSize: ZervaStyle.pt(11)
            color: ZervaPaper.inkSoft
        }
        Row {
            spacing: 8
            ZervaPrimaryButton {
                objectName: "importConfirmButton"
                title: "确认导入"
                onClicked: root.sheet.confirmImport()
            }
            ZervaSecondaryButton {
                objectName: "importDismissButton"
                title: "取消"
                onClicked: root.sheet.dismissImport()
            }
        }
    }
    Item {
        id: footer
        anchors.bottom: parent.bottom
        width: parent.width
        height: importButton.implicitHeight
        ZervaSecondaryButton {
            objectName: "importCancel"
            title: "取消"
            onClicked: root.closeRequested()
        }
        ZervaPrimaryButton {
            id: importButton
            objectName: "importRun"
            anchors.right: parent.right
            title: "校验并热导入"
            symbol: "square.and.arrow.down"
            onClicked: root.sheet.importManifest()
        }
    }
}
