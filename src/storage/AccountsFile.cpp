#include "storage/AccountsFile.h"

#include "log/LogHelper.h"
#include "log/Qiv2Error.h"
#include "storage/JsonCodec.h"
#include "storage/PlainAccountsReader.h"
#include "storage/SafeFileWrite.h"
#include "storage/Scrambler.h"
#include "storage/Secrets.h"
#include "storage/TextUtil.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <sys/stat.h>

using namespace Qt::Literals::StringLiterals;

namespace {

TLoadReport lastReport;

// The account's password and refresh token from their scrambled forms; one that cannot be unscrambled is
// reported.
void setSecrets(TMailAccount& a, const QString& pwd, const QString& token) {
    a.Password = pwd.isEmpty() ? QString() : DecryptPwd(pwd);
    a.RefreshToken = token.isEmpty() ? QString() : DecryptPwd(token);
    if ((!pwd.isEmpty() && a.Password.isEmpty()) || (!token.isEmpty() && a.RefreshToken.isEmpty()))
        lastReport.UnreadableSecrets << a.Host + " (" + a.User + ")";
}

// Adds the accounts read from the items, with a line each in the log.
template <typename Items, typename Read> void addAccounts(const Items& items, Read read) {
    TLogBatch loaded;
    for (const auto& item : items) {
        const TMailAccount a = read(item);
        loaded.Add("  Loaded account: " + a.Host + " (" + a.User + ")");
        MailAccounts.Add(a);
    }
}

TMailAccount readAccount(const QJsonValue& element) {
    if (!element.isObject())
        throw TQiv2Error("Account element is " + JsonTypeName(element) + ", not an object");
    const QJsonObject o = element.toObject();
    TMailAccount a;
    // "IMAP_Host" is an older name, used only when "Host" is absent.
    a.Host = TrimControl(ReadJsonString(o, "Host"_L1, ReadJsonString(o, "IMAP_Host"_L1, QString())));
    a.User = TrimControl(ReadJsonString(o, "User"_L1, QString()));
    const QString pwd = ReadJsonString(o, "Password"_L1, QString());
    a.Port = ReadJsonInteger(o, "Port"_L1, 993);
    a.SSL_Required = ReadJsonBoolean(o, "SSL_Required"_L1, true);
    a.Timeout_Seconds = ReadJsonInteger(o, "Timeout_Seconds"_L1, 5);
    a.Webmail = TrimControl(ReadJsonString(o, "Webmail"_L1, QString()));
    a.KBUsed = ReadJsonInteger64(o, "KBUsed"_L1, 0);
    a.KBMax = ReadJsonInteger64(o, "KBMax"_L1, 0);
    if (const std::optional<QJsonArray> resources = ReadJsonArray(o, "QuotaResources"_L1)) {
        for (const QJsonValue& element : *resources) {
            if (!element.isObject())
                throw TQiv2Error("Quota resource is " + JsonTypeName(element) + ", not an object");
            const QJsonObject r = element.toObject();
            a.QuotaResources.append(
                {ReadJsonString(r, "Root"_L1, QString()), ReadJsonString(r, "Name"_L1, QString()),
                 ReadJsonInteger64(r, "Usage"_L1, 0), ReadJsonInteger64(r, "Limit"_L1, 0)});
        }
    }
    a.AuthMethod = ReadJsonInteger(o, "AuthMethod"_L1, 0);
    a.OAuth2Provider = ReadJsonInteger(o, "OAuth2Provider"_L1, 0);
    setSecrets(a, pwd, ReadJsonString(o, "RefreshToken"_L1, QString()));
    return a;
}

// The same as readAccount, from what the plain reader read.
TMailAccount accountFrom(const TPlainAccountsReader::TAccountRead& r) {
    TMailAccount a;
    a.Host = TrimControl(r.Host ? *r.Host : r.ImapHost.value_or(QString()));
    a.User = TrimControl(r.User.value_or(QString()));
    a.Port = r.Port.value_or(993);
    a.SSL_Required = r.SslRequired.value_or(true);
    a.Timeout_Seconds = r.TimeoutSeconds.value_or(5);
    a.Webmail = TrimControl(r.Webmail.value_or(QString()));
    a.KBUsed = r.KBUsed.value_or(0);
    a.KBMax = r.KBMax.value_or(0);
    a.QuotaResources = r.QuotaResources.value_or(QList<TQuotaResource>());
    a.AuthMethod = r.AuthMethod.value_or(0);
    a.OAuth2Provider = r.OAuth2Provider.value_or(0);
    setSecrets(a, r.Password.value_or(QString()), r.RefreshToken.value_or(QString()));
    return a;
}

// What the general reader does for a file of the new format, from what the plain reader read.
void loadPlain(const TPlainAccountsReader& plain) {
    MailAccounts.Clear();
    LogMessage(QStringLiteral("LoadAccountsFromFile: Loading new format (object)"));
    if (const auto& s = plain.Settings) {
        TheSettings.OccupationThreshold = s->OccupationThreshold.value_or(TheSettings.OccupationThreshold);
        TheSettings.RefreshInMinutes = s->RefreshMinutes.value_or(TheSettings.RefreshInMinutes);
        TheSettings.startMinimized = s->StartMinimized.value_or(TheSettings.startMinimized);
        TheSettings.autoStart = s->AutoStart.value_or(TheSettings.autoStart);
        TheSettings.DontShowTutorial = s->DontShowTutorial.value_or(TheSettings.DontShowTutorial);
        TheSettings.PasswordViewProtectionPassword =
            s->PasswordViewProtectionPassword.value_or(TheSettings.PasswordViewProtectionPassword);
        LogMessage(QStringLiteral("  Loaded settings"));
    }
    addAccounts(plain.Accounts, accountFrom);
    LogMessage("LoadAccountsFromFile: Loaded " + QString::number(MailAccounts.Count()) +
               " accounts (new format)");
}

void readSettings(const QJsonObject& s) {
    TheSettings.OccupationThreshold =
        ReadJsonInteger(s, "OccupationThreshold"_L1, TheSettings.OccupationThreshold);
    TheSettings.RefreshInMinutes = ReadJsonInteger(s, "RefreshMinutes"_L1, TheSettings.RefreshInMinutes);
    TheSettings.startMinimized = ReadJsonBoolean(s, "startMinimized"_L1, TheSettings.startMinimized);
    TheSettings.autoStart = ReadJsonBoolean(s, "autoStart"_L1, TheSettings.autoStart);
    TheSettings.DontShowTutorial = ReadJsonBoolean(s, "DontShowTutorial"_L1, TheSettings.DontShowTutorial);
    TheSettings.PasswordViewProtectionPassword =
        ReadJsonString(s, "PasswordViewProtectionPassword"_L1, TheSettings.PasswordViewProtectionPassword);
}

// Logs a load that could not use the file; the same text, without the routine's name, is the report's.
TLoadResult failed(TLoadResult result, const QString& problem, TLogLevel level = TLogLevel::Error) {
    LogMessage("LoadAccountsFromFile: " + problem, level);
    lastReport.Problem = problem;
    return result;
}

TLoadResult readError(const QString& message) {
    return failed(TLoadResult::ReadError, "Error reading file: " + message);
}

// The absolute path with every symbolic link on the way resolved, also when the file itself does not exist
// (yet), or is a link to a file that does not.
QString resolvedPath(const QString& path) {
    QFileInfo info(QFileInfo(path).absoluteFilePath());
    for (int hops = 0; hops < 40 && info.isSymLink(); ++hops)
        info = QFileInfo(info.symLinkTarget());
    if (const QString canonical = info.canonicalFilePath(); !canonical.isEmpty())
        return canonical;
    const QString folder = QFileInfo(info.absolutePath()).canonicalFilePath();
    return (folder.isEmpty() ? info.absolutePath() : folder) + '/' + info.fileName();
}

} // namespace

