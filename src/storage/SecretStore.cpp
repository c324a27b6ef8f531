#include "storage/SecretStore.h"

QString TSecretId::Key() const {
    switch (Kind) {
    case TSecretKind::Password:
        return "imap-password " + User + " on " + Host + ":" + QString::number(Port);
    case TSecretKind::RefreshToken:
        return "oauth2-refresh-token " + User + " on " + Host + ":" + QString::number(Port);
    case TSecretKind::RevealProtection:
        break;
    }
    return QStringLiteral("reveal-protection-password");
}

QString TSecretId::Label() const {
    switch (Kind) {
    case TSecretKind::Password:
        return "Qiv2: IMAP password for " + User + " on " + Host;
    case TSecretKind::RefreshToken:
        return "Qiv2: OAuth2 refresh token for " + User + " on " + Host;
    case TSecretKind::RevealProtection:
        break;
    }
    return QStringLiteral("Qiv2: password-reveal protection password");
}
