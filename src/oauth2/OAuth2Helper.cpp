#include "oauth2/OAuth2Helper.h"

#include "config/Configuration.h"
#include "model/MailAccountClass.h"

QString OAuth2ProviderName(int provider) {
    switch (provider) {
    case opGoogle:
        return QStringLiteral("Google");
    case opYahoo:
        return QStringLiteral("Yahoo");
    default:
        return QStringLiteral("Unknown");
    }
}

bool GetOAuth2ClientCredentials(int provider, QString& clientId, QString& clientSecret) {
    clientId.clear();
    clientSecret.clear();
    if (provider != opGoogle && provider != opYahoo)
        return false;
    const auto config = AppConfig();
    const TOAuth2ProviderConfig& p = provider == opGoogle ? config->Google : config->Yahoo;
    clientId = p.ClientId;
    clientSecret = p.ClientSecret;
    return !clientId.isEmpty() && !clientSecret.isEmpty();
}
