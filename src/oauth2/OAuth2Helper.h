#pragma once

#include <QString>

// "Google" (1), "Yahoo" (2), anything else "Unknown".
QString OAuth2ProviderName(int provider);

// The configured client of provider 1 or 2; true only when both ID and secret are set. Never logged.
bool GetOAuth2ClientCredentials(int provider, QString& clientId, QString& clientSecret);
