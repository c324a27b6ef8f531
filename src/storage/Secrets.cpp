#include "storage/Secrets.h"

#include "config/Configuration.h"
#include "log/LogHelper.h"
#include "log/Qiv2Error.h"
#include "storage/SafeFileWrite.h"
#include "storage/Scrambler.h"

#include <QFile>
#include <QHash>
#include <QMutex>
#include <QRegularExpression>
#include <QSet>
#include <optional>

namespace {

struct TKnownItem {
    TSecretId Id;
    QString Value;
};

struct TProblem {
    TSecretReadResult Result;
    QString Text;
};

std::shared_ptr<ISecretStore> gStore;
// What the keyring holds as far as this run knows (read or written by it), by item key. GUI thread only.
QHash<QString, TKnownItem> gKnown;
// Secrets that could not be read, by item key; read by the check's threads.
QMutex gProblemsLock;
QHash<QString, TProblem> gProblems;

TSecretId accountId(const TMailAccount& a, TSecretKind kind) {
    return {kind, a.Host, a.Port, a.User};
}

const TSecretId kProtectionId{TSecretKind::RevealProtection, {}, 0, {}};

QString what(TSecretKind kind) {
    switch (kind) {
    case TSecretKind::Password:
        return QStringLiteral("password");
    case TSecretKind::RefreshToken:
        return QStringLiteral("OAuth2 refresh token");
    case TSecretKind::RevealProtection:
        break;
    }
    return QStringLiteral("reveal-protection password");
}

// Every secret in memory, as the keyring should hold it.
QList<TKnownItem> wantedItems() {
    QList<TKnownItem> items;
    for (const TMailAccount& a : MailAccounts.Items()) {
        if (!a.Password.isEmpty())
            items.append({accountId(a, TSecretKind::Password), a.Password});
        if (!a.RefreshToken.isEmpty())
            items.append({accountId(a, TSecretKind::RefreshToken), a.RefreshToken});
    }
    if (IsProtectionPasswordSet()) {
        const QString protection = DecryptPwd(TheSettings.PasswordViewProtectionPassword);
        if (!protection.isEmpty())
            items.append({kProtectionId, protection});
    }
    return items;
}

void setProblem(const TSecretId& id, std::optional<TProblem> problem) {
    QMutexLocker lock(&gProblemsLock);
    if (problem)
        gProblems.insert(id.Key(), *problem);
    else
        gProblems.remove(id.Key());
}

std::optional<TProblem> problemOf(const TSecretId& id) {
    QMutexLocker lock(&gProblemsLock);
    const auto it = gProblems.constFind(id.Key());
    return it == gProblems.cend() ? std::nullopt : std::optional<TProblem>(*it);
}

// Takes one answer of the keyring into field; a secret the account needs and cannot have is logged and noted.
void takeItem(const TSecretId& id, const TSecretRead& r, bool needed, QString& field) {
    const QString item = "\"" + id.Label() + "\"";
    if (r.Result == TSecretReadResult::Found) {
        field = r.Value;
        gKnown.insert(id.Key(), {id, r.Value});
        setProblem(id, std::nullopt);
        return;
    }
    // Not there, or unknown now: no save may remove an item whose secret this run has not seen.
    gKnown.remove(id.Key());
    switch (r.Result) {
    case TSecretReadResult::Found:
        break;
    case TSecretReadResult::Missing:
        if (!needed) {
            setProblem(id, std::nullopt);
            break;
        }
        LogMessage("Keyring: no item " + item + "; the account needs its " + what(id.Kind) + " again",
                   TLogLevel::Warn);
        setProblem(id, TProblem{r.Result, "No " + what(id.Kind) +
                                              " in the desktop keyring for this account: enter it again "
                                              "in the account editor"});
        break;
    case TSecretReadResult::Locked:
        LogMessage("Keyring: cannot read " + item + ": the desktop keyring is locked", TLogLevel::Warn);
        setProblem(id, TProblem{r.Result, QStringLiteral("the desktop keyring is locked")});
        break;
    case TSecretReadResult::Unavailable:
        if (needed)
            setProblem(id,
                       TProblem{r.Result, "The " + what(id.Kind) +
                                              " of this account is kept in the desktop keyring "
                                              "([Secrets] Store=keyring), which cannot be reached here: " +
                                              r.Error});
        break;
    case TSecretReadResult::Failed:
        LogMessage("Keyring: cannot read " + item + ": " + r.Error, TLogLevel::Warn);
        setProblem(id, TProblem{r.Result, "The desktop keyring could not be read: " + r.Error});
        break;
    }
}

enum class TReadScope { EmptyFields, LockedOnly };

void readSecrets(TReadScope scope) {
    const QString unavailable = KeyringUnavailableReason();
    if (!unavailable.isEmpty() && scope == TReadScope::EmptyFields)
        LogMessage("Keyring: cannot be reached: " + unavailable +
                       "; accounts whose secrets are kept there cannot be checked",
                   TLogLevel::Warn);
    // One dismissed unlock prompt answers for the whole pass: the user is not asked once per item.
    bool locked = false;
    auto read = [&](const TSecretId& id, bool needed, QString& field) {
        TSecretRead r{TSecretReadResult::Unavailable, QString(), unavailable};
        if (locked)
            r = {TSecretReadResult::Locked, QString(), QString()};
        else if (unavailable.isEmpty())
            r = gStore->Read(id);
        locked = r.Result == TSecretReadResult::Locked;
        takeItem(id, r, needed, field);
    };
    auto wanted = [scope](const TSecretId& id, const QString& field) {
        if (!field.isEmpty())
            return false;
        if (scope == TReadScope::EmptyFields)
            return true;
        const auto problem = problemOf(id);
        return problem && problem->Result == TSecretReadResult::Locked;
    };
    for (qsizetype i = 0; i < MailAccounts.Count(); ++i) {
        TMailAccount a = MailAccounts.Get(i);
        const bool oauth = a.AuthMethod == amOAuth2;
        bool changed = false;
        for (const auto kind : {TSecretKind::Password, TSecretKind::RefreshToken}) {
            QString& field = kind == TSecretKind::Password ? a.Password : a.RefreshToken;
            const TSecretId id = accountId(a, kind);
            if (!wanted(id, field))
                continue;
            read(id, oauth == (kind == TSecretKind::RefreshToken), field);
            changed = changed || !field.isEmpty();
        }
        if (changed)
            MailAccounts.Set(i, a);
    }
    if (!wanted(kProtectionId, TheSettings.PasswordViewProtectionPassword))
        return;
    QString protection;
    read(kProtectionId, false, protection);
    if (!protection.isEmpty())
        TheSettings.PasswordViewProtectionPassword = EncryptPwd(protection);
}

ISecretStore& reachableStore() {
    if (const QString reason = KeyringUnavailableReason(); !reason.isEmpty())
        throw TQiv2Error("The desktop keyring cannot be reached: " + reason);
    return *gStore;
}

void writeItem(ISecretStore& store, const TKnownItem& item) {
    try {
        store.Write(item.Id, item.Value);
    } catch (const std::exception& e) {
        throw TQiv2Error("Could not store \"" + item.Id.Label() +
                         "\" in the desktop keyring: " + ExceptionMessage(e));
    }
    gKnown.insert(item.Id.Key(), item);
    setProblem(item.Id, std::nullopt);
}

void removeItem(const TSecretId& id) {
    try {
        gStore->Remove(id);
        gKnown.remove(id.Key());
        LogMessage("Keyring: removed \"" + id.Label() + "\"");
    } catch (const std::exception& e) {
        LogMessage("Keyring: could not remove \"" + id.Label() + "\": " + ExceptionMessage(e),
                   TLogLevel::Warn);
    }
}

} // namespace

