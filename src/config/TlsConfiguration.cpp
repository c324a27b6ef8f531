#include "config/TlsConfiguration.h"

#include "config/Configuration.h"
#include "log/LogHelper.h"

#include <QMutex>
#include <QSslCertificate>

namespace {

struct CachedRoots {
    QString extraFile;
    bool loaded = false;
    QList<QSslCertificate> extra;
};

// The extra roots are read once per configured file, not at every connection.
QList<QSslCertificate> extraRoots(const QString& file) {
    static QMutex lock;
    static CachedRoots cache;
    QMutexLocker guard(&lock);
    if (!cache.loaded || cache.extraFile != file) {
        cache.extraFile = file;
        cache.loaded = true;
        cache.extra = QSslCertificate::fromPath(file, QSsl::Pem, QSslCertificate::PatternSyntax::FixedString);
        if (cache.extra.isEmpty())
            LogMessage("TLS: no certificate could be read from ExtraCAFile " + file, TLogLevel::Warn);
    }
    return cache.extra;
}

} // namespace

QSslConfiguration TlsClientConfiguration() {
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setProtocol(QSsl::TlsV1_2);
    config.setPeerVerifyMode(QSslSocket::VerifyPeer);
    const QString extraFile = AppConfig()->ExtraCAFile;
    if (!extraFile.isEmpty())
        config.addCaCertificates(extraRoots(extraFile));
    return config;
}