const TLoadReport& LastLoadReport() {
    return lastReport;
}

bool IsUnusable(TLoadResult result) {
    switch (result) {
    case TLoadResult::ReadError:
    case TLoadResult::NotJson:
    case TLoadResult::UnknownFormat:
    case TLoadResult::ConversionError:
        return true;
    default:
        return false;
    }
}

QByteArray SerializeAccounts(const TConfigData& settings, const QList<TMailAccount>& accounts,
                             bool withSecrets) {
    auto secret = [withSecrets](const QString& value) { return withSecrets ? value : QString(); };
    JsonWriter json(200 + accounts.size() * 360);
    json.BeginObject();
    json.BeginObject("Settings");
    json.AddNumber("OccupationThreshold", settings.OccupationThreshold);
    json.AddNumber("RefreshMinutes", settings.RefreshInMinutes);
    json.AddBool("startMinimized", settings.startMinimized);
    json.AddBool("autoStart", settings.autoStart);
    json.AddBool("DontShowTutorial", settings.DontShowTutorial);
    json.AddString("PasswordViewProtectionPassword", secret(settings.PasswordViewProtectionPassword));
    json.EndObject();
    json.BeginArray("Accounts");
    for (const TMailAccount& a : accounts) {
        json.BeginObject();
        json.AddString("Host", a.Host);
        json.AddString("User", a.User);
        json.AddString("Password", secret(EncryptPwd(a.Password)));
        json.AddNumber("Port", a.Port);
        json.AddBool("SSL_Required", a.SSL_Required);
        json.AddNumber("Timeout_Seconds", a.Timeout_Seconds);
        json.AddString("Webmail", a.Webmail);
        json.AddNumber("KBUsed", a.KBUsed);
        json.AddNumber("KBMax", a.KBMax);
        if (!a.QuotaResources.isEmpty()) {
            json.BeginArray("QuotaResources");
            for (const TQuotaResource& r : a.QuotaResources) {
                json.BeginObject();
                json.AddString("Root", r.Root);
                json.AddString("Name", r.Name);
                json.AddNumber("Usage", r.Usage);
                json.AddNumber("Limit", r.Limit);
                json.EndObject();
            }
            json.EndArray();
        }
        json.AddNumber("AuthMethod", a.AuthMethod);
        json.AddNumber("OAuth2Provider", a.OAuth2Provider);
        json.AddString("RefreshToken", secret(EncryptPwd(a.RefreshToken)));
        json.EndObject();
    }
    json.EndArray();
    json.EndObject();
    return json.TakeText();
}

