// The pairing link and its QR image.
#include "app/viewmodel/PairingQRCode.hpp"
#include "app/viewmodel/PairingQRImageProvider.hpp"
#include "app/viewmodel/ZervaViewModel.hpp"
#include "core/net/PairingURI.hpp"

namespace zerva {

// Builds the pairing link from the current address, configuration and NAT state, and turns it into
// a QR image cached under that link. The token is left out when LAN access needs no
// authentication.
QString ZervaViewModel::pairingURI() const {
    const std::string host = lanAddresses_.empty() ? "127.0.0.1" : lanAddresses_.front().ip;
    const std::optional<std::string> token =
        config_.allowLANNoAuth ? std::nullopt : std::optional<std::string>(config_.pairingToken);
    return QString::fromStdString(PairingURI::make(
        host, config_.port, token, config_.machineName, config_.pylonID, natStatus_.allCandidateEndpoints(),
        natStatus_.publicEndpointURL(), config_.e2eePublicKeyBase64()));
}

QImage ZervaViewModel::qrImage() {
    const QString uri = pairingURI();
    if (uri == cachedQRURI_ && !cachedQRImage_.isNull()) return cachedQRImage_;
    QImage image = PairingQRCode::render(uri);
    // A failed rendering leaves the cache untouched, so the next call tries again.
    if (image.isNull()) return image;
    cachedQRURI_ = uri;
    cachedQRImage_ = image;
    qrImages_->put(PairingQRImageStore::keyFor(uri), image);
    return image;
}

QString ZervaViewModel::pairingQRSource() {
    // This call must come first: it puts the image in the store and sets cachedQRURI_, from which
    // the key below is made.
    if (qrImage().isNull()) return QString();
    return QStringLiteral("image://") + QString::fromLatin1(PairingQRImageProvider::kProviderID) +
           QStringLiteral("/") + PairingQRImageStore::keyFor(cachedQRURI_);
}

} // namespace zerva
