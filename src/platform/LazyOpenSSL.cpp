// libssl and libcrypto opened on the first call into either, not at start. Linked directly, the loader
// relocates all of libcrypto before main runs, which costs an idle gateway about 1.7 MB of mapped pages
// although nothing calls OpenSSL until a WebSocket handshake, an authenticated request, the relay or a TLS
// connection needs it. A call into OpenSSL missing from this list fails the link, so it is noticed at
// build time.
#include "platform/LazyBinding.hpp"

#if ZERVA_LAZY_BINDING

#include <atomic>
#include <dlfcn.h>
#include <mutex>

namespace {
// The handle opened for this one name serves both libraries: dlsym on a handle also searches the
// library's dependencies, so the EVP_, BIO_ and RAND_ functions of libcrypto are found without a
// second dlopen. The name is also what the fatal message prints when opening or binding fails.
constexpr const char* kSoname = "libssl.so.3"; // libcrypto comes in as its dependency
} // namespace

// Every OpenSSL function called from the gateway's code and from the Asio TLS stream it uses.
#define ZERVA_OPENSSL_FUNCTIONS(X)                                                                           \
    X(BIO_ctrl)                                                                                              \
    X(BIO_ctrl_pending)                                                                                      \
    X(BIO_free)                                                                                              \
    X(BIO_new_bio_pair)                                                                                      \
    X(BIO_read)                                                                                              \
    X(BIO_write)                                                                                             \
    X(ERR_clear_error)                                                                                       \
    X(ERR_get_error)                                                                                         \
    X(ERR_lib_error_string)                                                                                  \
    X(ERR_reason_error_string)                                                                               \
    X(EVP_CIPHER_CTX_ctrl)                                                                                   \
    X(EVP_CIPHER_CTX_free)                                                                                   \
    X(EVP_CIPHER_CTX_new)                                                                                    \
    X(EVP_CipherFinal_ex)                                                                                    \
    X(EVP_CipherInit_ex)                                                                                     \
    X(EVP_CipherUpdate)                                                                                      \
    X(EVP_Digest)                                                                                            \
    X(EVP_KDF_CTX_free)                                                                                      \
    X(EVP_KDF_CTX_new)                                                                                       \
    X(EVP_KDF_derive)                                                                                        \
    X(EVP_KDF_fetch)                                                                                         \
    X(EVP_KDF_free)                                                                                          \
    X(EVP_PKEY_CTX_free)                                                                                     \
    X(EVP_PKEY_CTX_new)                                                                                      \
    X(EVP_PKEY_CTX_new_id)                                                                                   \
    X(EVP_PKEY_derive)                                                                                       \
    X(EVP_PKEY_derive_init)                                                                                  \
    X(EVP_PKEY_derive_set_peer)                                                                              \
    X(EVP_PKEY_free)                                                                                         \
    X(EVP_PKEY_get_raw_public_key)                                                                           \
    X(EVP_PKEY_keygen)                                                                                       \
    X(EVP_PKEY_keygen_init)                                                                                  \
    X(EVP_PKEY_new_raw_private_key)                                                                          \
    X(EVP_PKEY_new_raw_public_key)                                                                           \
    X(EVP_chacha20_poly1305)                                                                                 \
    X(EVP_sha1)                                                                                              \
    X(EVP_sha256)                                                                                            \
    X(OSSL_PARAM_construct_end)                                                                              \
    X(OSSL_PARAM_construct_octet_string)                                                                     \
    X(OSSL_PARAM_construct_utf8_string)                                                                      \
    X(RAND_bytes)                                                                                            \
    X(SSL_CTX_ctrl)                                                                                          \
    X(SSL_CTX_free)                                                                                          \
    X(SSL_CTX_get_default_passwd_cb_userdata)                                                                \
    X(SSL_CTX_get_ex_data)                                                                                   \
    X(SSL_CTX_new)                                                                                           \
    X(SSL_CTX_set_default_passwd_cb_userdata)                                                                \
    X(SSL_CTX_set_default_verify_paths)                                                                      \
    X(SSL_CTX_set_ex_data)                                                                                   \
    X(SSL_CTX_set_options)                                                                                   \
    X(SSL_accept)                                                                                            \
    X(SSL_connect)                                                                                           \
    X(SSL_ctrl)                                                                                              \
    X(SSL_free)                                                                                              \
    X(SSL_get0_param)                                                                                        \
    X(SSL_get_error)                                                                                         \
    X(SSL_get_ex_data)                                                                                       \
    X(SSL_get_shutdown)                                                                                      \
    X(SSL_get_verify_callback)                                                                               \
    X(SSL_new)                                                                                               \
    X(SSL_read)                                                                                              \
    X(SSL_set1_host)                                                                                         \
    X(SSL_set_bio)                                                                                           \
    X(SSL_set_ex_data)                                                                                       \
    X(SSL_set_verify)                                                                                        \
    X(SSL_write)                                                                                             \
    X(TLS_client_method)                                                                                     \
    X(TLS_method)                                                                                            \
    X(TLS_server_method)                                                                                     \
    X(X509_VERIFY_PARAM_set1_ip_asc)

