#include "support/FakeHttpsServer.hpp"

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <fstream>
#include <functional>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <stdexcept>
#include <unistd.h>

namespace zerva::testing {

namespace {

using asio::ip::tcp;

std::string bioText(BIO* bio) {
    char* data = nullptr;
    // The pointer leads into the BIO's own memory, so the text is copied before the BIO is freed.
    const long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(size));
}

struct Credentials {
    std::string certificatePem;
    std::string keyPem;
};

// A P-256 key and a self-signed certificate for 127.0.0.1, valid from an hour ago for a day. It is its
// own authority, so a client that trusts it as its only CA accepts the server.
Credentials makeCredentials() {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    if (!key || !cert) throw std::runtime_error("FakeHttpsServer: no key");
    // Versions count from zero, so 2 means X.509 v3, the version that has extensions.
    X509_set_version(cert.get(), 2);
    // The process id plus one is never zero and differs between test processes running at the same
    // time.
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(::getpid()) + 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), key.get());
    // This name belongs to the certificate and must not be freed. Using it as the issuer too makes
    // the certificate self-signed.
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                               -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate is both issuer and subject. The "hash" value below is computed from the
    // subject's public key, so the key must be set before this point.
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    // CA:TRUE and keyCertSign let the certificate act as its own authority, and digitalSignature
    // serves the handshake. The IP entry is needed because clients compare an address with the
    // alternative names.
    const std::pair<int, const char*> extensions[] = {{NID_basic_constraints, "critical,CA:TRUE"},
                                                      {NID_key_usage, "critical,digitalSignature,keyCertSign"},
                                                      {NID_subject_key_identifier, "hash"},
                                                      {NID_subject_alt_name, "IP:127.0.0.1"}};
    for (const auto& [nid, value] : extensions) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        if (!extension) throw std::runtime_error("FakeHttpsServer: bad extension");
        X509_add_ext(cert.get(), extension, -1);
        // The certificate took a copy, so this one is still ours to free.
        X509_EXTENSION_free(extension);
    }
    // Signing comes last because the signature covers all fields and extensions; a later change
    // would make it invalid.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) throw std::runtime_error("FakeHttpsServer: sign");

    Credentials out;
    std::unique_ptr<BIO, decltype(&BIO_free)> certBio(BIO_new(BIO_s_mem()), BIO_free), keyBio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(certBio.get(), cert.get());
    // No cipher is given, so the key is written unencrypted and can be loaded without a password.
    PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    out.certificatePem = bioText(certBio.get());
    out.keyPem = bioText(keyBio.get());
    return out;
}

std::string statusText(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 302:
        return "Found";
    case 404:
        return "Not Found";
    default:
        return "Status";
    }
}

} // namespace

// The acceptor is built on io, so io is declared before it and destroyed after it.
struct FakeHttpsServer::Impl {
    asio::io_context io;
    asio::ssl::context tls{asio::ssl::context::tls_server};
    tcp::acceptor acceptor{io};
};

namespace {

// Handles one connection with one request. Each pending handler holds a shared pointer to the
// session, so when a step fails and starts no other, the last pointer goes and the connection
// closes.
class Session : public std::enable_shared_from_this<Session> {
public:
    using Answer = std::function<FakeHttpsServer::Route(const std::string& target)>;
    Session(tcp::socket socket, asio::ssl::context& tls, Answer answer)
        : stream_(std::move(socket), tls), request_(65536), answer_(std::move(answer)) {}

    void start() {
        stream_.async_handshake(asio::ssl::stream_base::server, [self = shared_from_this()](const asio::error_code& ec) {
            if (!ec) self->readRequest();
        });
    }

private:
    void readRequest() {
        asio::async_read_until(stream_, request_, "\r\n\r\n",
                               [self = shared_from_this()](const asio::error_code& ec, size_t) {
                                   if (!ec) self->answer();
                               });
    }

