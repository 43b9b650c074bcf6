/*
 * Fans one view model out to the child models that the overview page and the permissions guide
 * bind to.
 */
#include "OverviewPresenters.hpp"

namespace zerva {

OverviewPresenters::OverviewPresenters(QObject* parent)
    : QObject(parent), page_(new OverviewPageModel(this)), pairing_(new OverviewPairingModel(this)),
      services_(new OverviewServicesModel(this)), safety_(new OverviewSafetyModel(this)) {}

void OverviewPresenters::setVm(QObject* vm) {
    // vm() reads the view model back from page_, so this test has to come before page_ takes the
    // new one.
    if (vm == this->vm()) return;
    page_->setVm(vm);
    pairing_->setVm(vm);
    services_->setVm(vm);
    safety_->setVm(vm);
    emit vmChanged();
}

PermissionsGuidePresenter::PermissionsGuidePresenter(QObject* parent)
    : QObject(parent), guide_(new PermissionsGuideModel(this)) {}

void PermissionsGuidePresenter::setVm(QObject* vm) {
    if (vm == this->vm()) return;
    guide_->setVm(vm);
    emit vmChanged();
}

} // namespace zerva