// The function list passes one argument to its X, while ZERVA_LAZY_JUMP takes two; this fixes the
// first. The word openssl becomes part of every symbol made, such as
// zerva_lazy_openssl_slot_SSL_read, so it must be the same here, in ZERVA_LAZY_LOADER_ENTRY and in
// the name of the load function below.
#define ZERVA_OPENSSL_JUMP(name) ZERVA_LAZY_JUMP(openssl, name)
// Defines each listed function as a jump through its own slot. Take SSL_new: its slot starts out
// pointing at zerva_lazy_openssl_first_SSL_new, which puts the slot's address in %r11 and goes on
// to zerva_lazy_openssl_enter. Once the slot is bound, the same entry costs a single indirect jump
// into libssl.
ZERVA_OPENSSL_FUNCTIONS(ZERVA_OPENSSL_JUMP)
ZERVA_LAZY_LOADER_ENTRY(openssl)

namespace {
using UnloadFunction = void (*)(int);
// The library's own CONF_modules_unload, null until the loader has run. It is kept out of the
// function list because a table entry would open the library when called. It is looked up with
// plain dlsym, so a library without it leaves null here, where bindSlot would end the process.
// Constant initialization and a trivial destructor keep it readable from static destructors at
// exit.
std::atomic<UnloadFunction> unloadModules{nullptr};
} // namespace

// Called by zerva_lazy_openssl_enter, which has saved the argument registers of the interrupted
// call and afterwards jumps through the slot named in %r11. So this may return only when that slot
// holds the real address: a failure to open or to bind ends the process instead. It fills the
// whole table, whichever function was called first.
extern "C" void zerva_lazy_openssl_load() {
    // Constant-initialized, so it works even when the first OpenSSL call comes from another file's
    // static initializer, before main.
    static std::once_flag once;
    // Threads arriving during the load wait here until every slot is filled; one that read its
    // slot just before it was bound arrives late, finds the work done and goes straight on to the
    // real function. Nothing in the lambda may call a listed function whose slot is still unbound:
    // that would enter this loader again on the same thread and wait for itself.
    std::call_once(once, [] {
        // Not null, since open() aborts on failure. The handle is deliberately left open: the
        // slots and unloadModules keep addresses inside the library for the rest of the process,
        // and a dlclose could leave them dangling.
        void* handle = zerva::LazyBinding::open(kSoname);
// One name gives both the string to look up and the slot to fill: SSL_read becomes
// bindSlot(handle, kSoname, "SSL_read", zerva_lazy_openssl_slot_SSL_read). The semicolon belongs
// in the macro, as the list puts nothing between its items.
#define ZERVA_OPENSSL_BIND(name)                                                                             \
    zerva::LazyBinding::bindSlot(handle, kSoname, #name, zerva_lazy_openssl_slot_##name);
        // Binds in list order, and other threads may already be calling through the slots done so
        // far. A listed name the installed library does not export ends the process at the first
        // call to any OpenSSL function, not just to that one.
        ZERVA_OPENSSL_FUNCTIONS(ZERVA_OPENSSL_BIND)
#undef ZERVA_OPENSSL_BIND
        unloadModules.store(reinterpret_cast<UnloadFunction>(::dlsym(handle, "CONF_modules_unload")));
    });
}

// Asio's TLS support calls this from a static destructor at exit: where OpenSSL was never used there is
// nothing to unload, and opening it then would only delay the exit.
extern "C" __attribute__((visibility("hidden"))) void CONF_modules_unload(int all) {
    // Null means the library was never opened here or lacks the function, and the call does
    // nothing. Otherwise this forwards to the library's version; being hidden, the definition here
    // is not one dlsym can return, so the call cannot come back to itself.
    if (UnloadFunction unload = unloadModules.load()) unload(all);
}

#endif