void WriteSecretsStoreSetting(bool keyring) {
    const QString path = GetConfigFilePath();
    if (path.isEmpty())
        throw TQiv2Error(DataFolderProblem());
    QString text;
    if (QFile file(path); file.exists()) {
        if (!file.open(QIODevice::ReadOnly))
            throw TQiv2Error("Cannot open file \"" + path + "\": " + file.errorString());
        text = QString::fromUtf8(file.readAll());
    }
    QStringList lines = text.split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    const QString setting = keyring ? QStringLiteral("Store=keyring") : QStringLiteral("Store=file");
    static const QRegularExpression section(QStringLiteral("^\\s*\\[(.*)\\]\\s*$"));
    static const QRegularExpression storeKey(QStringLiteral("^\\s*Store\\s*="));
    qsizetype header = -1;
    qsizetype insertAt = lines.size();
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const auto m = section.match(lines.at(i));
        if (m.hasMatch()) {
            if (header >= 0) {
                insertAt = i;
                break;
            }
            if (m.captured(1).trimmed() == QLatin1String("Secrets"))
                header = i;
        } else if (header >= 0 && storeKey.match(lines.at(i)).hasMatch()) {
            lines[i] = setting;
            header = -2;
            break;
        }
    }
    if (header == -1) {
        if (!lines.isEmpty())
            lines << QString();
        lines << QStringLiteral("[Secrets]") << setting;
    } else if (header >= 0)
        lines.insert(insertAt, setting);
    WriteFileOwnerOnly(path, (lines.join('\n') + '\n').toUtf8());
    ReloadAppConfig();
}

