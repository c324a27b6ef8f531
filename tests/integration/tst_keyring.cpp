// Secrets in the desktop keyring: a real gnome-keyring-daemon on a private session bus (tests/support/
// with-keyring), a real Dovecot for the passwords, and secret-tool for what the keyring holds.
#include "CliRun.h"
#include "DovecotServer.h"
#include "FakeImapServer.h"
#include "KeyringTestSupport.h"
#include "LogTail.h"
#include "OAuth2Peers.h"
#include "TestFiles.h"
#include "TestHome.h"
#include "config/Configuration.h"
#include "imap/IMAPQuotaHelper.h"
#include "storage/AccountsFile.h"
#include "storage/ImportExport.h"
#include "storage/Scrambler.h"
#include "storage/Secrets.h"
#include "storage/SecretsStoreSwitch.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <atomic>
#include <csignal>

namespace {

const QString kAlicePassword = QStringLiteral("alice-Secret1");
const QString kBobToken = QStringLiteral("bob-Refresh-Token-7");
const QString kProtection = QStringLiteral("reveal-Guard-3");

QJsonObject fileJson(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(f.readAll()).object() : QJsonObject();
}

QByteArray fileBytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

class TestKeyring : public QObject {
    Q_OBJECT
    TestHome home;
    std::unique_ptr<DovecotServer> dovecot;
    std::shared_ptr<FaultyStore> store;
    QString tlsConfig;

    void useStore(bool keyring) {
        home.writeConfig(tlsConfig + "[Secrets]\nStore=" + (keyring ? "keyring" : "file") + "\n");
    }

    TMailAccount alice() const {
        TMailAccount a;
        a.Host = QStringLiteral("127.0.0.1");
        a.Port = dovecot->noTlsPort();
        a.User = QStringLiteral("alice");
        a.Password = kAlicePassword;
        a.SSL_Required = false;
        a.Timeout_Seconds = 5;
        return a;
    }

    static TMailAccount bob() {
        TMailAccount b;
        b.Host = QStringLiteral("imap.example.org");
        b.User = QStringLiteral("bob@example.org");
        b.AuthMethod = amOAuth2;
        b.OAuth2Provider = opGoogle;
        b.RefreshToken = kBobToken;
        return b;
    }

    static TMailAccount carol() {
        TMailAccount c;
        c.Host = QStringLiteral("imap.example.net");
        c.User = QStringLiteral("carol");
        c.Password = QStringLiteral("carol-Secret2");
        return c;
    }

    // alice and bob with the protection password, in memory.
    void setUpAccounts() {
        TheSettings = TConfigData();
        SetProtectionPassword(kProtection);
        MailAccounts.Clear();
        MailAccounts.Add(alice());
        MailAccounts.Add(bob());
    }

    // The accounts file read again gives alice and bob with every secret, and alice's check goes through.
    void verifyWorkingAccounts() {
        MailAccounts.Clear();
        QCOMPARE(LoadAccountsFromFile(GetAccountsFilePath()), TLoadResult::Loaded);
        QCOMPARE(MailAccounts.Get(0), alice());
        QCOMPARE(MailAccounts.Get(1), bob());
        QVERIFY(VerifyProtectionPassword(kProtection));
        const TQuota q = check(MailAccounts.Get(0));
        QVERIFY2(!q.EndWithError, qPrintable(q.Error));
    }

    static TQuota check(const TMailAccount& a) {
        TQuota q;
        ConnectAndGetQuota(a, q);
        return q;
    }

private slots:
    void initTestCase() {
        dovecot = std::make_unique<DovecotServer>(
            QList<DovecotUser>{{"alice", kAlicePassword, "*:storage=1G", 1024 * 1024}});
        QVERIFY2(dovecot->start(), qPrintable(dovecot->errorString()));
        tlsConfig = "[TLS]\nExtraCAFile=" + dovecot->caCertPath() + "\n";
        QVERIFY2(TKeychainSecretStore().Unavailable().isEmpty(),
                 "no Secret Service: run through with-keyring");
    }

    // Each case starts with an empty keyring and no accounts file, in file mode.
    void init() {
        store = std::make_shared<FaultyStore>();
        SetKeyringStore(store);
        clearKeyring();
        QFile::remove(GetAccountsFilePath());
        useStore(false);
    }

