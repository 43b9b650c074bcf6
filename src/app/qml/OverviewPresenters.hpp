#pragma once
// The presenters of the overview page and of the permissions guide, made by the page or sheet itself (a
// page is created with the view model only). QML reaches them as plain objects: their classes live in the
// app library, whose types the QML tools do not see.
#include "app/presenters/OverviewPageModel.hpp"
#include "app/presenters/OverviewPairingModel.hpp"
#include "app/presenters/OverviewSafetyModel.hpp"
#include "app/presenters/OverviewServicesModel.hpp"
#include "app/presenters/PermissionsGuideModel.hpp"

#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace zerva {

class OverviewPresenters : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* vm READ vm WRITE setVm NOTIFY vmChanged)
    Q_PROPERTY(QObject* page READ page CONSTANT)
    Q_PROPERTY(QObject* pairing READ pairing CONSTANT)
    Q_PROPERTY(QObject* services READ services CONSTANT)
    Q_PROPERTY(QObject* safety READ safety CONSTANT)
public:
    explicit OverviewPresenters(QObject* parent = nullptr);
    QObject* vm() const { return page_->vmObject(); }
    void setVm(QObject* vm);
    QObject* page() const { return page_; }
    QObject* pairing() const { return pairing_; }
    QObject* services() const { return services_; }
    QObject* safety() const { return safety_; }

signals:
    void vmChanged();

private:
    OverviewPageModel* page_;
    OverviewPairingModel* pairing_;
    OverviewServicesModel* services_;
    OverviewSafetyModel* safety_;
};

class PermissionsGuidePresenter : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* vm READ vm WRITE setVm NOTIFY vmChanged)
    Q_PROPERTY(QObject* guide READ guide CONSTANT)
public:
    explicit PermissionsGuidePresenter(QObject* parent = nullptr);
    QObject* vm() const { return guide_->vmObject(); }
    void setVm(QObject* vm);
    QObject* guide() const { return guide_; }

signals:
    void vmChanged();

private:
    PermissionsGuideModel* guide_;
};

} // namespace zerva