    void answer() {
        std::istream in(&request_);
        // From "GET /a HTTP/1.1" this takes GET and /a. The method is read only to get past it, so
        // a route answers every method alike.
        std::string method, target;
        in >> method >> target;
        FakeHttpsServer::Route route = answer_(target);
        reply_ = "HTTP/1.1 " + std::to_string(route.status) + " " + statusText(route.status) + "\r\n";
        for (const auto& [name, value] : route.headers)
            reply_ += name + ": " + value + "\r\n";
        // Without a length the client can find the end of the body only by the connection closing,
        // which the next header announces.
        if (!route.lengthUnknown) reply_ += "Content-Length: " + std::to_string(route.body.size()) + "\r\n";
        reply_ += "Connection: close\r\n\r\n" + route.body;
        // The write refers to the bytes without copying them, so the reply is a member that lives
        // as long as the session.
        asio::async_write(stream_, asio::buffer(reply_), [self = shared_from_this()](const asio::error_code& ec, size_t) {
            if (ec) return;
            // The TLS shutdown tells the client that the answer ended on purpose and was not cut
            // off. The socket is closed whatever its outcome.
            self->stream_.async_shutdown([self](const asio::error_code&) {
                asio::error_code ignored;
                self->stream_.lowest_layer().close(ignored);
            });
        });
    }

    asio::ssl::stream<tcp::socket> stream_;
    asio::streambuf request_;
    Answer answer_;
    std::string reply_;
};

// Queues one accept, whose handler starts the session and queues the next. An error ends the loop.
// impl is held by reference and must outlive the running io_context.
void acceptNext(FakeHttpsServer::Impl& impl, const Session::Answer& answer) {
    impl.acceptor.async_accept([&impl, answer](const asio::error_code& ec, tcp::socket socket) {
        if (ec) return;
        std::make_shared<Session>(std::move(socket), impl.tls, answer)->start();
        acceptNext(impl, answer);
    });
}

} // namespace

FakeHttpsServer::FakeHttpsServer() : impl_(std::make_unique<Impl>()) {
    const Credentials credentials = makeCredentials();
    caFile_ = dir_.path() / "ca.pem";
    std::ofstream(caFile_) << credentials.certificatePem;
    impl_->tls.use_certificate_chain(asio::buffer(credentials.certificatePem));
    impl_->tls.use_private_key(asio::buffer(credentials.keyPem), asio::ssl::context::pem);
    // Port 0 lets the system choose, so the real port is read from the acceptor after binding.
    const tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(loopback.protocol());
    impl_->acceptor.bind(loopback);
    impl_->acceptor.listen();
    port_ = impl_->acceptor.local_endpoint().port();
    // This must come before the thread starts: run() returns at once when no work is queued, and
    // nothing would be accepted.
    acceptNext(*impl_, [this](const std::string& target) { return answerFor(target); });
    thread_ = std::thread([this] { impl_->io.run(); });
}

FakeHttpsServer::~FakeHttpsServer() {
    // Stopping makes run() return without waiting for open connections. The join must follow
    // before the members that the thread uses are destroyed.
    impl_->io.stop();
    thread_.join();
}

void FakeHttpsServer::route(const std::string& target, Route answer) {
    std::lock_guard lock(mutex_);
    routes_[target] = std::move(answer);
}

std::string FakeHttpsServer::url(const std::string& target) const {
    return "https://127.0.0.1:" + std::to_string(port_) + target;
}

std::vector<std::string> FakeHttpsServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// Runs on the server's thread and returns a copy, so the lock is not held while the reply is
// written. The target is compared whole: "/a?x=1" does not match a route for "/a".
FakeHttpsServer::Route FakeHttpsServer::answerFor(const std::string& target) {
    std::lock_guard lock(mutex_);
    requests_.push_back(target);
    auto it = routes_.find(target);
    return it != routes_.end() ? it->second : Route{404, "not found", {}, false};
}

} // namespace zerva::testing
