#pragma once

#include <QByteArray>
#include <QString>

// out[i] = d[i] ^ key[i mod m] ^ ((i * M + A) mod 256); its own inverse. M and A come from the configuration.
QByteArray ScrambleBytes(const QByteArray& data, const QByteArray& key);

// "xor1:" + base64 of the scrambled UTF-8 bytes, wrapped at 76 characters with CR LF.
QString EncryptPwd(const QString& text);
QString DecryptPwd(const QString& value);

// The reveal-protection password, kept scrambled in TheSettings.
bool IsProtectionPasswordSet();
bool VerifyProtectionPassword(const QString& entered);
void SetProtectionPassword(const QString& text);

inline constexpr char kScrambledPrefix[] = "xor1:";
