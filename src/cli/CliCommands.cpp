#include "cli/CliCommands.h"

#include "Version.h"
#include "cli/CheckReport.h"
#include "cli/TextTable.h"
#include "config/TlsConfiguration.h"
#include "imap/IMAPLogin.h"
#include "imap/IMAPQuotaHelper.h"
#include "log/LogHelper.h"
#include "log/Qiv2Error.h"
#include "model/MailAccountClass.h"
#include "storage/AccountsFile.h"
#include "storage/ImportExport.h"
#include "storage/Scrambler.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QSet>

namespace {

constexpr int kExitUsage = 2;
constexpr int kCheckExitUnknown = 3; // check: no accounts, unreadable accounts file, usage error

struct UsageError {
    QString message;
};

struct OptionSpec {
    QString name; // with the leading "--"
    bool takesValue = false;
};

struct ParsedArgs {
    QStringList positional;
    QMap<QString, QStringList> values;
    QSet<QString> flags;
    bool help = false;

    // The last one wins when an option is given twice.
    QString value(const QString& name) const {
        return values.value(name).value(values.value(name).size() - 1);
    }
    bool has(const QString& name) const { return flags.contains(name) || values.contains(name); }
};

ParsedArgs parseArgs(const QStringList& args, const QList<OptionSpec>& spec, qsizetype minPositional,
                     qsizetype maxPositional) {
    ParsedArgs parsed;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& arg = args.at(i);
        if (arg == "--help" || arg == "-h") {
            parsed.help = true;
            continue;
        }
        if (!arg.startsWith("--") || arg == "--") {
            parsed.positional << arg;
            continue;
        }
        const qsizetype eq = arg.indexOf('=');
        const QString name = eq < 0 ? arg : arg.left(eq);
        const auto it =
            std::find_if(spec.begin(), spec.end(), [&](const OptionSpec& o) { return o.name == name; });
        if (it == spec.end())
            throw UsageError{"unknown option " + name};
        if (!it->takesValue) {
            if (eq >= 0)
                throw UsageError{name + " takes no value"};
            parsed.flags.insert(name);
        } else if (eq >= 0) {
            parsed.values[name] << arg.mid(eq + 1);
        } else if (i + 1 < args.size()) {
            parsed.values[name] << args.at(++i);
        } else {
            throw UsageError{name + " needs a value"};
        }
    }
    if (!parsed.help && parsed.positional.size() < minPositional)
        throw UsageError{QStringLiteral("missing argument")};
    if (!parsed.help && parsed.positional.size() > maxPositional)
        throw UsageError{"unexpected argument " + parsed.positional.value(maxPositional)};
    return parsed;
}

const char kGeneralHelp[] = "Usage: qiv2-cli COMMAND [OPTIONS]\n"
                            "Headless front end of Qiv2, the IMAP quota monitor.\n"
                            "\n"
                            "Commands:\n"
                            "  check    check the quota of the accounts (for scripts and monitoring)\n"
                            "  test     log in to one account and log out again\n"
                            "  list     show the accounts of the accounts file (never their secrets)\n"
                            "  export   write the accounts and settings to another file\n"
                            "\n"
                            "Run 'qiv2-cli COMMAND --help' for the options of a command.\n";

const char kListHelp[] = "Usage: qiv2-cli list [--json] [--accounts FILE]\n"
                         "Shows every account of the accounts file; secrets are never printed, only whether\n"
                         "a password and a refresh token are stored.\n"
                         "\n"
                         "  --json            print one JSON object with the settings and the accounts\n"
                         "  --accounts FILE   read FILE instead of the program's accounts file\n";

const char kExportHelp[] =
    "Usage: qiv2-cli export FILE [--accounts FILE]\n"
    "Writes the accounts and settings to FILE in the accounts-file format. An existing\n"
    "FILE is first copied to FILE.backup.YYYYMMDD_HHMMSS. Prints the written path.\n"
    "\n"
    "  --accounts FILE   read FILE instead of the program's accounts file\n";

const char kCheckHelp[] =
    "Usage: qiv2-cli check [--accounts FILE] [--host HOST]... [--format table|json|nagios|prometheus]\n"
    "                      [--critical PCT]\n"
    "Checks the quota of every account (or of those whose host is given), one after another. The accounts\n"
    "file is only read.\n"
    "\n"
    "  --accounts FILE   read FILE instead of the program's accounts file\n"
    "  --host HOST       check only the accounts of this host (repeatable)\n"
    "  --format F        table (default), json, nagios or prometheus (text exposition format)\n"
    "  --critical PCT    percentage that counts as critical (default 95)\n"
    "\n"
    "Exit status: 0 all checked and below the occupation threshold of the settings, 1 one at or above it,\n"
    "2 one at or above the critical percentage or a failed check, 3 no accounts, an unreadable accounts\n"
    "file or a usage error.\n";

const char kTestHelp[] =
    "Usage: qiv2-cli test --host HOST [--accounts FILE]\n"
    "Connects to the first account of HOST, logs in and out again, and prints the outcome.\n"
    "Exit status 0 on success, 2 otherwise (details in the log).\n"
    "\n"
    "  --host HOST       the account's host\n"
    "  --accounts FILE   read FILE instead of the program's accounts file\n";

