#include "OAuth2Peers.h"

#include <QFile>

bool OAuth2Peers::start(const QList<DovecotUser>& users, DovecotServer::Options options) {
    QFile::setPermissions(shared.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                             QFile::ReadOther | QFile::ExeOther | QFile::ReadGroup |
                                             QFile::ExeGroup);
    pki = std::make_unique<TestPki>(shared.path());
    if (!pki->generate()) {
        error = pki->errorString();
        return false;
    }
    provider = std::make_unique<TestOAuth2Provider>(pki->serverCertPath(), pki->serverKeyPath());
    if (!provider->start()) {
        error = QStringLiteral("the test OAuth2 provider did not start");
        return false;
    }

    const QString oauthConf = shared.filePath("dovecot-oauth2.conf.ext");
    QFile f(oauthConf);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    f.write(QString("introspection_mode = post\nintrospection_url = %1\ntls_ca_cert_file = %2\n"
                    "username_attribute = username\nactive_attribute = active\nactive_value = true\n")
                .arg(provider->url("/introspect"), pki->caCertPath())
                .toUtf8());
    f.close();
    QFile::setPermissions(oauthConf,
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther | QFile::ReadGroup);
    options.authMechanisms = "plain login xoauth2 oauthbearer";
    options.extraConfig +=
        "passdb {\n  driver = oauth2\n  mechanisms = xoauth2 oauthbearer\n  args = " + oauthConf + "\n}\n";
    dovecot = std::make_unique<DovecotServer>(users, options);
    if (!dovecot->start()) {
        error = dovecot->errorString();
        return false;
    }

    QFile out(rootsPath());
    if (!out.open(QIODevice::WriteOnly))
        return false;
    for (const QString& ca : {pki->caCertPath(), dovecot->caCertPath()}) {
        QFile in(ca);
        if (!in.open(QIODevice::ReadOnly))
            return false;
        out.write(in.readAll());
    }
    return true;
}

QString OAuth2Peers::config(const QString& clientSecret) const {
    QString text = "[TLS]\nExtraCAFile=" + rootsPath() + "\n[OAuth2]\n";
    for (const char* name : {"Google", "Yahoo"}) {
        const QString p = QLatin1String(name);
        text += QString("%1ClientId=client-%1\n%1ClientSecret=%2\n%1AuthorizationEndpoint=%3\n"
                        "%1TokenEndpoint=%4\n%1ImapHost=127.0.0.1\n")
                    .arg(p, clientSecret, provider->url("/authorize"), provider->url("/token"));
    }
    // Microsoft's public client, at its tenant's endpoints.
    text +=
        QString("MicrosoftClientId=client-Microsoft\nMicrosoftTenant=%1\nMicrosoftAuthorizationEndpoint=%2\n"
                "MicrosoftTokenEndpoint=%3\nMicrosoftDeviceAuthorizationEndpoint=%4\n"
                "MicrosoftImapHost=127.0.0.1\n")
            .arg(kMicrosoftTenant, provider->microsoftUrl(kMicrosoftTenant, "authorize"),
                 provider->microsoftUrl(kMicrosoftTenant, "token"),
                 provider->microsoftUrl(kMicrosoftTenant, "devicecode"));
    return text;
}