    void cleanupTestCase() {
        // No secret of the tests in the log, whatever it went through.
        const QByteArray log = fileBytes(GetLogFilePath());
        for (const QString& secret : {kAlicePassword, kBobToken, kProtection, carol().Password})
            QVERIFY2(!log.contains(secret.toUtf8()), qPrintable(secret));
    }

    void roundTrip() {
        useStore(true);
        setUpAccounts();
        SaveAccountsToFile(GetAccountsFilePath());

        const QJsonObject json = fileJson(GetAccountsFilePath());
        QCOMPARE(json["Settings"]["PasswordViewProtectionPassword"].toString(), QString());
        for (const QJsonValue& a : json["Accounts"].toArray()) {
            QCOMPARE(a["Password"].toString(), QString());
            QCOMPARE(a["RefreshToken"].toString(), QString());
            QVERIFY(!a["Host"].toString().isEmpty());
        }

        const QString alicePort = QString::number(dovecot->noTlsPort());
        const KeyringContents keyring = keyringContents();
        QCOMPARE(keyring.secretByLabel,
                 (QMap<QString, QString>{
                     {"Qiv2: IMAP password for alice on 127.0.0.1", kAlicePassword},
                     {"Qiv2: OAuth2 refresh token for bob@example.org on imap.example.org", kBobToken},
                     {"Qiv2: password-reveal protection password", kProtection}}));
        QCOMPARE(keyringLookup("imap-password alice on 127.0.0.1:" + alicePort), kAlicePassword);
        QCOMPARE(keyringLookup("oauth2-refresh-token bob@example.org on imap.example.org:993"), kBobToken);
        for (const QString& secret : {kAlicePassword, kBobToken, kProtection})
            QVERIFY(!keyring.attributes.contains(secret));

        verifyWorkingAccounts();
    }

    // A failure half-way through a switch leaves the accounts file, qiv2.conf and the keyring as they were;
    // the next try goes through.
    void switchFileToKeyring() {
        setUpAccounts();
        SaveAccountsToFile(GetAccountsFilePath());
        const QByteArray before = fileBytes(GetAccountsFilePath());
        const QByteArray configBefore = fileBytes(GetConfigFilePath());

        store->failWrite = 2;
        QVERIFY_THROWS_EXCEPTION(TQiv2Error, SwitchSecretsStore(true));
        QCOMPARE(fileBytes(GetAccountsFilePath()), before);
        QCOMPARE(fileBytes(GetConfigFilePath()), configBefore);
        QVERIFY(!SecretsInKeyring());
        QVERIFY(keyringContents().secretByLabel.isEmpty());

        store->failWrite = 0;
        SwitchSecretsStore(true);
        QVERIFY(SecretsInKeyring());
        QVERIFY(fileBytes(GetConfigFilePath()).contains("[Secrets]\nStore=keyring\n"));
        QVERIFY(
            fileBytes(GetConfigFilePath()).startsWith(configBefore.left(configBefore.indexOf("[Secrets]"))));
        QCOMPARE(keyringContents().secretByLabel.size(), 3);
        QVERIFY(!fileBytes(GetAccountsFilePath()).contains(kScrambledPrefix));
    }

    void switchKeyringToFile() {
        useStore(true);
        setUpAccounts();
        SaveAccountsToFile(GetAccountsFilePath());
        const TSecretId bobToken{TSecretKind::RefreshToken, bob().Host, bob().Port, bob().User};
        store->lockedKey = bobToken.Key();
        QCOMPARE(LoadAccountsFromFile(GetAccountsFilePath()), TLoadResult::Loaded);
        const QByteArray before = fileBytes(GetAccountsFilePath());

        // The locked item: its account cannot be checked, and the file cannot take the secrets yet.
        QCOMPARE(check(MailAccounts.Get(1)).Error, QStringLiteral("the desktop keyring is locked"));
        QVERIFY_THROWS_EXCEPTION(TQiv2Error, SwitchSecretsStore(false));
        QCOMPARE(fileBytes(GetAccountsFilePath()), before);
        QVERIFY(SecretsInKeyring());
        QCOMPARE(keyringContents().secretByLabel.size(), 3);

        // Unlocked now: the switch reads the item again and moves everything into the file.
        store->lockedKey.clear();
        SwitchSecretsStore(false);
        QVERIFY(!SecretsInKeyring());
        QVERIFY(keyringContents().secretByLabel.isEmpty());
        MailAccounts.Clear();
        QCOMPARE(LoadAccountsFromFile(GetAccountsFilePath()), TLoadResult::Loaded);
        QCOMPARE(MailAccounts.Get(1).RefreshToken, kBobToken);
        QCOMPARE(MailAccounts.Get(0).Password, kAlicePassword);
        QVERIFY(VerifyProtectionPassword(kProtection));
    }