QString accountsPath(const ParsedArgs& args) {
    return args.has("--accounts") ? args.value("--accounts") : GetAccountsFilePath();
}

// Loads into TheSettings and MailAccounts; false (with a line on err) when the file is missing or unusable.
bool loadAccounts(const QString& path, QTextStream& err) {
    const TLoadResult result = LoadAccountsFromFile(path);
    if (result == TLoadResult::Missing) {
        err << "qiv2-cli: the accounts file does not exist: " << path << Qt::endl;
        return false;
    }
    if (IsUnusable(result)) {
        err << "qiv2-cli: cannot read the accounts file " << path << " (details in " << GetLogFilePath()
            << ")" << Qt::endl;
        return false;
    }
    return true;
}

QString yesNo(bool b) {
    return b ? QStringLiteral("yes") : QStringLiteral("no");
}

int runList(const ParsedArgs& args, QTextStream& out, QTextStream& err) {
    if (!loadAccounts(accountsPath(args), err))
        return 1;
    if (args.has("--json")) {
        QJsonArray accounts;
        for (qsizetype i = 0; i < MailAccounts.Count(); ++i) {
            const TMailAccount a = MailAccounts.Get(i);
            accounts.append(QJsonObject{{"index", i},
                                        {"host", a.Host},
                                        {"port", a.Port},
                                        {"user", a.User},
                                        {"ssl_required", a.SSL_Required},
                                        {"timeout_seconds", a.Timeout_Seconds},
                                        {"webmail", a.Webmail},
                                        {"kb_used", a.KBUsed},
                                        {"kb_max", a.KBMax},
                                        {"auth_method", a.AuthMethod},
                                        {"oauth2_provider", a.OAuth2Provider},
                                        {"password_present", !a.Password.isEmpty()},
                                        {"refresh_token_present", !a.RefreshToken.isEmpty()}});
        }
        const QJsonObject settings{{"occupation_threshold", TheSettings.OccupationThreshold},
                                   {"refresh_minutes", TheSettings.RefreshInMinutes},
                                   {"start_minimized", TheSettings.startMinimized},
                                   {"auto_start", TheSettings.autoStart},
                                   {"dont_show_tutorial", TheSettings.DontShowTutorial},
                                   {"protection_password_set", IsProtectionPasswordSet()}};
        out << QJsonDocument(QJsonObject{{"settings", settings}, {"accounts", accounts}})
                   .toJson(QJsonDocument::Compact)
            << '\n';
        return 0;
    }
    QList<QStringList> rows{{"#", "Host", "Port", "User", "SSL", "Timeout", "AuthMethod", "OAuth2Provider",
                             "Webmail", "KBUsed", "KBMax", "Password", "RefreshToken"}};
    for (qsizetype i = 0; i < MailAccounts.Count(); ++i) {
        const TMailAccount a = MailAccounts.Get(i);
        rows << QStringList{QString::number(i),
                            a.Host,
                            QString::number(a.Port),
                            a.User,
                            yesNo(a.SSL_Required),
                            QString::number(a.Timeout_Seconds),
                            QString::number(a.AuthMethod),
                            QString::number(a.OAuth2Provider),
                            a.Webmail.isEmpty() ? QStringLiteral("-") : a.Webmail,
                            QString::number(a.KBUsed),
                            QString::number(a.KBMax),
                            yesNo(!a.Password.isEmpty()),
                            yesNo(!a.RefreshToken.isEmpty())};
    }
    out << FormatTextTable(rows);
    return 0;
}

int runExport(const ParsedArgs& args, QTextStream& out, QTextStream& err) {
    if (!loadAccounts(accountsPath(args), err))
        return 1;
    if (MailAccounts.IsEmpty()) {
        err << "qiv2-cli: No mailbox accounts to export." << Qt::endl;
        return 1;
    }
    const QString target = QFileInfo(args.positional.at(0)).absoluteFilePath();
    try {
        ExportAccounts(target);
    } catch (const std::exception& e) {
        err << "qiv2-cli: Export failed: " << ExceptionMessage(e) << Qt::endl;
        return 1;
    }
    out << target << '\n';
    return 0;
}

