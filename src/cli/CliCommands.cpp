/*
 * Implements the qiv2-cli front end. RunCli reads the words before the command, finds the command
 * in the commands() table and hands the rest to runCommand. runCommand parses the command's
 * options, turns a refused command line into a usage line and exit status, requires the data
 * folder, starts logging and calls the command's run function. Each run function writes results to
 * out and complaints to err, and returns the process exit status. Commands that read accounts
 * share the global MailAccounts and TheSettings, filled by LoadAccountsFromFile; CliCommandOptions
 * lists each command's option spellings from the same table.
 */
#include "cli/CliCommands.h"

#include "Version.h"
#include "cli/CheckReport.h"
#include "cli/CheckRunner.h"
#include "cli/Exporter.h"
#include "cli/HistoryReport.h"
#include "cli/RotatedTokens.h"
#include "cli/TerminalSignIn.h"
#include "cli/TextTable.h"
#include "config/Configuration.h"
#include "config/ProgramVersion.h"
#include "config/TlsConfiguration.h"
#include "history/Forecast.h"
#include "history/HistoryStore.h"
#include "imap/IMAPLogin.h"
#include "imap/IMAPQuotaHelper.h"
#include "log/LogHelper.h"
#include "log/Qiv2Error.h"
#include "model/MailAccountClass.h"
#include "oauth2/OAuth2Helper.h"
#include "oauth2/OAuth2SignIn.h"
#include "platform/InstanceLock.h"
#include "platform/XdgShellOpener.h"
#include "storage/AccountsFile.h"
#include "storage/ImportExport.h"
#include "storage/SafeFileWrite.h"
#include "storage/Scrambler.h"
#include "update/UpdateCheck.h"
#include "update/UpdateHelper.h"

#include <QCommandLineParser>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <unistd.h>

