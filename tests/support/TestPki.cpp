#include "TestPki.h"

#include <QFile>
#include <QProcess>
#include <QSslCertificate>

bool TestPki::openssl(const QStringList& args) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(QStringLiteral("openssl"), args);
    if (!process.waitForStarted(30000)) {
        m_error = QStringLiteral("openssl could not be started: %1").arg(process.errorString());
        return false;
    }
    process.waitForFinished(60000);
    const QByteArray output = process.readAll();
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished();
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        m_error =
            QStringLiteral("openssl %1 failed:\n%2").arg(args.join(' '), QString::fromLocal8Bit(output));
        return false;
    }
    return true;
}

bool TestPki::makeCa(const QString& name, const QString& subject) {
    return openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", m_folder + '/' + name + ".key", "-out", m_folder + '/' + name + ".crt",
                    "-days", "3650", "-subj", subject, "-addext", "basicConstraints=critical,CA:TRUE",
                    "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
}

bool TestPki::makeServer(const QString& name, const QString& ca, const QString& subjectAltName, int serial,
                         int days) {
    const QString base = m_folder + '/' + name;
    QFile ext(base + ".ext");
    if (!ext.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        m_error = QStringLiteral("cannot write %1: %2").arg(ext.fileName(), ext.errorString());
        return false;
    }
    ext.write("basicConstraints=CA:FALSE\n"
              "keyUsage=critical,digitalSignature\n"
              "extendedKeyUsage=serverAuth\n"
              "subjectKeyIdentifier=hash\n"
              "authorityKeyIdentifier=keyid,issuer\n"
              "subjectAltName=" +
              subjectAltName.toUtf8() + '\n');
    ext.close();

    // The CN is not what clients check (the SAN is), but keep it consistent for readable errors.
    const QString cn = subjectAltName.section(',', 0, 0).section(':', 1);
    return openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", base + ".key", "-out", base + ".csr", "-subj", "/CN=" + cn}) &&
           openssl({"x509", "-req", "-in", base + ".csr", "-CA", m_folder + '/' + ca + ".crt", "-CAkey",
                    m_folder + '/' + ca + ".key", "-set_serial", QString::number(serial), "-days",
                    QString::number(days), "-extfile", base + ".ext", "-out", base + ".crt"});
}

bool TestPki::generate() {
    m_error.clear();
    return makeCa("ca", "/CN=Qiv2 Test CA") &&
           // 127.0.0.2 to .7 stand for further hosts in the benchmarks.
           makeServer("server", "ca",
                      "DNS:localhost,IP:127.0.0.1,IP:127.0.0.2,IP:127.0.0.3,IP:127.0.0.4,IP:127.0.0.5,"
                      "IP:127.0.0.6,IP:127.0.0.7",
                      1001) &&
           makeServer("wrong-name", "ca", "DNS:" + wrongHostName(), 1002) &&
           // Valid until a day before it was made.
           makeServer("expired-wrong-name", "ca", "DNS:" + wrongHostName(), 1003, -1) &&
           makeCa("untrusted-ca", "/CN=Qiv2 Untrusted Test CA") &&
           makeServer("untrusted-server", "untrusted-ca", "DNS:localhost,IP:127.0.0.1", 2001);
}

QSslConfiguration TestPki::clientConfiguration() const {
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.addCaCertificates(QSslCertificate::fromPath(caCertPath()));
    return config;
}
