pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Layouts
import Zerva

// The safety and usage strip: today's spend, the daily budget and step cap menus (each choice sends both
// limits) and the buckets the guard cooled down or cut off, each with its manual resume.
SurfaceCard {
    id: root
    required property var vm
    readonly property var config: root.vm.config ?? {}
    readonly property var policy: root.config.safetyPolicy ?? {}
    readonly property var strip: ZervaActivity.safetyStrip(root.config, root.vm.usageSnapshot ?? {}, root.vm.safetyStatuses ?? [])
    padding: 14
    z: 5

    function send(limits) {
        root.vm.updateSafetyBudget(limits.dailyBudgetUSD, limits.maxToolSteps);
    }

    ColumnLayout {
        width: parent.width
        spacing: 10
        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            ActivityDot {
                objectName: "safetyDot"
                color: ZervaPaper[root.strip.dotRole]
            }
            ColumnLayout {
                spacing: 2
                Text {
                    textFormat: Text.PlainText
                    text: "风控与预算护盾"
                    font.family: ZervaStyle.fontFamily
                    font.pointSize: ZervaStyle.pt(13)
                    font.weight: Font.DemiBold
                    color: ZervaPaper.ink
                }
                Text {
                    objectName: "usageSummary"
                    textFormat: Text.PlainText
                    text: root.strip.summary
                    font.family: ZervaStyle.fontFamily
                    font.pointSize: ZervaStyle.pt(11.5)
                    color: ZervaPaper.inkSoft
                }
            }
            Item { Layout.fillWidth: true }
            ActivityMenuPicker {
                objectName: "budgetMenu"
                options: root.strip.budgetOptions
                currentIndex: root.strip.budgetIndex
                fallback: "日上限 $" + Math.round(root.policy.dailyBudgetUSD ?? 0)
                onChosen: value => root.send(ZervaActivity.budgetChoice(root.config, value))
            }
            ActivityMenuPicker {
                objectName: "stepMenu"
                options: root.strip.stepOptions
                currentIndex: root.strip.stepIndex
                fallback: (root.policy.maxToolStepsPerTurn ?? 0) + " 步熔断"
                onChosen: value => root.send(ZervaActivity.stepChoice(root.config, value))
            }
        }
        ZervaHairline {
            Layout.fillWidth: true
            visible: root.strip.abnormal.length > 0
        }
        Repeater {
            model: root.strip.abnormal
            delegate: RowLayout {
                id: bucketRow
                required property var modelData
                Layout.fillWidth: true
                spacing: 8
                ActivityDot { side: 6; color: ZervaPaper.statusWarning }
                Text {
                    textFormat: Text.PlainText
                    text: bucketRow.modelData.displayName
                    font.family: ZervaStyle.fontFamily
                    font.pointSize: ZervaStyle.pt(12)
                    font.weight: Font.Medium
                    color: ZervaPaper.ink
                }
                Item { Layout.fillWidth: true }
                ActivityTextButton {
                    objectName: "resumeBucket"
                    text: "恢复调用"
                    tint: ZervaPaper.accent
                    onClicked: root.vm.resetSafetyBucket(bucketRow.modelData.bucket)
                }
            }
        }
    }
}