    void removeAndEditMoveItems() {
        useStore(true);
        setUpAccounts();
        SaveAccountsToFile(GetAccountsFilePath());

        TMailAccount edited = MailAccounts.Get(0);
        edited.User = QStringLiteral("alice2");
        edited.Port = 1143;
        MailAccounts.Set(0, edited);
        MailAccounts.Delete(1);
        SaveAccountsToFile(GetAccountsFilePath());

        QCOMPARE(keyringContents().secretByLabel,
                 (QMap<QString, QString>{{"Qiv2: IMAP password for alice2 on 127.0.0.1", kAlicePassword},
                                         {"Qiv2: password-reveal protection password", kProtection}}));
        QCOMPARE(keyringLookup("imap-password alice2 on 127.0.0.1:1143"), kAlicePassword);
    }

    // An export holds the secrets scrambled, so a file-mode installation imports it with working passwords;
    // a keyring-mode import puts them into the keyring.
    void exportFromKeyringImportsAnywhere() {
        useStore(true);
        setUpAccounts();
        SaveAccountsToFile(GetAccountsFilePath());
        MailAccounts.Clear();
        LoadAccountsFromFile(GetAccountsFilePath());
        const QString exported = home.home() + "/export.qiv";
        ExportAccounts(exported);
        QVERIFY(fileBytes(exported).contains(EncryptPwd(kAlicePassword).toUtf8()));

        for (const bool keyring : {false, true}) {
            init();
            useStore(keyring);
            MailAccounts.Clear();
            TAccountsImport import(exported, GetAccountsFilePath());
            QCOMPARE(import.Run(), 2);
            QCOMPARE(fileBytes(GetAccountsFilePath()).contains(kScrambledPrefix), !keyring);
            QCOMPARE(keyringContents().secretByLabel.size(), keyring ? 3 : 0);
            MailAccounts.Clear();
            LoadAccountsFromFile(GetAccountsFilePath());
            const TQuota q = check(MailAccounts.Get(0));
            QVERIFY2(!q.EndWithError, qPrintable(q.Error));
            QVERIFY(q.Used > 0);
        }
    }

    // The backup an import writes carries the secrets scrambled, whatever the store: the save after the
    // import removes the items no imported account uses, and only the backup holds them then. Importing it
    // gives working accounts again, their secrets back in the keyring.
    void importBackupKeepsTheSecrets() {
        useStore(true);
        setUpAccounts();
        SaveAccountsToFile(GetAccountsFilePath());
        MailAccounts.Clear();
        LoadAccountsFromFile(GetAccountsFilePath());
        const QString other = home.home() + "/other.qiv";
        writeBytes(other, SerializeAccounts(TConfigData(), {carol()}));

        TAccountsImport import(other, GetAccountsFilePath());
        const QString backup = import.WriteBackup();
        QCOMPARE(import.Run(), 1);
        for (const QString& secret : {kAlicePassword, kBobToken, kProtection})
            QVERIFY2(fileBytes(backup).contains(EncryptPwd(secret).toUtf8()), qPrintable(secret));
        const QStringList items = keyringContents().secretByLabel.keys();
        QVERIFY(items.contains("Qiv2: IMAP password for carol on imap.example.net"));
        QVERIFY(!items.contains("Qiv2: IMAP password for alice on 127.0.0.1"));
        QVERIFY(!items.contains("Qiv2: OAuth2 refresh token for bob@example.org on imap.example.org"));

        TAccountsImport restore(backup, GetAccountsFilePath());
        QVERIFY(!restore.WriteBackup().isEmpty());
        QCOMPARE(restore.Run(), 2);
        QCOMPARE(keyringContents().secretByLabel.size(), 3);
        verifyWorkingAccounts();
    }

