#pragma once

#include "model/MailAccountClass.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>

// The accounts file as the program writes it, read straight from its bytes: an object of a "Settings"
// object and an "Accounts" array of account objects, each member once, of the type the program writes (text,
// whole number, true or false). QJsonDocument builds a tree of every value first, which costs four times as
// much for a file of many accounts. Anything else (an older layout, a value of another type, null, a key
// twice, a number with a fraction, an unknown member, anything that is not plain JSON) is not read here:
// Read() returns false, and the general reader gives the file its meaning and each fault its message.
class TPlainAccountsReader {
public:
    struct TSettingsRead {
        std::optional<qint32> OccupationThreshold, RefreshMinutes;
        std::optional<bool> StartMinimized, AutoStart, DontShowTutorial;
        std::optional<QString> PasswordViewProtectionPassword;
    };
    // The members as written: texts untrimmed, secrets still scrambled.
    struct TAccountRead {
        std::optional<QString> Host, ImapHost, User, Password, Webmail, RefreshToken;
        std::optional<qint32> Port, TimeoutSeconds, AuthMethod, OAuth2Provider;
        std::optional<qint64> KBUsed, KBMax;
        std::optional<bool> SslRequired;
        std::optional<QList<TQuotaResource>> QuotaResources;
    };

    // Valid UTF-8 without a byte-order mark.
    explicit TPlainAccountsReader(const QByteArray& bytes)
        : FPos(bytes.constData()), FEnd(bytes.constData() + bytes.size()) {}
    bool Read();

    std::optional<TSettingsRead> Settings;
    QList<TAccountRead> Accounts;

private:
    void SkipSpace();
    bool Take(char c);
    bool Key(QByteArray* key);
    bool Text(QString* text);
    template <typename T> bool Whole(T* value);
    bool Boolean(bool* value);
    template <typename Member> bool Object(Member member);
    bool SettingsObject();
    bool AccountObject(TAccountRead* account);
    bool QuotaResources(QList<TQuotaResource>* resources);

    const char* FPos;
    const char* FEnd;
};
