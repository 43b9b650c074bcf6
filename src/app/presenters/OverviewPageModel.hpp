#pragma once
// The overview page's header, menu, port popover and attention strip: texts, visibility, colour roles
// (names of ZervaPaper colours) and the steps behind each control. Reaches the view model by property and
// operation names (ViewModelAccess), so the real one and a test's fake both serve. Main thread only.
#include "app/services/ViewModelAccess.hpp"

#include <QObject>
#include <QString>
#include <optional>

namespace zerva {

class OverviewPageModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject* vm READ vmObject WRITE setVm NOTIFY vmChanged)
    Q_PROPERTY(bool serverRunning READ serverRunning NOTIFY changed)
    Q_PROPERTY(QString statusRole READ statusRole NOTIFY changed)
    Q_PROPERTY(QString subtitle READ subtitle NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    // What the start kept aside from the data root (the view model's storageNotice); empty: nothing.
    Q_PROPERTY(QString storageNotice READ storageNotice NOTIFY changed)
    Q_PROPERTY(QString toggleTitle READ toggleTitle NOTIFY changed)
    Q_PROPERTY(QString portMenuTitle READ portMenuTitle NOTIFY changed)
    Q_PROPERTY(bool showNetworkDetails READ showNetworkDetails NOTIFY networkDetailsChanged)
    Q_PROPERTY(QString networkDetailsTitle READ networkDetailsTitle NOTIFY networkDetailsChanged)
    // The page menu is open (presentation state; every item closes it).
    Q_PROPERTY(bool menuOpen READ menuOpen WRITE setMenuOpen NOTIFY menuChanged)
    Q_PROPERTY(bool showPortEditor READ showPortEditor NOTIFY portEditorChanged)
    Q_PROPERTY(QString portInput READ portInput WRITE setPortInput NOTIFY portEditorChanged)
    Q_PROPERTY(bool attentionVisible READ attentionVisible NOTIFY changed)
    Q_PROPERTY(QString attentionText READ attentionText NOTIFY changed)
    Q_PROPERTY(bool showCheckPermissions READ showCheckPermissions NOTIFY changed)
    // Empty when nothing is ready to switch on.
    Q_PROPERTY(QString enableAllTitle READ enableAllTitle NOTIFY changed)

public:
    explicit OverviewPageModel(QObject* parent = nullptr);

    QObject* vmObject() const { return vm_.object(); }
    void setVm(QObject* vm);

    bool serverRunning() const;
    QString statusRole() const;
    QString subtitle() const;
    QString errorText() const;
    QString storageNotice() const;
    QString toggleTitle() const;
    QString portMenuTitle() const;
    bool showNetworkDetails() const { return showNetworkDetails_; }
    QString networkDetailsTitle() const;
    bool menuOpen() const { return menuOpen_; }
    void setMenuOpen(bool open);
    bool showPortEditor() const { return showPortEditor_; }
    QString portInput() const { return portInput_; }
    void setPortInput(const QString& text);
    bool attentionVisible() const;
    QString attentionText() const;
    bool showCheckPermissions() const;
    QString enableAllTitle() const;

    // The port entry as a whole: an optional sign and digits once trimmed, within 64 bits; else none.
    static std::optional<qint64> parsePortEntry(const QString& text);

    Q_INVOKABLE void startServer();
    Q_INVOKABLE void toggleServer();
    Q_INVOKABLE void openPortEditor();
    Q_INVOKABLE void applyPort();
    Q_INVOKABLE void cancelPort();
    Q_INVOKABLE void toggleNetworkDetails();
    Q_INVOKABLE void rescan();
    Q_INVOKABLE void openLogs();
    Q_INVOKABLE void checkPermissions();
    Q_INVOKABLE void enableAllReady();
    Q_INVOKABLE void configureServices();

signals:
    void vmChanged();
    void changed();
    void networkDetailsChanged();
    void portEditorChanged();
    void menuChanged();

private:
    QObject* permissions() const;
    int missingRequired() const;
    int setupCount(const char* state) const;

    ViewModelAccess vm_{nullptr};
    bool showNetworkDetails_ = false;
    bool menuOpen_ = false;
    bool showPortEditor_ = false;
    QString portInput_;
};

} // namespace zerva