int runCheck(const ParsedArgs& args, QTextStream& out, QTextStream& err) {
    TCheckFormat format = TCheckFormat::Table;
    if (args.has("--format")) {
        static const QMap<QString, TCheckFormat> formats{{"table", TCheckFormat::Table},
                                                         {"json", TCheckFormat::Json},
                                                         {"nagios", TCheckFormat::Nagios},
                                                         {"prometheus", TCheckFormat::Prometheus}};
        const QString name = args.value("--format");
        if (!formats.contains(name)) {
            err << "qiv2-cli check: unknown format " << name << " (try 'qiv2-cli check --help')" << Qt::endl;
            return kCheckExitUnknown;
        }
        format = formats.value(name);
    }
    int critical = 95;
    if (args.has("--critical")) {
        bool ok = false;
        critical = args.value("--critical").toInt(&ok);
        if (!ok || critical < 0 || critical > 100) {
            err << "qiv2-cli check: --critical needs a percentage from 0 to 100" << Qt::endl;
            return kCheckExitUnknown;
        }
    }
    if (!loadAccounts(accountsPath(args), err))
        return kCheckExitUnknown;

    const QStringList hosts = args.values.value("--host");
    QList<TMailAccount> toCheck;
    for (const TMailAccount& a : MailAccounts.Items())
        if (hosts.isEmpty() || hosts.contains(a.Host, Qt::CaseInsensitive))
            toCheck << a;
    if (toCheck.isEmpty()) {
        err << "qiv2-cli check: no accounts to check" << Qt::endl;
        return kCheckExitUnknown;
    }

    // The TLS library is loaded and set up once per process; doing it here keeps that one-time cost out
    // of the first check's duration, which then shows what every check costs.
    if (std::any_of(toCheck.begin(), toCheck.end(), [](const TMailAccount& a) { return a.SSL_Required; }))
        PrepareTls();

    QList<TCheckResult> results;
    for (const TMailAccount& a : toCheck) {
        TCheckResult r{a.Host, a.User, TQuota(), 0};
        QElapsedTimer timer;
        timer.start();
        try {
            ConnectAndGetQuota(a, r.Quota);
        } catch (const std::exception& e) {
            LogMessage("Error checking " + a.Host + ": " + ExceptionMessage(e), TLogLevel::Error);
            r.Quota.EndWithError = true;
            r.Quota.Error = ExceptionMessage(e);
        }
        r.DurationUs = timer.nsecsElapsed() / 1000;
        results << r;
    }
    out << FormatCheckReport(format, results, TheSettings.OccupationThreshold, critical);
    return CheckExitCode(results, TheSettings.OccupationThreshold, critical);
}

int runTest(const ParsedArgs& args, QTextStream& out, QTextStream& err) {
    if (!args.has("--host")) {
        err << "qiv2-cli test: --host is required (try 'qiv2-cli test --help')" << Qt::endl;
        return kExitUsage;
    }
    if (!loadAccounts(accountsPath(args), err))
        return 2;
    const QString host = args.value("--host");
    const auto& items = MailAccounts.Items();
    const auto it = std::find_if(items.begin(), items.end(), [&](const TMailAccount& a) {
        return a.Host.compare(host, Qt::CaseInsensitive) == 0;
    });
    if (it == items.end()) {
        err << "qiv2-cli test: no account with host " << host << Qt::endl;
        return 2;
    }
    const QString where = it->Host + ":" + QString::number(it->Port);
    if (IMAPLogin(*it)) {
        out << "Successful testing connection on " << where << '\n';
        return 0;
    }
    out << "ERROR testing connection on " << where << '\n';
    return 2;
}

struct Command {
    const char* name;
    const char* help;
    QList<OptionSpec> options;
    qsizetype minPositional;
    qsizetype maxPositional;
    int (*run)(const ParsedArgs&, QTextStream&, QTextStream&);
    int usageExit = kExitUsage;
};

const QList<Command>& commands() {
    static const QList<Command> list{
        {"check",
         kCheckHelp,
         {{"--accounts", true}, {"--host", true}, {"--format", true}, {"--critical", true}},
         0,
         0,
         runCheck,
         kCheckExitUnknown},
        {"test", kTestHelp, {{"--accounts", true}, {"--host", true}}, 0, 0, runTest},
        {"list", kListHelp, {{"--json", false}, {"--accounts", true}}, 0, 0, runList},
        {"export", kExportHelp, {{"--accounts", true}}, 1, 1, runExport},
    };
    return list;
}

} // namespace

int RunCli(const QStringList& args, QTextStream& out, QTextStream& err) {
    if (args.isEmpty()) {
        err << "qiv2-cli: missing command (try 'qiv2-cli --help')" << Qt::endl;
        return kExitUsage;
    }
    const QString name = args.first();
    if (name == "--help" || name == "-h" || name == "help") {
        out << kGeneralHelp;
        return 0;
    }
    if (name == "--version") {
        out << "qiv2-cli " << QIV2_VERSION_STRING << '\n';
        return 0;
    }
    const auto& cmds = commands();
    const auto cmd = std::find_if(cmds.begin(), cmds.end(), [&](const Command& c) { return name == c.name; });
    if (cmd == cmds.end()) {
        err << "qiv2-cli: unknown command " << name << " (try 'qiv2-cli --help')" << Qt::endl;
        return kExitUsage;
    }
    ParsedArgs parsed;
    try {
        parsed = parseArgs(args.mid(1), cmd->options, cmd->minPositional, cmd->maxPositional);
    } catch (const UsageError& e) {
        err << "qiv2-cli " << cmd->name << ": " << e.message << " (try 'qiv2-cli " << cmd->name << " --help')"
            << Qt::endl;
        return cmd->usageExit;
    }
    if (parsed.help) {
        out << cmd->help;
        return 0;
    }
    InitLogging();
    return cmd->run(parsed, out, err);
}
