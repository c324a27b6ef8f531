#include "config/TlsConfiguration.h"

#include "config/Configuration.h"
#include "log/LogHelper.h"

#include <QHostAddress>
#include <QMutex>
#include <QSslSocket>
#include <memory>
#include <openssl/bio.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace {

// The extra roots are read once per configured file, not at every connection.
QList<QSslCertificate> extraRoots() {
    static QMutex lock;
    static QString cachedFile;
    static QList<QSslCertificate> cached;
    const QString file = AppConfig()->ExtraCAFile;
    QMutexLocker guard(&lock);
    if (file != cachedFile) {
        cachedFile = file;
        cached.clear();
        if (!file.isEmpty()) {
            cached = QSslCertificate::fromPath(file, QSsl::Pem, QSslCertificate::PatternSyntax::FixedString);
            if (cached.isEmpty())
                LogMessage("TLS: no certificate could be read from ExtraCAFile " + file, TLogLevel::Warn);
        }
    }
    return cached;
}

struct X509Deleter {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

X509Ptr toX509(const QSslCertificate& cert) {
    const QByteArray der = cert.toDer();
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.constData());
    return X509Ptr(d2i_X509(nullptr, &p, der.size()));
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
    config.setCaCertificates(QSslConfiguration::systemCaCertificates() + extraRoots());
    return config;
}

QString CertificateSubjectText(const QSslCertificate& certificate) {
    const X509Ptr x = toX509(certificate);
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
    if (!x || !out)
        return QString();
    const unsigned long flags = (XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB) | ASN1_STRFLGS_UTF8_CONVERT;
    if (X509_NAME_print_ex(out.get(), X509_get_subject_name(x.get()), 0, flags) < 0)
        return QString();
    char* data = nullptr;
    const long size = BIO_get_mem_data(out.get(), &data);
    return QString::fromUtf8(data, qsizetype(size));
}

void PrepareTls() {
    if (QSslSocket::supportsSsl())
        TlsClientConfiguration();
    extraRoots();
}

bool ChainTrustedByExtraRoots(const QList<QSslCertificate>& chain, const QString& host) {
    const QList<QSslCertificate> roots = extraRoots();
    if (roots.isEmpty() || chain.isEmpty() || host.isEmpty())
        return false;

    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
    for (const QSslCertificate& root : roots)
        if (X509Ptr x = toX509(root))
            X509_STORE_add_cert(store.get(), x.get());
    std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> intermediates(
        sk_X509_new_null(), [](STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); });
    for (qsizetype i = 1; i < chain.size(); ++i)
        if (X509Ptr x = toX509(chain.at(i)))
            sk_X509_push(intermediates.get(), x.release());
    const X509Ptr leaf = toX509(chain.first());
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                        X509_STORE_CTX_free);
    if (!store || !intermediates || !leaf || !ctx ||
        X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), intermediates.get()) != 1)
        return false;

    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    const QByteArray name = host.toUtf8();
    const bool nameSet = QHostAddress().setAddress(host)
                             ? X509_VERIFY_PARAM_set1_ip_asc(param, name.constData()) == 1
                             : X509_VERIFY_PARAM_set1_host(param, name.constData(), size_t(name.size())) == 1;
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
