#pragma once

#include "DovecotServer.h"
#include "TestOAuth2Provider.h"
#include "TestPki.h"

#include <QTemporaryDir>
#include <memory>

// The test OAuth2 provider and a Dovecot that asks it about XOAUTH2 tokens (RFC 7662 introspection), with
// one roots file that trusts both.
struct OAuth2Peers {
    QTemporaryDir shared{ServerTempRoot() + "/qiv2-oauth2-XXXXXX"}; // readable by Dovecot's own users
    std::unique_ptr<TestPki> pki;
    std::unique_ptr<TestOAuth2Provider> provider;
    std::unique_ptr<DovecotServer> dovecot;
    QString error;

    bool start(const QList<DovecotUser>& users, DovecotServer::Options options = {});
    QString rootsPath() const { return shared.filePath("roots.pem"); }
    // qiv2.conf: the roots file, and a Google, a Yahoo and a Microsoft client (tenant kMicrosoftTenant) at
    // this provider whose IMAP host is 127.0.0.1.
    QString config(const QString& clientSecret) const;
    static constexpr char kMicrosoftTenant[] = "contoso.example";
};
