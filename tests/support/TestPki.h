#pragma once

#include <QSslConfiguration>
#include <QString>

// Throw-away certificates for TLS tests, made with the openssl command line:
//  - a trusted test CA,
//  - a certificate for localhost / 127.0.0.1 (and 127.0.0.2 to .7, further hosts for benchmarks) signed by
//  it,
//  - a certificate signed by it for a different host name only (host name mismatch), and the same name
//    expired,
//  - a second CA nobody trusts, with its own localhost certificate (unknown issuer).
// Keys are EC prime256v1, which keeps generation well under a second.
class TestPki {
public:
    // Files go into folder, which must exist.
    explicit TestPki(const QString& folder) : m_folder(folder) {}

    // Creates every file; on failure returns false and errorString() tells which openssl step broke.
    bool generate();
    QString errorString() const { return m_error; }

    QString folder() const { return m_folder; }
    QString caCertPath() const { return path("ca.crt"); }
    QString caKeyPath() const { return path("ca.key"); }
    QString serverCertPath() const { return path("server.crt"); }
    QString serverKeyPath() const { return path("server.key"); }
    QString wrongNameCertPath() const { return path("wrong-name.crt"); }
    QString wrongNameKeyPath() const { return path("wrong-name.key"); }
    QString expiredWrongNameCertPath() const { return path("expired-wrong-name.crt"); }
    QString expiredWrongNameKeyPath() const { return path("expired-wrong-name.key"); }
    QString untrustedCaCertPath() const { return path("untrusted-ca.crt"); }
    QString untrustedServerCertPath() const { return path("untrusted-server.crt"); }
    QString untrustedServerKeyPath() const { return path("untrusted-server.key"); }

    // The default client configuration with the test CA added to the trusted ones.
    QSslConfiguration clientConfiguration() const;

    // Host name matched by the wrong-name certificate.
    static QString wrongHostName() { return QStringLiteral("wrong.example"); }

private:
    QString path(const char* name) const { return m_folder + '/' + QLatin1String(name); }
    bool openssl(const QStringList& args);
    bool makeCa(const QString& name, const QString& subject);
    bool makeServer(const QString& name, const QString& ca, const QString& subjectAltName, int serial,
                    int days = 3650);

    QString m_folder;
    QString m_error;
};