bool IsProgramAccountsFile(const QString& path) {
    const QString own = GetAccountsFilePath();
    if (path.isEmpty() || own.isEmpty())
        return false;
    struct stat a;
    struct stat b;
    if (::stat(QFile::encodeName(path).constData(), &a) == 0 &&
        ::stat(QFile::encodeName(own).constData(), &b) == 0)
        return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    return resolvedPath(path) == resolvedPath(own);
}

void SaveAccountsToFile(const QString& path) {
    // The keyring's items are the program's own accounts file's: the clean-up after a save of any other file
    // (a copy named on the command line) would remove items the own file still uses.
    const bool keyring = SecretsInKeyring() && IsProgramAccountsFile(path);
    // With the keyring store the secrets go there first: a keyring that refuses one leaves the file as it
    // was.
    if (keyring)
        StoreSecretsInKeyring();
    WriteFileOwnerOnly(path, SerializeAccounts(TheSettings, MailAccounts.Items(), !keyring));
    if (keyring)
        RemoveUnusedKeyringItems();
}

void WriteAccountsWithSecrets(const QString& path) {
    RequireReadableSecrets();
    WriteFileOwnerOnly(path, SerializeAccounts(TheSettings, MailAccounts.Items(), true));
}

TLoadResult LoadAccountsFromFile(const QString& path) {
    TheSettings = TConfigData();
    lastReport = {};

    if (!QFileInfo::exists(path))
        return failed(TLoadResult::Missing, "File does not exist: " + path, TLogLevel::Warn);

    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return readError("Cannot open file \"" + path + "\": " + file.errorString());
    QByteArray bytes;
    try {
        bytes = file.readAll();
    } catch (const std::exception& e) { // a file too large for the memory
        return readError(ExceptionMessage(e));
    }
    if (file.error() != QFileDevice::NoError)
        return readError("Cannot read file \"" + path + "\": " + file.errorString());
    return LoadAccountsFromBytes(bytes);
}