namespace {

// Each constant is named for what it reports; several share 3 because each command numbers its
// exit statuses in its own help text.
constexpr int kExitUsage = 2;
constexpr int kCheckExitUnknown = 3; // check: no accounts, unreadable accounts file, no output, usage error
constexpr int kExitNoDataFolder = 3;
constexpr int kExitNotConfigured = 3; // signin: the provider's OAuth2 client is not configured
constexpr int kExitHistoryUnreadable = 1;

// Printed unchanged by 'qiv2-cli --help' or 'qiv2-cli help'; the per-command texts below are
// printed by runCommand when a command gets --help.
const char kGeneralHelp[] = "Usage: qiv2-cli COMMAND [OPTIONS]\n"
                            "Headless front end of Qiv2, the IMAP quota monitor.\n"
                            "\n"
                            "Commands:\n"
                            "  check    check the quota of the accounts (for scripts and monitoring)\n"
                            "  serve    check the accounts in rounds and serve the figures to Prometheus\n"
                            "  history  show the kept readings of earlier checks\n"
                            "  test     log in to one account and log out again\n"
                            "  list     show the accounts of the accounts file (never their secrets)\n"
                            "  export   write the accounts and settings to another file\n"
                            "  import   replace the accounts and settings with those of a file\n"
                            "  signin   sign in with Google, Yahoo or Microsoft and keep the grant\n"
                            "  version  print the version; with --check, ask whether a newer one exists\n"
                            "\n"
                            "Run 'qiv2-cli COMMAND --help' for the options of a command.\n";

const char kListHelp[] = "Usage: qiv2-cli list [--json] [--accounts FILE]\n"
                         "Shows every account of the accounts file; secrets are never printed, only whether\n"
                         "a password and a refresh token are stored.\n"
                         "\n"
                         "  --json            print one JSON object with the settings and the accounts\n"
                         "  --accounts FILE   read FILE instead of the program's accounts file\n";

const char kExportHelp[] =
    "Usage: qiv2-cli export FILE [--allow-missing-secrets] [--accounts FILE]\n"
    "Writes the accounts and settings to FILE in the accounts-file format. An existing\n"
    "FILE is first copied to FILE.backup.YYYYMMDD_HHMMSS. Prints the written path.\n"
    "Refuses (exit status 1) when a stored password or refresh token cannot be unscrambled\n"
    "(a file written with other [Scrambler] values), naming the accounts.\n"
    "\n"
    "  --allow-missing-secrets  export such accounts without their password or token\n"
    "  --accounts FILE          read FILE instead of the program's accounts file\n";

const char kImportHelp[] =
    "Usage: qiv2-cli import FILE [--yes] [--accounts FILE]\n"
    "Replaces the accounts and settings with those of FILE (an accounts file or an export).\n"
    "With accounts present it asks first and writes a backup of them to the accounts file's\n"
    "path + .backup.YYYYMMDD_HHMMSS; backups are never deleted. A FILE that cannot be used\n"
    "changes nothing. Refused while qiv2 runs: it would overwrite the change at its next save.\n"
    "Exit status 0 when imported, 1 otherwise (declined, failed or refused).\n"
    "\n"
    "  --yes             replace without asking\n"
    "  --accounts FILE   import into FILE instead of the program's accounts file\n";

const char kCheckHelp[] =
    "Usage: qiv2-cli check [--accounts FILE] [--host HOST]... [--format table|json|nagios|prometheus]\n"
    "                      [--critical PCT] [--jobs N] [--output FILE] [--no-history]\n"
    "Checks the quota of every account (or of those whose host is given). Accounts of different hosts are\n"
    "checked at the same time, those of one host one after another; the report keeps the order of the\n"
    "accounts file, which is only read, except that a refresh token a provider replaces is saved in it at\n"
    "once.\n"
    "\n"
    "  --accounts FILE   read FILE instead of the program's accounts file\n"
    "  --host HOST       check only the accounts of this host (repeatable)\n"
    "  --format F        table (default), json, nagios or prometheus (text exposition format)\n"
    "  --critical PCT    percentage that counts as critical (default 95)\n"
    "  --jobs N          check up to N hosts at the same time (default 8; 1: one account after another)\n"
    "  --output FILE     write the report to FILE instead of standard output, replacing it whole (mode\n"
    "                    0644) whatever the exit status 0, 1 or 2; on exit status 3 FILE is left as it was\n"
    "  --no-history      keep no reading of this run in the history (its forecasts still use the history)\n"
    "\n"
    "Each finished check is kept as a reading in history.sqlite in the data folder. The report adds the\n"
    "forecast from the last 30 days of readings (\"Full in\", full_in_days, qiv2_quota_full_in_seconds)\n"
    "and the server's [ALERT] or [OVERQUOTA] text (alert). Once a day a run also thins the readings as\n"
    "qiv2 does.\n"
    "\n"
    "Exit status: 0 all checked and below the occupation threshold of the settings (0 or less counts\n"
    "as 50), 1 one at or above it, 2 one at or above the critical percentage or a failed check, 3 no\n"
    "accounts, an unreadable accounts file, an output file that cannot be written, no data folder or a\n"
    "usage error; with --format nagios the line \"QUOTA UNKNOWN - \" and the reason then go to standard\n"
    "output.\n"
    "A first SIGINT or SIGTERM stops the run: checks under way end at once, also while they wait for\n"
    "their server; the others are reported as cancelled. A second one ends the program at once.\n";

const char kServeHelp[] =
    "Usage: qiv2-cli serve [--listen HOST:PORT] [--accounts FILE] [--interval MINUTES] [--jobs N]\n"
    "                      [--shard K/N] [--web-config FILE] [--no-history]\n"
    "A Prometheus exporter: checks every account at start and then every --interval minutes, as check\n"
    "does, and serves the figures of the last finished round at /metrics (the series of check's prometheus\n"
    "format and the exporter's own). /-/healthy answers 200 always, /-/ready 200 once the first round has\n"
    "ended; anything else 404. Runs until SIGTERM or SIGINT, which cancel the round under way.\n"
    "The accounts file is read again when it changes and on SIGHUP; one that cannot be used leaves the\n"
    "last good set in force (qiv2_accounts_file_ok 0).\n"
    "\n"
    "  --listen HOST:PORT   address to listen on (default 127.0.0.1:9723; :PORT for every address)\n"
    "  --accounts FILE      read FILE instead of the program's accounts file\n"
    "  --interval MINUTES   minutes from the start of one round to the next (default: the refresh\n"
    "                       interval of the accounts file's settings)\n"
    "  --jobs N             check up to N hosts at the same time (default 8)\n"
    "  --shard K/N          check only the accounts of shard K of N (0 <= K < N), chosen by a stable hash\n"
    "                       of host, port and user: N exporters on one accounts file share it out\n"
    "  --web-config FILE    TLS and basic authentication, in the Prometheus exporters' web configuration\n"
    "                       format (tls_server_config: cert_file, key_file; basic_auth_users: bcrypt "
    "hashes)\n"
    "  --no-history         keep no reading of the rounds in the history (forecasts still use it)\n"
    "\n"
    "Exit status: 0 stopped by a signal, 1 could not start (accounts file, web configuration, address), 2\n"
    "usage error, 3 no data folder.\n";

const char kHistoryHelp[] =
    "Usage: qiv2-cli history [--host HOST]... [--days N] [--format table|json|csv]\n"
    "Prints the readings kept from earlier checks (by qiv2 and qiv2-cli check), oldest first per account.\n"
    "JSON and CSV give host, port, user, time (ISO 8601, UTC), used_kb, limit_kb, ok, error and alert.\n"
    "\n"
    "  --host HOST       only the readings of this host (repeatable)\n"
    "  --days N          the last N days (default 30)\n"
    "  --format F        table (default), json or csv\n"
    "\n"
    "Exit status 0, also when there are no readings; 1 the history file cannot be read (damaged or not\n"
    "readable; the reason goes to standard error); 2 usage error; 3 no data folder.\n";

const char kTestHelp[] =
    "Usage: qiv2-cli test --host HOST [--accounts FILE]\n"
    "Connects to the first account of HOST, logs in and out again, and prints the outcome.\n"
    "Exit status 0 on success, 2 otherwise (details in the log).\n"
    "\n"
    "  --host HOST       the account's host\n"
    "  --accounts FILE   read FILE instead of the program's accounts file\n";

const char kSignInHelp[] =
    "Usage: qiv2-cli signin google|yahoo|microsoft --user EMAIL [--device] [--index N] [--accounts FILE]\n"
    "Signs in with Google, Yahoo or Microsoft and keeps the grant (a refresh token) in the accounts\n"
    "file: as a new account of EMAIL (the provider's IMAP host, port 993, SSL, time-out 5), or, with\n"
    "--index, in account N, which also gets the provider's host, port 993, SSL and user EMAIL.\n"
    "The address to sign in at is printed on standard error and handed to the desktop's browser when\n"
    "there is one ($BROWSER, xdg-open). Google and Microsoft send the browser back to\n"
    "http://127.0.0.1:19842 on this machine (waited for up to 120 s); Yahoo shows a code to paste here.\n"
    "With --device (Microsoft) no browser is needed on this machine: open the address printed on\n"
    "standard error on any device and enter the code shown with it. Ctrl+C stops the sign-in.\n"
    "Refused while qiv2 runs.\n"
    "Exit status 0 signed in, 1 failed, stopped or refused (nothing changed), 2 usage error, 3 the\n"
    "provider's OAuth2 client is not configured.\n"
    "\n"
    "  --user EMAIL      the mailbox's user, who signs in\n"
    "  --device          sign in with a code on another device (RFC 8628; microsoft only)\n"
    "  --index N         give the grant to account N (as 'qiv2-cli list' numbers them) instead\n"
    "  --accounts FILE   use FILE instead of the program's accounts file\n";
const char kVersionHelp[] =
    "Usage: qiv2-cli version [--check]\n"
    "Prints \"qiv2 \" and the version of the program.\n"
    "\n"
    "  --check   also ask the update server of [Update] Host in qiv2.conf for the latest version\n"
    "\n"
    "Exit status with --check: 0 up to date, 1 a newer version is available, 2 the check failed\n"
    "(the reason on standard error), 3 no [Update] Host is configured.\n";

// When --accounts is given, it replaces the program's accounts file for every command that reads
// or writes accounts.
QString accountsPath(const QCommandLineParser& args) {
    return args.isSet("accounts") ? args.value("accounts") : GetAccountsFilePath();
}

// Whether the log can take lines: a read-only data folder cannot hold the details the user is sent to.
bool logWritable() {
    // Tests the log file when it exists, and otherwise the folder it would be created in; access()
    // checks against the real user and group IDs.
    const QString log = GetLogFilePath();
    const QString where = QFileInfo::exists(log) ? log : QFileInfo(log).absolutePath();
    return ::access(QFile::encodeName(where).constData(), W_OK) == 0;
}

// When the log can be written, the details are left there and only its path is given; otherwise
// the load's own reason goes into the message, since nothing else would hold it.
QString unusableAccountsFile(const QString& path) {
    if (!logWritable())
        return "cannot read the accounts file " + path + ": " + LastLoadReport().Problem;
    return "cannot read the accounts file " + path + " (details in " + GetLogFilePath() + ")";
}

// Loads into TheSettings and MailAccounts; the reason when the file is missing or unusable.
QString loadAccounts(const QString& path) {
    // An empty string means the accounts are loaded. A missing file and an unusable one get
    // different messages, and any other load result counts as loaded.
    const TLoadResult result = LoadAccountsFromFile(path);
    if (result == TLoadResult::Missing)
        return "the accounts file does not exist: " + path;
    if (IsUnusable(result))
        return unusableAccountsFile(path);
    return {};
}

QString yesNo(bool b) {
    return b ? QStringLiteral("yes") : QStringLiteral("no");
}

// Fails with exit 1 when the accounts cannot be loaded; secrets appear only as yes or no, never as
// their values.
int runList(const QCommandLineParser& args, QTextStream& out, QTextStream& err) {
    if (const QString problem = loadAccounts(accountsPath(args)); !problem.isEmpty()) {
        err << "qiv2-cli: " << problem << Qt::endl;
        return 1;
    }
    // One compact JSON line. index is the position in the file, the same number that check's Index
    // and signin's --index use.
    if (args.isSet("json")) {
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
                                        {"kb_used", QJsonValue(a.KBUsed)},
                                        {"kb_max", QJsonValue(a.KBMax)},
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
    // The table has the same columns. AuthMethod and OAuth2Provider are printed as numbers, and an
    // empty webmail is printed as '-' so that no cell is blank.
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

int runExport(const QCommandLineParser& args, QTextStream& out, QTextStream& err) {
    if (const QString problem = loadAccounts(accountsPath(args)); !problem.isEmpty()) {
        err << "qiv2-cli: " << problem << Qt::endl;
        return 1;
    }
    // An empty account list is refused rather than written out as an export with no accounts.
    if (MailAccounts.IsEmpty()) {
        err << "qiv2-cli: No mailbox accounts to export." << Qt::endl;
        return 1;
    }
    // The export would hold them without their secret, and nothing would say so.
    if (const QStringList lost = LastLoadReport().UnreadableSecrets;
        !lost.isEmpty() && !args.isSet("allow-missing-secrets")) {
        err << "qiv2-cli: cannot unscramble the stored password or refresh token of " << lost.join(", ")
            << " (written with other [Scrambler] values?); --allow-missing-secrets exports them without"
            << Qt::endl;
        return 1;
    }
    // The positional argument is always there, since export takes exactly one (minPositional and
    // maxPositional are both 1); it is made absolute so the printed path works from any working
    // directory.
    const QString target = QFileInfo(args.positionalArguments().at(0)).absoluteFilePath();
    try {
        ExportAccounts(target);
    } catch (const std::exception& e) {
        err << "qiv2-cli: Export failed: " << ExceptionMessage(e) << Qt::endl;
        return 1;
    }
    out << target << '\n';
    return 0;
}

// Commands that write the accounts file: the desktop program keeps the accounts in memory and would overwrite
// the change at its next save.
bool refuseWhileDesktopRuns(const QString& accounts, QTextStream& err) {
    // A file named with --accounts that is not the program's own is written even while qiv2 runs.
    if (!IsProgramAccountsFile(accounts) || !IsDesktopProgramRunning())
        return false;
    err << "qiv2-cli: qiv2 is running; quit it first (it would overwrite this change at its next save)"
        << Qt::endl;
    return true;
}

// The terminal's answer; no answer, the end of the input or anything but y or yes declines.
bool confirmed(const QString& question, QTextStream& err) {
    err << question << Qt::flush;
    // The question goes to err, so out carries only the command's results; at the end of the
    // input, readLine gives an empty answer, which declines.
    QTextStream in(stdin);
    const QString answer = in.readLine().trimmed().toLower();
    return answer == "y" || answer == "yes";
}

int runImport(const QCommandLineParser& args, QTextStream& out, QTextStream& err) {
    // Both paths are made absolute before any check, so every message shows full paths.
    const QString accounts = QFileInfo(accountsPath(args)).absoluteFilePath();
    const QString source = QFileInfo(args.positionalArguments().at(0)).absoluteFilePath();
    // Checks run in this order: desktop program running, source present, current accounts
    // readable. Each failure returns 1 before TAccountsImport is built.
    if (refuseWhileDesktopRuns(accounts, err))
        return 1;
    if (!QFileInfo::exists(source)) {
        err << "qiv2-cli: Selected file does not exist: " << source << Qt::endl;
        return 1;
    }
    // Accounts that cannot be read would be lost without a trace.
    if (IsUnusable(LoadAccountsFromFile(accounts))) {
        err << "qiv2-cli: " << unusableAccountsFile(accounts) << Qt::endl;
        return 1;
    }
    TAccountsImport import(source, accounts);
    const int replaced = import.ReplacedCount();
    // With no accounts to replace, there is neither a question nor a backup. --yes skips only the
    // question; the backup is still written.
    if (replaced > 0) {
        if (!args.isSet("yes") && !confirmed("This will replace your current " + QString::number(replaced) +
                                                 " mailbox account(s). Continue? [y/N] ",
                                             err)) {
            err << "qiv2-cli: import declined; nothing changed" << Qt::endl;
            return 1;
        }
        // A failed backup only prints a warning, and the import goes on.
        if (const QString backup = import.WriteBackup(); !backup.isEmpty())
            out << "Created backup of current accounts: " << backup << '\n';
        else
            err << "qiv2-cli: Warning: Could not create backup - " << import.BackupProblem() << Qt::endl;
    }
    // The success line gives the count that Run returns; an exception from Run gives exit 1 with
    // its message.
    try {
        const int imported = import.Run();
        out << "Successfully imported " << imported << " mailbox accounts from: " << source << '\n';
        return 0;
    } catch (const std::exception& e) {
        err << "qiv2-cli: Import failed: " << ExceptionMessage(e) << Qt::endl;
        return 1;
    }
}

// Whether a check command line asks for the monitoring-plugin format, read from the words themselves, since
// the parser may have refused them.
bool asksForNagios(const QStringList& args) {
    // The last --format given wins, so '--format json --format=nagios' counts as nagios. A
    // trailing '--format' with no word after it is ignored. section('=', 1) turns
    // '--format=nagios' into 'nagios'.
    QString format;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        if ((a == "--format" || a == "-format") && i + 1 < args.size())
            format = args[++i];
        else if (a.startsWith("--format=") || a.startsWith("-format="))
            format = a.section('=', 1);
    }
    return format == "nagios";
}

// Exit status 3 of check: the reason on stderr and, for a monitoring system, as the plugin's output.
int checkUnknown(const QString& errLine, const QString& reason, bool nagios, QTextStream& out,
                 QTextStream& err) {
    // Every exit 3 of check goes through here. With nagios set, the reason line also goes to out,
    // so a monitoring system reads it as the plugin's output.
    err << errLine << Qt::endl;
    if (nagios)
        out << NagiosUnknownLine(reason);
    return kCheckExitUnknown;
}

int checkUsageError(const QString& problem, bool nagios, QTextStream& out, QTextStream& err) {
    return checkUnknown("qiv2-cli check: " + problem + " (try 'qiv2-cli check --help')", problem, nagios, out,
                        err);
}

// Options are checked in this order, format first. An unknown --format is reported with nagios
// false, because the format that would ask for the plugin line is itself what was refused.
int runCheck(const QCommandLineParser& args, QTextStream& out, QTextStream& err) {
    TCheckFormat format = TCheckFormat::Table;
    if (args.isSet("format")) {
        static const QMap<QString, TCheckFormat> formats{{"table", TCheckFormat::Table},
                                                         {"json", TCheckFormat::Json},
                                                         {"nagios", TCheckFormat::Nagios},
                                                         {"prometheus", TCheckFormat::Prometheus}};
        const QString name = args.value("format");
        if (!formats.contains(name))
            return checkUsageError("unknown format " + name, false, out, err);
        format = formats.value(name);
    }
    const bool nagios = format == TCheckFormat::Nagios;
    int critical = 95;
    if (args.isSet("critical")) {
        bool ok = false;
        // A value such as '95.5' fails toInt and is refused; both 0 and 100 are accepted.
        critical = args.value("critical").toInt(&ok);
        if (!ok || critical < 0 || critical > 100)
            return checkUsageError(QStringLiteral("--critical needs a percentage from 0 to 100"), nagios, out,
                                   err);
    }
    int jobs = 8;
    if (args.isSet("jobs")) {
        bool ok = false;
        jobs = args.value("jobs").toInt(&ok);
        if (!ok || jobs < 1)
            return checkUsageError(QStringLiteral("--jobs needs a whole number of at least 1"), nagios, out,
                                   err);
    }
    // The accounts are loaded only once the options are valid, so a usage error never reads the
    // accounts file.
    if (const QString problem = loadAccounts(accountsPath(args)); !problem.isEmpty())
        return checkUnknown("qiv2-cli: " + problem, problem, nagios, out, err);

    // Repeatable, case-insensitive match on the whole host name: 'IMAP.A' selects accounts of
    // imap.a. indexes keeps each chosen account's position in the file, so reports number accounts
    // as list does.
    const QStringList hosts = args.values("host");
    QList<TMailAccount> toCheck;
    QList<qsizetype> indexes;
    for (qsizetype i = 0; i < MailAccounts.Count(); ++i) {
        const TMailAccount a = MailAccounts.Get(i);
        if (hosts.isEmpty() || hosts.contains(a.Host, Qt::CaseInsensitive)) {
            toCheck << a;
            indexes << i;
        }
    }
    // Also reached when --host matches no account.
    if (toCheck.isEmpty()) {
        const QString problem = QStringLiteral("no accounts to check");
        return checkUnknown("qiv2-cli check: " + problem, problem, nagios, out, err);
    }

    // The TLS library is loaded and set up once per process; doing it here keeps that one-time cost out
    // of the first check's duration, which then shows what every check costs.
    if (std::any_of(toCheck.begin(), toCheck.end(), [](const TMailAccount& a) { return a.SSL_Required; }))
        PrepareTls();

    // A replaced refresh token is saved at once, before the next check or a stop could lose it.
    TKeepRotatedTokens rotated(accountsPath(args), err);
    // --no-history opens the store read-only. Forecasts still read it, and readings stays empty
    // because its FWrite is false.
    const bool keep = !args.isSet("no-history");
    THistoryStore history(THistoryStore::GetHistoryFilePath(),
                          keep ? THistoryStore::ReadWrite : THistoryStore::ReadOnly);
    // The forecasts as each check ends, the readings written once the report is out.
    TReadingsAfterReport readings(history, keep);
    // Only a token can be replaced while the checks go on; without one, one host's checks need no thread.
    const bool anyToken = std::any_of(toCheck.begin(), toCheck.end(),
                                      [](const TMailAccount& a) { return a.AuthMethod == amOAuth2; });
    // The checked callback runs on this thread, so readings.Forecast needs no locking; toCheck[i]
    // pairs with the result for i because CheckAccounts indexes both lists the same way.
    const QList<TCheckResult> results = RunChecks(
        toCheck, indexes, jobs, [&](qsizetype i, TCheckResult& r) { readings.Forecast(toCheck[i], r); },
        anyToken ? std::function<void()>([&rotated] { rotated.Save(); }) : std::function<void()>());
    // This final save catches a token replaced after the last whileWaiting call, or in a run that
    // had no whileWaiting.
    rotated.Save();
    // The same threshold drives both the report and the exit code, so the two agree.
    const int threshold = TheSettings.OccupationThresholdInForce();
    const QString report = FormatCheckReport(format, results, threshold, critical);
    if (!args.isSet("output")) {
        out << report;
    } else {
        // Whole and atomic, so a collector never reads half a file; readable by the collector's user.
        try {
            // Owner read and write, group read and others read: mode 0644.
            WriteFileAtomically(args.value("output"), report.toUtf8(),
                                QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
        } catch (const std::exception& e) {
            const QString problem = ExceptionMessage(e);
            const int status = checkUnknown("qiv2-cli check: " + problem, problem, nagios, out, err);
            // The report could not be written, yet this run's readings are still kept; ThinHistory
            // is not run on this path.
            readings.Write();
            return status;
        }
    }
    if (keep) {
        // Flushed first, so a reader of standard output has the whole report before the history
        // write and the thinning (about a second at most) begin.
        out.flush();
        readings.Write();
        ThinHistory(history);
    }
    // The exit status depends only on the results and the two percentages, not on the history
    // write.
    return CheckExitCode(results, threshold, critical);
}

// A missing --host is a usage error (2); every other failure also returns 2, with the login's
// details in the log.
int runTest(const QCommandLineParser& args, QTextStream& out, QTextStream& err) {
    if (!args.isSet("host")) {
        err << "qiv2-cli test: --host is required (try 'qiv2-cli test --help')" << Qt::endl;
        return kExitUsage;
    }
    if (const QString problem = loadAccounts(accountsPath(args)); !problem.isEmpty()) {
        err << "qiv2-cli: " << problem << Qt::endl;
        return 2;
    }
    const QString host = args.value("host");
    const auto& items = MailAccounts.Items();
    // Only the first account of that host is tested, matched case-insensitively.
    const auto it = std::find_if(items.begin(), items.end(), [&](const TMailAccount& a) {
        return a.Host.compare(host, Qt::CaseInsensitive) == 0;
    });
    if (it == items.end()) {
        err << "qiv2-cli test: no account with host " << host << Qt::endl;
        return 2;
    }
    const QString where = it->Host + ":" + QString::number(it->Port);
    const TMailAccount account = *it;
    TKeepRotatedTokens rotated(accountsPath(args), err);
    if (IMAPLogin(account)) {
        out << "Successful testing connection on " << where << '\n';
        return 0;
    }
    out << "ERROR testing connection on " << where << '\n';
    return 2;
}

// The version line is printed first in every case, so --check adds its verdict below it.
int runVersion(const QCommandLineParser& args, QTextStream& out, QTextStream& err) {
    const QString installed = NormalizeVersion(GetVersionString());
    out << "qiv2 " << installed << '\n';
    if (!args.isSet("check"))
        return 0;
    // A missing update host has its own status, 3, and no request is made.
    if (UpdateHost().isEmpty()) {
        err << "qiv2-cli version: update checks are not configured ([Update] Host)" << Qt::endl;
        return 3;
    }
    const TUpdateCheckOutcome outcome = CheckForUpdate(installed);
    // Failed, and any Result the switch does not name, continue to the failure line and exit 2.
    switch (outcome.Result) {
    case TUpdateCheckOutcome::UpToDate:
        out << "up to date (installed: " << installed << ", available: " << outcome.SiteVer << ")\n";
        return 0;
    case TUpdateCheckOutcome::UpdateAvailable:
        out << "update available: " << outcome.SiteVer << " (installed: " << installed << ")\n";
        return 1;
    case TUpdateCheckOutcome::Failed:
        break;
    }
    err << "qiv2-cli version: " << outcome.Failure << Qt::endl;
    return 2;
}

// Every parser knows -h and --help.
QCommandLineOption helpOption() {
    return QCommandLineOption(QStringList{"h", "help"});
}

// A flag has no value name, and parseError relies on that to tell flags from options that take a
// value.
QCommandLineOption flag(const char* name) {
    return QCommandLineOption(QString::fromLatin1(name));
}

// An option whose value is called valueName; it has no description, because the help texts are
// written out by hand.
QCommandLineOption withValue(const char* name, const char* valueName) {
    return QCommandLineOption(QString::fromLatin1(name), QString(), QString::fromLatin1(valueName));
}

// Options take one or two dashes ("-json" is "--json").
bool parse(QCommandLineParser& parser, const QString& programName, const QList<QCommandLineOption>& options,
           const QStringList& args) {
    // The program name is put first because QCommandLineParser::parse treats the first element as
    // the program's name.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.addOptions(options);
    return parser.parse(QStringList{programName} + args);
}

// What the parser refused, in the words of the other usage lines. Besides unknown options it refuses a
// flag given a value ("--json=1") and a value missing after the last argument.
QString parseError(const QCommandLineParser& parser, const QList<QCommandLineOption>& options,
                   const QStringList& args) {
    // Unknown options are reported first. Next comes any '-name=value' or '--name=value' whose
    // name is a flag: '--json=1' gives '--json takes no value'. Anything else is taken as a value
    // missing after the last argument: 'check --jobs' gives '--jobs needs a value'.
    if (!parser.unknownOptionNames().isEmpty())
        return "unknown option --" + parser.unknownOptionNames().constFirst();
    for (const QString& arg : args) {
        const qsizetype eq = arg.indexOf('=');
        if (!arg.startsWith('-') || eq < 0)
            continue;
        const QString option = arg.left(eq);
        // Strips one or two dashes, matching the single-dash long options that parse allows.
        const QString name = option.mid(option.startsWith("--") ? 2 : 1);
        for (const QCommandLineOption& o : options)
            if (o.valueName().isEmpty() && o.names().contains(name))
                return option + " takes no value";
    }
    return args.constLast() + " needs a value";
}

// One row of the command table. The number of positional arguments must lie from minPositional to
// maxPositional, and run gets the parser only after runCommand has accepted the command line.
struct Command {
    const char* name;
    const char* help;
    QList<QCommandLineOption> options;
    qsizetype minPositional;
    qsizetype maxPositional;
    int (*run)(const QCommandLineParser&, QTextStream&, QTextStream&);
    // A refused command line: the exit status after the usage line on stderr.
    int (*usageError)(const QStringList& args, const QString& problem, QTextStream& out,
                      QTextStream& err) = nullptr;

    // Every command also takes -h and --help, appended here so that parse and CliCommandOptions
    // see the same list.
    QList<QCommandLineOption> allOptions() const { return options + QList{helpOption()}; }
};

// The common usage-error path, exiting with 2; check uses its own usageError hook instead, which
// returns 3.
int commandUsageError(const char* command, const QString& problem, QTextStream& err) {
    err << "qiv2-cli " << command << ": " << problem << " (try 'qiv2-cli " << command << " --help')"
        << Qt::endl;
    return kExitUsage;
}

// The sign-in on a terminal: the address on stderr (and to a browser, when the desktop has one), Yahoo's
// code from stdin.
class TTerminalSignIn : public IOAuth2SignInHost {
public:
    // IsCurrent answers from the shared TSignInStop and becomes false once it is stopped. The
    // address is always printed on err before any browser is tried, so it stays available when no
    // browser opens.
    TTerminalSignIn(int provider, QTextStream& err, TSignInStop& stop)
        : FProvider(provider), FErr(err), FStop(stop) {}

    bool IsCurrent() override { return !FStop.Stopped(); }
    void OpenURL(const QString& url) override {
        FErr << "Open this address in a browser and sign in with " << OAuth2ProviderName(FProvider) << ":\n"
             << url << '\n';
        // Out-of-band providers show a code in the browser instead, so only the others are told to
        // wait for the redirect to the local callback port.
        if (!ProviderUsesOutOfBand(FProvider))
            FErr << "Waiting for the browser to come back to "
                 << OAuth2RedirectURI(FProvider, OAuth2CallbackPort) << " on this machine..." << '\n';
        FErr.flush();
        // Without a display xdg-open would start a text browser on this terminal.
        if (!qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ||
            !qEnvironmentVariableIsEmpty("BROWSER")) {
            // Its answer comes within a few seconds; meanwhile the callback server already listens.
            TXdgShellOpener opener;
            QEventLoop answer;
            QString failure;
            bool answered = false;
            // The verdict may arrive before exec() starts, even from inside OpenWithShell;
            // answered keeps exec() from waiting for a quit that has already happened.
            OpenWithShell(&opener, url, &answer, [&](const QString& verdict) {
                failure = verdict;
                answered = true;
                answer.quit();
            });
            if (!answered)
                answer.exec();
            // Only a non-empty verdict is reported, pointing the user back to the address printed
            // above.
            if (!failure.isEmpty())
                FErr << "No browser could be opened: " << failure << ". Open the address above yourself."
                     << Qt::endl;
        }
    }
    QString PromptCode() override {
        FErr << "Paste the authorization code shown by Yahoo: " << Qt::flush;
        QTextStream in(stdin);
        const QString code = in.readLine();
        if (code.isNull()) // the end of the input: the next line starts on its own
            FErr << '\n';
        return code;
    }

private:
    int FProvider;
    QTextStream& FErr;
    TSignInStop& FStop;
};

int runHistory(const QCommandLineParser& args, QTextStream& out, QTextStream& err) {
    THistoryFormat format = THistoryFormat::Table;
    if (args.isSet("format")) {
        static const QMap<QString, THistoryFormat> formats{
            {"table", THistoryFormat::Table}, {"json", THistoryFormat::Json}, {"csv", THistoryFormat::Csv}};
        if (!formats.contains(args.value("format")))
            return commandUsageError("history", "unknown format " + args.value("format"), err);
        format = formats.value(args.value("format"));
    }
    int days = 30;
    if (args.isSet("days")) {
        bool ok = false;
        days = args.value("days").toInt(&ok);
        if (!ok || days < 1 || days > 100000)
            return commandUsageError("history",
                                     QStringLiteral("--days needs a whole number from 1 to 100000"), err);
    }
    THistoryStore history(THistoryStore::GetHistoryFilePath(), THistoryStore::ReadOnly);
    // Readings older than the last N days are excluded by this cut-off time.
    const qint64 since = QDateTime::currentMSecsSinceEpoch() - qint64(days) * kMsPerDay;
    const QList<THistoryRow> rows = history.AllReadings(args.values("host"), since);
    // An empty table would say "no readings" of a file that could not be read.
    if (!history.Problem().isEmpty()) {
        err << "qiv2-cli history: " << THistoryStore::GetHistoryFilePath() << ": " << history.Problem()
            << Qt::endl;
        return kExitHistoryUnreadable;
    }
    out << FormatHistoryReport(format, rows);
    return 0;
}

// Where the account the user chose at index now is in MailAccounts: the same host, port and user, at the same
// place when it is still there; -1 when it has gone.
qsizetype indexOfSameAccount(const TMailAccount& chosen, qsizetype index) {
    // Example: the user chose index 2 and an account before it was removed meanwhile, so the same
    // host, port and user is now found at 1. When index no longer matches, the first account with
    // that triple wins.
    auto same = [&chosen](const TMailAccount& a) {
        return a.Host == chosen.Host && a.Port == chosen.Port && a.User == chosen.User;
    };
    if (index < MailAccounts.Count() && same(MailAccounts.Get(index)))
        return index;
    const auto& items = MailAccounts.Items();
    const auto it = std::find_if(items.begin(), items.end(), same);
    return it == items.end() ? -1 : it - items.begin();
}

int runSignIn(const QCommandLineParser& args, QTextStream& out, QTextStream& err) {
    const QString which = args.positionalArguments().at(0);
    // The provider word is compared case-insensitively with each provider's name, so 'Google' and
    // 'google' both work.
    int provider = opNone;
    for (const int p : {opGoogle, opYahoo, opMicrosoft})
        if (which.compare(OAuth2ProviderName(p), Qt::CaseInsensitive) == 0)
            provider = p;
    if (provider == opNone)
        return commandUsageError("signin", "unknown provider " + which + " (google, yahoo or microsoft)",
                                 err);
    const bool device = args.isSet("device");
    if (device && !ProviderAllowsDeviceCode(provider))
        return commandUsageError("signin", "--device works only with microsoft", err);
    const QString user = args.value("user").trimmed();
    if (user.isEmpty())
        return commandUsageError("signin", QStringLiteral("--user is required"), err);
    int index = -1;
    if (args.isSet("index")) {
        bool ok = false;
        index = args.value("index").toInt(&ok);
        if (!ok || index < 0)
            return commandUsageError("signin", QStringLiteral("--index needs an account number"), err);
    }
    const QString path = QFileInfo(accountsPath(args)).absoluteFilePath();
    if (refuseWhileDesktopRuns(path, err))
        return 1;
    // Accounts that cannot be read would be lost at the save.
    if (IsUnusable(LoadAccountsFromFile(path))) {
        err << "qiv2-cli: " << unusableAccountsFile(path) << Qt::endl;
        return 1;
    }
    // Checked after loading, because the count is known only then; --index 4 with three accounts
    // reports 'no account 4 (the file holds 3)'.
    if (index >= MailAccounts.Count())
        return commandUsageError("signin",
                                 "no account " + QString::number(index) + " (the file holds " +
                                     QString::number(MailAccounts.Count()) + ")",
                                 err);
    // A copy of the chosen account, kept to find it again after the sign-in, when the file may
    // have changed.
    const TMailAccount target = index >= 0 ? MailAccounts.Get(index) : TMailAccount();
    const QString name = OAuth2ProviderName(provider);
    QString clientId;
    QString clientSecret;
    // Missing client credentials give exit 3 before any address is printed.
    if (!GetOAuth2ClientCredentials(provider, clientId, clientSecret)) {
        err << "qiv2-cli: OAuth2 credentials for " << name << " are not yet configured." << Qt::endl;
        return kExitNotConfigured;
    }

    LogMessage("Starting OAuth2 sign-in for " + name + (device ? " with a device code" : ""));
    TSignInStop stop;
    TOAuth2SignInOutcome outcome;
    if (device) {
        TTerminalDeviceSignIn terminal(err, stop);
        outcome = RunOAuth2DeviceSignIn(provider, terminal);
    } else {
        TTerminalSignIn terminal(provider, err, stop);
        outcome = RunOAuth2SignIn(provider, terminal);
    }
    // failure starts as the outcome's text, so an outcome kind not named below is reported with
    // that text.
    QString failure = outcome.Text;
    if (outcome.Result == TOAuth2SignInOutcome::Kind::Ended) {
        LogMessage(QStringLiteral("Sign-in stopped; nothing changed"));
        failure = QStringLiteral("sign-in stopped; nothing changed");
    } else if (outcome.Result == TOAuth2SignInOutcome::Kind::Error) {
        LogMessage("OAuth2 error: " + outcome.Text, TLogLevel::Error);
        failure = "Authorization error: " + outcome.Text;
    } else if (outcome.Result == TOAuth2SignInOutcome::Kind::Succeeded) {
        LogMessage("OAuth2 sign-in successful for " + name);
        // A grant without a refresh token could not log in later.
        if (outcome.RefreshToken.isEmpty())
            failure = QStringLiteral("Token exchange failed: No refresh_token in response");
    }
    if (outcome.Result != TOAuth2SignInOutcome::Kind::Succeeded || !failure.isEmpty()) {
        err << "qiv2-cli: " << failure << Qt::endl;
        return 1;
    }

    // The browser may have taken minutes: the file may have changed meanwhile (another qiv2-cli, a qiv2 that
    // ran and ended). Only the grant is this command's change, given to what the file holds now.
    if (refuseWhileDesktopRuns(path, err))
        return 1;
    // Cleared before the reload, so the accounts held are the ones the file has now; only then is
    // the grant applied.
    MailAccounts.Clear();
    if (IsUnusable(LoadAccountsFromFile(path))) {
        err << "qiv2-cli: " << unusableAccountsFile(path) << Qt::endl;
        return 1;
    }
    if (index >= 0) {
        const qsizetype now = indexOfSameAccount(target, index);
        if (now < 0) {
            err << "qiv2-cli: account " << index << " (" << target.User << " on " << target.Host
                << ") is no longer in the accounts file; nothing saved" << Qt::endl;
            return 1;
        }
        // index now follows the account to its current place in the file.
        index = int(now);
    }
    TMailAccount account;
    if (index >= 0) {
        account = MailAccounts.Get(index);
    } else {
        // Only a new account gets this time-out; an existing account keeps its time-out and every
        // field not set below, such as its webmail.
        account.Timeout_Seconds = 5;
    }
    // Set in both cases, so an account that receives a grant always points at the provider's IMAP
    // host on port 993 with SSL.
    account.Host = OAuth2ImapHost(provider);
    account.Port = 993;
    account.SSL_Required = true;
    account.User = user;
    account.AuthMethod = amOAuth2;
    account.OAuth2Provider = provider;
    account.RefreshToken = outcome.RefreshToken;
    if (index >= 0) {
        LogMessage("Updating account at index " + QString::number(index) + ": " + account.Host);
        MailAccounts.Set(index, account);
    } else {
        LogMessage("Adding new account: " + account.Host);
        MailAccounts.Add(account);
    }
    // A failed save returns 1, and the grant is then not stored.
    try {
        SaveAccountsToFile(path);
    } catch (const std::exception& e) {
        err << "qiv2-cli: cannot save the accounts file: " << ExceptionMessage(e) << Qt::endl;
        return 1;
    }
    out << "Signed in " << user << " via " << name << '\n';
    return 0;
}

// "HOST:PORT", "[IPV6]:PORT" or ":PORT"; false when it is none of them.
bool parseListen(const QString& text, QString& host, int& port) {
    const qsizetype colon = text.lastIndexOf(':');
    if (colon < 0)
        return false;
    host = text.left(colon);
    if (host.startsWith('[') && host.endsWith(']'))
        host = host.mid(1, host.size() - 2);
    else if (host.contains(':'))
        return false;
    if (host.isEmpty())
        host = QStringLiteral("0.0.0.0");
    bool ok = false;
    // An empty or non-numeric port fails toInt, as in 'localhost:'.
    port = text.mid(colon + 1).toInt(&ok);
    return ok && port >= 0 && port <= 65535;
}

int runServe(const QCommandLineParser& args, QTextStream& out, QTextStream& err) {
    // Options left out keep TServeOptions' own defaults. Each given option is checked here; from
    // RunServe on, the exit status is that function's.
    TServeOptions options;
    options.AccountsPath = QFileInfo(accountsPath(args)).absoluteFilePath();
    if (args.isSet("listen") && !parseListen(args.value("listen"), options.ListenHost, options.ListenPort))
        return commandUsageError("serve", "--listen needs HOST:PORT, [IPV6]:PORT or :PORT", err);
    // Returns true for an absent option and leaves value unchanged; an option that is given must
    // be a whole number of at least 1.
    const auto wholeNumber = [&](const char* name, int& value) {
        if (!args.isSet(name))
            return true;
        bool ok = false;
        value = args.value(name).toInt(&ok);
        return ok && value >= 1;
    };
    if (!wholeNumber("interval", options.IntervalMinutes))
        return commandUsageError(
            "serve", QStringLiteral("--interval needs a whole number of minutes, at least 1"), err);
    if (!wholeNumber("jobs", options.Jobs))
        return commandUsageError("serve", QStringLiteral("--jobs needs a whole number of at least 1"), err);
    if (args.isSet("shard")) {
        // '1/3' gives shard 1 of 3. '3/3', '-1/3' and '1/0' are refused, and so is '2', since
        // without a slash neither part is parsed.
        const QStringList parts = args.value("shard").split('/');
        bool okIndex = false, okCount = false;
        if (parts.size() == 2) {
            options.ShardIndex = parts[0].toInt(&okIndex);
            options.ShardCount = parts[1].toInt(&okCount);
        }
        if (!okIndex || !okCount || options.ShardCount < 1 || options.ShardIndex < 0 ||
            options.ShardIndex >= options.ShardCount)
            return commandUsageError("serve", QStringLiteral("--shard needs K/N with 0 <= K < N"), err);
    }
    if (args.isSet("web-config"))
        options.WebConfigPath = QFileInfo(args.value("web-config")).absoluteFilePath();
    options.NoHistory = args.isSet("no-history");
    return RunServe(options, out, err);
}

const QList<Command>& commands() {
    // Built once, on first use. This order is the order of CliCommandOptions, and RunCli looks
    // commands up by exact, case-sensitive name.
    static const QList<Command> list{
        {"check",
         kCheckHelp,
         {withValue("accounts", "FILE"), withValue("host", "HOST"), withValue("format", "F"),
          withValue("critical", "PCT"), withValue("jobs", "N"), withValue("output", "FILE"),
          flag("no-history")},
         0,
         0,
         runCheck,
         [](const QStringList& args, const QString& problem, QTextStream& out, QTextStream& err) {
             // The parser refused these words, so whether nagios was asked for is read from the
             // raw arguments.
             return checkUsageError(problem, asksForNagios(args), out, err);
         }},
        {"serve",
         kServeHelp,
         {withValue("listen", "HOST:PORT"), withValue("accounts", "FILE"), withValue("interval", "MINUTES"),
          withValue("jobs", "N"), withValue("shard", "K/N"), withValue("web-config", "FILE"),
          flag("no-history")},
         0,
         0,
         runServe},
        {"history",
         kHistoryHelp,
         {withValue("host", "HOST"), withValue("days", "N"), withValue("format", "F")},
         0,
         0,
         runHistory},
        {"test", kTestHelp, {withValue("accounts", "FILE"), withValue("host", "HOST")}, 0, 0, runTest},
        {"list", kListHelp, {flag("json"), withValue("accounts", "FILE")}, 0, 0, runList},
        {"export",
         kExportHelp,
         {flag("allow-missing-secrets"), withValue("accounts", "FILE")},
         1,
         1,
         runExport},
        {"import", kImportHelp, {flag("yes"), withValue("accounts", "FILE")}, 1, 1, runImport},
        {"signin",
         kSignInHelp,
         {withValue("user", "EMAIL"), flag("device"), withValue("index", "N"), withValue("accounts", "FILE")},
         1,
         1,
         runSignIn},
        {"version", kVersionHelp, {flag("check")}, 0, 0, runVersion},
    };
    return list;
}

// Order matters. Usage errors and --help are handled before the data folder is checked, so both
// work without one, and logging starts only once the folder exists. --help wins over the
// positional counts, so 'export --help' needs no FILE.
int runCommand(const Command& cmd, const QStringList& args, QTextStream& out, QTextStream& err) {
    const QList<QCommandLineOption> options = cmd.allOptions();
    QCommandLineParser parser;
    QString problem;
    if (!parse(parser, QString::fromLatin1(cmd.name), options, args)) {
        problem = parseError(parser, options, args);
    } else if (parser.isSet("help")) {
        out << cmd.help;
        return 0;
    } else if (parser.positionalArguments().size() < cmd.minPositional) {
        problem = QStringLiteral("missing argument");
    } else if (parser.positionalArguments().size() > cmd.maxPositional) {
        // Names the first surplus argument: 'export a b' reports 'unexpected argument b'.
        problem = "unexpected argument " + parser.positionalArguments().at(cmd.maxPositional);
    }
    if (!problem.isEmpty())
        return cmd.usageError ? cmd.usageError(args, problem, out, err)
                              : commandUsageError(cmd.name, problem, err);
    // Without its data folder there is nowhere for the log and the configuration (and "/" is no place).
    if (const QString missing = DataFolderProblem(); !missing.isEmpty()) {
        err << "qiv2-cli: " << missing << Qt::endl;
        if (qstrcmp(cmd.name, "check") == 0 && asksForNagios(args))
            out << NagiosUnknownLine(missing);
        return kExitNoDataFolder;
    }
    InitLogging();
    RemoveLeftoversOfSaves();
    // Configuration errors are both logged and shown, but they do not stop the command.
    for (const QString& e : AppConfig()->Errors) {
        LogMessage(e, TLogLevel::Error);
        err << "qiv2-cli: " << e << Qt::endl;
    }
    return cmd.run(parser, out, err);
}

} // namespace

// Single-letter names get one dash and the others two, so h becomes -h and help becomes --help.
QList<QPair<QString, QStringList>> CliCommandOptions() {
    QList<QPair<QString, QStringList>> list;
    for (const Command& cmd : commands()) {
        QStringList names;
        for (const QCommandLineOption& o : cmd.allOptions())
            for (const QString& name : o.names())
                names << (name.size() == 1 ? "-" : "--") + name;
        list.append({QString::fromLatin1(cmd.name), names});
    }
    return list;
}

int RunCli(const QStringList& args, QTextStream& out, QTextStream& err) {
    // Everything from the command on is the command's own to parse.
    const QList<QCommandLineOption> options{helpOption(), flag("version")};
    QCommandLineParser parser;
    // Only --help and --version are global. Everything from the first word that is not an option
    // is positional, so in 'qiv2-cli list --json' the '--json' is left for list's own parser.
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsPositionalArguments);
    if (!parse(parser, QStringLiteral("qiv2-cli"), options, args)) {
        err << "qiv2-cli: " << parseError(parser, options, args) << " (try 'qiv2-cli --help')" << Qt::endl;
        return kExitUsage;
    }
    const QStringList words = parser.positionalArguments();
    // 'qiv2-cli help' is the same as --help; a command's own help is reached with 'qiv2-cli
    // COMMAND --help'.
    if (parser.isSet("help") || words.value(0) == "help") {
        out << kGeneralHelp;
        return 0;
    }
    if (parser.isSet("version")) {
        // Prints the compile-time QIV2_VERSION_STRING, whereas the version command prints
        // NormalizeVersion of GetVersionString().
        out << "qiv2-cli " << QIV2_VERSION_STRING << '\n';
        return 0;
    }
    if (words.isEmpty()) {
        err << "qiv2-cli: missing command (try 'qiv2-cli --help')" << Qt::endl;
        return kExitUsage;
    }
    const QString name = words.first();
    const auto& cmds = commands();
    const auto cmd = std::find_if(cmds.begin(), cmds.end(), [&](const Command& c) { return name == c.name; });
    if (cmd == cmds.end()) {
        err << "qiv2-cli: unknown command " << name << " (try 'qiv2-cli --help')" << Qt::endl;
        return kExitUsage;
    }
    // The command's parser gets only the words after the command name.
    return runCommand(*cmd, words.mid(1), out, err);
}
