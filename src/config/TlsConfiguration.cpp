/*
 * Sets up the client TLS settings and adds trust in the roots of the ExtraCAFile setting. Those
 * roots are read once into a cached OpenSSL store, which is read again only when the configured
 * file name changes. That store is used two ways: as Qt certificates for a configuration that
 * lists every root at once, or by verifying a chain after the handshake found errors and lifting
 * those errors on a socket. Qt certificates are turned into OpenSSL ones by sharing the backend's
 * own object when possible and by decoding DER otherwise.
 */
#include "config/TlsConfiguration.h"

#include "config/Configuration.h"
#include "log/LogHelper.h"

#include <QFile>
#include <QHostAddress>
#include <QMutex>
#include <QSslSocket>
#include <memory>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace {

struct X509Deleter {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

X509Ptr toX509(const QSslCertificate& cert) {
    // Qt's OpenSSL backend holds the certificate decoded already: decoding one costs more than a handshake.
    static const bool openssl = QSslSocket::activeBackend() == QLatin1String("openssl");
    // With the OpenSSL backend the handle is the X509 itself; taking a reference lets X509_free in
    // the deleter drop only that reference and leave Qt's copy alive.
    if (X509* x = openssl ? static_cast<X509*>(cert.handle()) : nullptr; x && X509_up_ref(x) == 1)
        return X509Ptr(x);
    // Other backends, or a failed reference count: decode the DER again. A null result gives an
    // empty pointer, which every caller checks.
    const QByteArray der = cert.toDer();
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.constData());
    return X509Ptr(d2i_X509(nullptr, &p, der.size()));
}

// The ExtraCAFile roots as OpenSSL's store: read once per configured file, and only when a chain needs them
// (one that the system's roots refused).
std::shared_ptr<X509_STORE> extraRootStore() {
    static QMutex lock;
    static bool read = false;
    static QString cachedFile;
    static std::shared_ptr<X509_STORE> cached;
    // The setting is read before the lock is taken, so a reload that points to another file makes
    // the next call read that file.
    const QString file = AppConfig()->ExtraCAFile;
    QMutexLocker guard(&lock);
    // A failed load also sets read, so a bad file is tried and logged once for each change of name
    // and not once for each handshake.
    if (!read || file != cachedFile) {
        read = true;
        cachedFile = file;
        cached.reset();
        if (!file.isEmpty()) {
            std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
            // A file that loads but holds no objects counts as a failure, so the cached store is
            // never empty.
            if (store && X509_STORE_load_file(store.get(), QFile::encodeName(file).constData()) == 1 &&
                sk_X509_OBJECT_num(X509_STORE_get0_objects(store.get())) > 0)
                cached = store;
            else
                LogMessage("TLS: no certificate could be read from ExtraCAFile " + file, TLogLevel::Warn);
            ERR_clear_error(); // nothing of this for the TLS library's next caller on this thread
        }
    }
    return cached;
}

QList<QSslCertificate> extraRoots() {
    QList<QSslCertificate> roots;
    const std::shared_ptr<X509_STORE> store = extraRootStore();
    if (!store)
        return roots;
    const STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store.get());
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        // Objects that are not certificates, such as CRLs, give a null pointer and are skipped;
        // i2d_X509 allocates the DER buffer that OPENSSL_free then releases.
        X509* x = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
        unsigned char* der = nullptr;
        const int size = x ? i2d_X509(x, &der) : -1;
        if (size > 0)
            roots << QSslCertificate(QByteArray(reinterpret_cast<const char*>(der), size), QSsl::Der);
        OPENSSL_free(der);
    }
    return roots;
}

} // namespace

QSslConfiguration TlsClientConfiguration() {
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setProtocol(QSsl::TlsV1_2);
    config.setPeerVerifyMode(QSslSocket::VerifyPeer);
    return config;
}

QSslConfiguration TlsClientConfigurationWithAllRoots() {
    QSslConfiguration config = TlsClientConfiguration();
    // The system roots are added here explicitly because setting any CA list turns off Qt's
    // on-demand lookup of them.
    config.setCaCertificates(QSslConfiguration::systemCaCertificates() + extraRoots());
    return config;
}

QString CertificateSubjectText(const QSslCertificate& certificate) {
    const X509Ptr x = toX509(certificate);
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
    if (!x || !out)
        return QString();
    // One-line form, with bytes above 127 left unescaped and strings turned into UTF-8, so a
    // non-ASCII name comes out as readable text.
    const unsigned long flags = (XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB) | ASN1_STRFLGS_UTF8_CONVERT;
    if (X509_NAME_print_ex(out.get(), X509_get_subject_name(x.get()), 0, flags) < 0)
        return QString();
    char* data = nullptr;
    // The memory BIO's data has no terminating NUL and belongs to the BIO, so it is copied with
    // its length before the BIO is freed.
    const long size = BIO_get_mem_data(out.get(), &data);
    return QString::fromUtf8(data, qsizetype(size));
}

void PrepareTls() {
    if (QSslSocket::supportsSsl())
        TlsClientConfiguration();
}

bool ChainTrustedByExtraRoots(const QList<QSslCertificate>& chain, const QString& host) {
    if (chain.isEmpty() || host.isEmpty())
        return false;
    const std::shared_ptr<X509_STORE> store = extraRootStore();
    if (!store)
        return false;
    std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> intermediates(
        sk_X509_new_null(), [](STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); });
    // Every certificate after the leaf is only an untrusted intermediate; trust can come from the
    // store's roots alone. The stack owns the references and frees them.
    for (qsizetype i = 1; i < chain.size(); ++i)
        if (X509Ptr x = toX509(chain.at(i)))
            sk_X509_push(intermediates.get(), x.release());
    const X509Ptr leaf = toX509(chain.first());
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                        X509_STORE_CTX_free);
    if (!intermediates || !leaf || !ctx ||
        X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), intermediates.get()) != 1)
        return false;

    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    const QByteArray name = host.toUtf8();
    const bool nameSet = QHostAddress().setAddress(host)
                             ? X509_VERIFY_PARAM_set1_ip_asc(param, name.constData()) == 1
                             : X509_VERIFY_PARAM_set1_host(param, name.constData(), size_t(name.size())) == 1;
    // When the name cannot be set, the answer is false and no verification runs.
    return nameSet && X509_verify_cert(ctx.get()) == 1;
}

void AcceptExtraRoots(QSslSocket* socket, const QString& host) {
    QObject::connect(
        socket, &QSslSocket::sslErrors, socket,
        [socket, host](const QList<QSslError>& errors) {
            if (ChainTrustedByExtraRoots(socket->peerCertificateChain(), host))
                socket->ignoreSslErrors(errors);
        },
        Qt::DirectConnection);
}
