#pragma once

#include <QList>
#include <QString>
#include <QtGlobal>
#include <functional>

// One resource of one quota root as the server reported it, in the resource's own unit: KiB for storage, a
// count for messages and mailboxes.
struct TQuotaResource {
    QString Root;
    QString Name; // upper case: STORAGE, MESSAGE, MAILBOX, ANNOTATION-STORAGE, or any other name as given
    qint64 Usage = 0;
    qint64 Limit = 0; // 0: none
    bool operator==(const TQuotaResource&) const = default;
};

// One monitored mailbox. Secrets are clear text in memory and scrambled in the accounts file.
struct TMailAccount {
    QString Host;
    qint32 Port = 993;
    QString User;
    QString Password;
    bool SSL_Required = true;
    qint32 Timeout_Seconds = 10;
    QString Webmail;
    qint64 KBUsed = 0; // the last check's storage figures (see TQuota)
    qint64 KBMax = 0;
    qint32 AuthMethod = 0;
    qint32 OAuth2Provider = 0;
    QString RefreshToken;
    // Every resource of the last check, where KBUsed and KBMax do not say all (another resource or root);
    // else empty.
    QList<TQuotaResource> QuotaResources;

    // Every string empty, every number 0, SSL off: what reading outside the list gives.
    static TMailAccount Zero();
    bool operator==(const TMailAccount&) const = default;
};

enum TAuthMethod : qint32 { amPassword = 0, amOAuth2 = 1 };
enum TOAuth2Provider : qint32 { opNone = 0, opGoogle = 1, opYahoo = 2, opMicrosoft = 3 };

struct TConfigData {
    qint32 OccupationThreshold = 80;
    qint32 RefreshInMinutes = 60;
    QString sslPath;
    bool startMinimized = false;
    bool autoStart = false;
    bool DontShowTutorial = false;
    QString PasswordViewProtectionPassword; // scrambled form, also in memory

    // The threshold in force: the settings tab reads a non-positive one as 50.
    qint32 OccupationThresholdInForce() const { return OccupationThreshold < 1 ? 50 : OccupationThreshold; }
    qint32 RefreshInMinutesInForce() const { return RefreshInMinutes < 1 ? 30 : RefreshInMinutes; }
    bool operator==(const TConfigData&) const = default;
};

// A check's result. Resources, every root's every resource in the server's order, decide the rest (set
// with SetQuotaResources): Used and Max are the storage figures in KiB (the fullest limited storage
// resource, or the first one), Percent is the headline's, the fullest limited storage or message
// resource, which is what the face, the threshold and the reports follow.
struct TQuota {
    qint64 Used = 0;
    qint64 Max = 0;
    qint32 Percent = 0;
    QList<TQuotaResource> Resources;
    qsizetype Headline = -1; // index in Resources; -1: no storage or message limit
    bool EndWithError = false;
    QString Error;
    // The server's [ALERT] and [OVERQUOTA] texts seen during the check, one a line; kept even when it failed.
    QString Alert;
};

// The ordered list of all accounts; item i is row i of the grid. Items go in and out as copies.
class TMailAccountList {
public:
    qsizetype Count() const { return m_items.size(); }
    bool IsEmpty() const { return m_items.isEmpty(); }
    TMailAccount Get(qsizetype index) const;
    void Set(qsizetype index, const TMailAccount& account);
    void Add(const TMailAccount& account) { m_items.append(account); }
    void Delete(qsizetype index);
    void Clear() { m_items.clear(); }
    void Sort(const std::function<bool(const TMailAccount&, const TMailAccount&)>& less);
    const QList<TMailAccount>& Items() const { return m_items; }

private:
    QList<TMailAccount> m_items;
};

// Owned by the GUI thread (or the CLI's main thread); workers get copies.
extern TConfigData TheSettings;
extern TMailAccountList MailAccounts;