TLoadResult LoadAccountsFromBytes(QByteArray bytes) {
    lastReport = {};
    QString text;
    try {
        if (bytes.startsWith("\xEF\xBB\xBF"))
            bytes.remove(0, 3);
        text = DecodeUtf8Strict(bytes);
    } catch (const std::exception& e) {
        return readError(ExceptionMessage(e));
    }

    if (TrimControl(text).isEmpty())
        return failed(TLoadResult::Empty, QStringLiteral("File is empty"), TLogLevel::Warn);
    LogMessage("LoadAccountsFromFile: JSON content length: " + QString::number(text.size()));
    if (TPlainAccountsReader plain(bytes); plain.Read()) {
        loadPlain(plain);
        ReadSecretsFromKeyring();
        return TLoadResult::Loaded;
    }

    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &parseError);
    const bool scalar = doc.isNull() && IsTopLevelJsonScalar(bytes);
    if (doc.isNull() && !scalar)
        return failed(TLoadResult::NotJson, QStringLiteral("Failed to parse JSON"));

    MailAccounts.Clear();
    try {
        if (doc.isArray()) {
            LogMessage(QStringLiteral("LoadAccountsFromFile: Loading legacy format (array)"));
            addAccounts(doc.array(), readAccount);
            LogMessage("LoadAccountsFromFile: Loaded " + QString::number(MailAccounts.Count()) +
                       " accounts (legacy format)");
        } else if (doc.isObject()) {
            LogMessage(QStringLiteral("LoadAccountsFromFile: Loading new format (object)"));
            const QJsonObject root = doc.object();
            const auto settings = ReadJsonObject(root, "Settings"_L1);
            if (settings) {
                readSettings(*settings);
                LogMessage(QStringLiteral("  Loaded settings"));
            }
            if (const auto accounts = ReadJsonArray(root, "Accounts"_L1)) {
                addAccounts(*accounts, readAccount);
                LogMessage("LoadAccountsFromFile: Loaded " + QString::number(MailAccounts.Count()) +
                           " accounts (new format)");
            } else {
                LogMessage(QStringLiteral("LoadAccountsFromFile: No Accounts array found"), TLogLevel::Warn);
                lastReport.NotAnAccountsFile = !settings;
            }
        } else {
            return failed(TLoadResult::UnknownFormat, QStringLiteral("Unknown JSON format"));
        }
    } catch (const std::exception& e) {
        ReadSecretsFromKeyring();
        return failed(TLoadResult::ConversionError, "Error parsing JSON: " + ExceptionMessage(e));
    }
    ReadSecretsFromKeyring();
    return TLoadResult::Loaded;
}

TLoadResult LoadAccountsAtStart() {
    const QString path = GetAccountsFilePath();
    const TLoadResult result = LoadAccountsFromFile(path);
    if (IsUnusable(result)) {
        try {
            const QString copy = CopyToNewFileOwnerOnly(path, path + ".unreadable." + FileTimeStamp());
            LogMessage("LoadAccountsFromFile: Kept a copy of the unreadable file: " + copy, TLogLevel::Warn);
        } catch (const std::exception& e) {
            LogMessage("LoadAccountsFromFile: Could not keep a copy of the unreadable file: " +
                           ExceptionMessage(e),
                       TLogLevel::Error);
        }
    }
    return result;
}