bool SecretsInKeyring() {
    return AppConfig()->SecretsStore == TSecretsStore::Keyring;
}

void SetKeyringStore(std::shared_ptr<ISecretStore> store) {
    gStore = std::move(store);
    gKnown.clear();
    QMutexLocker lock(&gProblemsLock);
    gProblems.clear();
}

QString KeyringUnavailableReason() {
    if (!gStore)
        return QStringLiteral("this program has no access to a desktop keyring");
    return gStore->Unavailable();
}

void ReadSecretsFromKeyring() {
    if (SecretsInKeyring())
        readSecrets(TReadScope::EmptyFields);
}

void RetryLockedSecrets() {
    if (SecretsInKeyring())
        readSecrets(TReadScope::LockedOnly);
}

void StoreSecretsInKeyring() {
    if (!SecretsInKeyring())
        return;
    ISecretStore* store = nullptr; // asked for only when something changed: most saves change no secret
    for (const TKnownItem& item : wantedItems()) {
        const auto known = gKnown.constFind(item.Id.Key());
        if (known != gKnown.cend() && known->Value == item.Value)
            continue;
        if (!store)
            store = &reachableStore();
        writeItem(*store, item);
    }
}

void RemoveUnusedKeyringItems() {
    if (!SecretsInKeyring())
        return;
    QSet<QString> used;
    for (const TKnownItem& item : wantedItems())
        used.insert(item.Id.Key());
    const QList<TKnownItem> known = gKnown.values();
    for (const TKnownItem& item : known)
        if (!used.contains(item.Id.Key()))
            removeItem(item.Id);
}

QString SecretProblem(const TMailAccount& account, bool oauth) {
    if (!SecretsInKeyring() || !(oauth ? account.RefreshToken : account.Password).isEmpty())
        return QString();
    const auto problem =
        problemOf(accountId(account, oauth ? TSecretKind::RefreshToken : TSecretKind::Password));
    return problem ? problem->Text : QString();
}

void RequireReadableSecrets() {
    if (!SecretsInKeyring())
        return;
    int unreadable = 0;
    QString reason;
    auto check = [&](const TSecretId& id, const QString& field) {
        const auto problem = field.isEmpty() ? problemOf(id) : std::nullopt;
        if (!problem || problem->Result == TSecretReadResult::Missing)
            return;
        ++unreadable;
        reason = problem->Text;
    };
    for (const TMailAccount& a : MailAccounts.Items()) {
        check(accountId(a, TSecretKind::Password), a.Password);
        check(accountId(a, TSecretKind::RefreshToken), a.RefreshToken);
    }
    check(kProtectionId, TheSettings.PasswordViewProtectionPassword);
    if (unreadable > 0)
        throw TQiv2Error(QString::number(unreadable) +
                         " secret(s) in the desktop keyring could not be read: " + reason);
}

QList<TSecretId> CopySecretsIntoKeyring() {
    QList<TSecretId> written;
    try {
        ISecretStore& store = reachableStore();
        for (const TKnownItem& item : wantedItems()) {
            writeItem(store, item);
            written.append(item.Id);
        }
    } catch (const std::exception&) {
        RemoveKeyringItems(written);
        throw;
    }
    return written;
}

void RemoveKeyringItems(const QList<TSecretId>& ids) {
    for (const TSecretId& id : ids)
        removeItem(id);
}

int EmptyKeyring() {
    const QList<TKnownItem> known = gKnown.values();
    for (const TKnownItem& item : known)
        removeItem(item.Id);
    {
        QMutexLocker lock(&gProblemsLock);
        gProblems.clear();
    }
    return int(known.size());
}