    // The items belong to the program's own accounts file: another file named on the command line (here a
    // copy of it) is written as the file store writes, its secrets scrambled in it, and no item the own file
    // uses goes.
    void fileNamedOnTheCommandLineLeavesTheKeyring() {
        useStore(true);
        setUpAccounts();
        SaveAccountsToFile(GetAccountsFilePath());
        const QByteArray own = fileBytes(GetAccountsFilePath());
        const QString scratch = home.home() + "/scratch.qiv";
        QFile::remove(scratch);
        QVERIFY(QFile::copy(GetAccountsFilePath(), scratch));
        const QString other = home.home() + "/other.qiv";
        writeBytes(other, SerializeAccounts(TConfigData(), {carol()}));
        const QMap<QString, QString> items = keyringContents().secretByLabel;

        const CliRun r = runCli({"import", other, "--accounts", scratch, "--yes"});
        QVERIFY2(r.exitCode == 0, qPrintable(r.err));
        QCOMPARE(keyringContents().secretByLabel, items);
        QVERIFY(fileBytes(scratch).contains(EncryptPwd(carol().Password).toUtf8()));
        QCOMPARE(fileBytes(GetAccountsFilePath()), own);
        const CliRun checked = runCli({"check", "--format", "json", "--host", "127.0.0.1"});
        QVERIFY2(checked.exitCode == 0, qPrintable(checked.out + checked.err));
    }

    void missingItem() {
        useStore(true);
        setUpAccounts();
        SaveAccountsToFile(GetAccountsFilePath());
        secretTool(
            {"clear", "user", "imap-password alice on 127.0.0.1:" + QString::number(dovecot->noTlsPort())});
        const LogTail log;
        MailAccounts.Clear();
        QCOMPARE(LoadAccountsFromFile(GetAccountsFilePath()), TLoadResult::Loaded);
        QVERIFY(log.has("WARN Keyring: no item \"Qiv2: IMAP password for alice on 127.0.0.1\"; the account "
                        "needs its password again"));
        TMailAccount expected = alice();
        expected.Password.clear();
        QCOMPARE(MailAccounts.Get(0), expected);
        QCOMPARE(MailAccounts.Get(1), bob());
        QCOMPARE(check(MailAccounts.Get(0)).Error,
                 QStringLiteral("No password in the desktop keyring for this account: enter it again in the "
                                "account editor"));
        // Nothing else changed: a save keeps the other items and adds none.
        SaveAccountsToFile(GetAccountsFilePath());
        QCOMPARE(keyringContents().secretByLabel.size(), 2);
    }

    // From cron there is no session bus: qiv2-cli reads the file only and says why it cannot check.
    void cliWithoutSessionBus() {
        useStore(true);
        MailAccounts.Clear();
        MailAccounts.Add(alice());
        SaveAccountsToFile(GetAccountsFilePath());

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("LD_DEBUG", "files");
        const CliRun withBus = runCli({"check", "--format", "json"}, env);
        QCOMPARE(withBus.exitCode, 0);
        // The keyring's own module, which a file-store run never loads.
        QVERIFY(withBus.err.contains("/qiv2-keyring.so"));
        QCOMPARE(QJsonDocument::fromJson(withBus.out.toUtf8()).array().at(0)["error"], QJsonValue());

        for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "XDG_RUNTIME_DIR"})
            env.remove(name);
        const CliRun noBus = runCli({"check", "--format", "json"}, env);
        QVERIFY(noBus.exitCode != 0);
        QCOMPARE(QJsonDocument::fromJson(noBus.out.toUtf8()).array().at(0)["error"].toString(),
                 QStringLiteral("The password of this account is kept in the desktop keyring ([Secrets] "
                                "Store=keyring), which cannot be reached here: there is no D-Bus session bus "
                                "(DBUS_SESSION_BUS_ADDRESS is not set, as under cron or ssh)"));
        const CliRun exportNoBus = runCli({"export", home.home() + "/cron.qiv"}, env);
        QVERIFY(exportNoBus.exitCode != 0);
        QVERIFY2(exportNoBus.err.contains("could not be read"), qPrintable(exportNoBus.err));
    }

    // qiv2-cli check in keyring mode has the keyring's D-Bus threads running: a stop signal still stops the
    // check (a server dripping lines, a minute's time-out) and the report comes, as in file mode.
    // A refresh token the provider replaces goes into the keyring at once, and the next check uses it (the
    // provider has spent the old one); the file keeps holding none.
    void rotatedRefreshTokenGoesIntoTheKeyring() {
        OAuth2Peers peers;
        QVERIFY2(peers.start({{"alice", kAlicePassword, "*:storage=1G", 1024 * 1024}}),
                 qPrintable(peers.error));
        home.writeConfig(peers.config(QStringLiteral("unused")) + "[Secrets]\nStore=keyring\n");
        peers.provider->addGrant("rt-keyring-1", "at-keyring-1", "alice");
        TMailAccount a;
        a.Host = QStringLiteral("127.0.0.1");
        a.Port = peers.dovecot->startTlsPort();
        a.User = QStringLiteral("alice");
        a.AuthMethod = amOAuth2;
        a.OAuth2Provider = opMicrosoft;
        a.RefreshToken = QStringLiteral("rt-keyring-1");
        MailAccounts.Clear();
        MailAccounts.Add(a);
        SaveAccountsToFile(GetAccountsFilePath());
        const QString key = "oauth2-refresh-token alice on 127.0.0.1:" + QString::number(a.Port);
        QCOMPARE(keyringLookup(key), a.RefreshToken);

        for (int round = 0; round < 2; ++round) {
            const QString before = keyringLookup(key);
            const CliRun r = runCli({"check", "--format", "json"});
            QVERIFY2(r.exitCode == 0, qPrintable(r.out + r.err));
            const QString after = keyringLookup(key);
            QVERIFY(after != before);
            QVERIFY(peers.provider->issued().contains(after));
            QCOMPARE(fileJson(GetAccountsFilePath())["Accounts"].toArray().at(0)["RefreshToken"].toString(),
                     QString());
        }
    }

    void cliCheckStopsOnSignal() {
        std::atomic<bool> loginArrived = false;
        FakeImapServer::Script script;
        const FakeImapServer::Handler answer = FakeImapServer::answering(FakeImapServer::standardAnswers());
        script.handler = [&](const QByteArray& line) {
            if (FakeImapServer::commandOf(line) != "LOGIN")
                return answer(line);
            loginArrived = true;
            return FakeImapReply::stream({}, "* OK still working\r\n", 200);
        };
        FakeImapServer fake(FakeImapServer::Mode::Plain, script);
        QVERIFY(fake.listen());
        useStore(true);
        MailAccounts.Clear();
        TMailAccount a = alice();
        a.Port = fake.port();
        a.Timeout_Seconds = 60;
        MailAccounts.Add(a);
        SaveAccountsToFile(GetAccountsFilePath());

        QProcess p;
        p.start(QStringLiteral(QIV2_CLI), {"check", "--format", "json"});
        QVERIFY(QTest::qWaitFor([&] { return loginArrived.load(); }, 20000));
        ::kill(pid_t(p.processId()), SIGTERM);
        QVERIFY2(p.waitForFinished(20000), "the stop did not end the check");
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 2);
        const QJsonArray results = QJsonDocument::fromJson(p.readAllStandardOutput()).array();
        QCOMPARE(results.at(0)["error"].toString(), QString("Cancelled by user"));
        QVERIFY(fake.receivedLines().value(0).endsWith(" \"" + kAlicePassword.toUtf8() + '"'));
    }

    // Last: once locked, the keyring cannot be unlocked again without a person at the desktop's prompt (and
    // here the prompt cannot open at all, which counts as dismissed).
    void lockedKeyring() {
        useStore(true);
        setUpAccounts();
        SaveAccountsToFile(GetAccountsFilePath());
        QCOMPARE(QProcess::execute(QStringLiteral("dbus-send"),
                                   {"--session", "--print-reply", "--dest=org.freedesktop.secrets",
                                    "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                                    "array:objpath:/org/freedesktop/secrets/collection/login"}),
                 0);

        const LogTail log;
        MailAccounts.Clear();
        QCOMPARE(LoadAccountsFromFile(GetAccountsFilePath()), TLoadResult::Loaded);
        QVERIFY(log.has("WARN Keyring: cannot read \"Qiv2: IMAP password for alice on 127.0.0.1\": the "
                        "desktop keyring is locked"));
        QCOMPARE(check(MailAccounts.Get(0)).Error, QStringLiteral("the desktop keyring is locked"));
        QCOMPARE(check(MailAccounts.Get(1)).Error, QStringLiteral("the desktop keyring is locked"));

        // The next refresh asks again; a save meanwhile neither writes nor removes an item.
        const int reads = store->reads;
        RetryLockedSecrets();
        QVERIFY(store->reads > reads);
        const int writes = store->writes;
        SaveAccountsToFile(GetAccountsFilePath());
        QCOMPARE(store->writes, writes);
        QVERIFY(!log.text().contains("Keyring: removed"));
    }
};

QTEST_GUILESS_MAIN(TestKeyring)
#include "tst_keyring.moc"
