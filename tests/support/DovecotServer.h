#pragma once

#include "TestPki.h"

#include <QList>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

struct DovecotUser {
    QString name{};
    QString password{};   // anything but ':' and line breaks (passwd-file syntax)
    QString quotaRule{};  // e.g. "*:storage=1G" or "*:storage=1G:messages=10"; empty: the user has no quota
    qint64 mailBytes = 0; // size of each message put into INBOX before start() returns
    int messages = 1;     // how many such messages
    // A rule for a second quota root, "Domain quota" (e.g. "*:storage=100K"). When any user has one, every
    // user's INBOX has both roots.
    QString domainQuotaRule{};
};

// Where files for Dovecot's own users go: the temporary folder when they can reach it, else /tmp.
QString ServerTempRoot();

// A private Dovecot IMAP server for integration tests: its own folder, config, users, certificates
// and 127.0.0.1 listeners on free ports. Needs root (it is started as root and drops to the
// dovecot / dovenull users like a packaged one). Not thread-safe: use it from one thread, one that
// outlives it (the master is told to quit when the thread that started it ends).
class DovecotServer {
public:
    struct Options {
        // Also listen with implicit TLS on 127.0.0.1:993. If that port cannot be had, start()
        // still succeeds without it and port993Error() says why.
        bool listenOn993 = false;
        QString authMechanisms = QStringLiteral("plain login");
        // Appended to dovecot.conf: later settings override earlier ones, extra passdb blocks
        // are tried after the built-in passwd-file one.
        QString extraConfig{};
    };

    explicit DovecotServer(QList<DovecotUser> users) : DovecotServer(std::move(users), Options()) {}
    DovecotServer(QList<DovecotUser> users, Options options);
    ~DovecotServer(); // stops the server and waits for the master to exit
    DovecotServer(const DovecotServer&) = delete;
    DovecotServer& operator=(const DovecotServer&) = delete;

    // Returns once every listener has sent its greeting to a warm-up connection and the users'
    // mail is stored. On failure: false, errorString(), and the Dovecot log is printed.
    bool start();
    void stop();
    bool isRunning() const { return m_master.state() != QProcess::NotRunning; }
    QString errorString() const { return m_error; }

    quint16 startTlsPort() const { return m_startTlsPort; } // plaintext, STARTTLS offered
    quint16 implicitTlsPort() const { return m_implicitTlsPort; }
    quint16 noTlsPort() const { return m_noTlsPort; } // plaintext, no STARTTLS
    bool listensOn993() const { return m_on993; }
    QString port993Error() const { return m_port993Error; } // empty unless 993 was asked for and failed

    const TestPki& pki() const { return m_pki; }
    QString caCertPath() const { return m_pki.caCertPath(); }
    QString folder() const { return m_dir.path(); }
    QString configPath() const { return m_dir.filePath("dovecot.conf"); }
    QString logText() const;

    // Runs doveadm against this instance. output gets stdout and stderr.
    bool doveadm(const QStringList& args, const QByteArray& input = {}, QByteArray* output = nullptr);
    // Adds count messages of about bytes each to the user's INBOX, bypassing quota, and updates the usage.
    bool storeMail(const QString& user, qint64 bytes, int count = 1);

private:
    bool prepareFiles();
    bool writeConfig(bool with993);
    bool launchAndWait(bool* bindClash);
    bool warmUp(quint16 port, bool tls, int timeoutMs);
    bool warmUpLogin(const DovecotUser& user, int timeoutMs);
    bool fail(const QString& message);

    QTemporaryDir m_dir;
    TestPki m_pki;
    QList<DovecotUser> m_users;
    Options m_options;
    QProcess m_master;
    QString m_error;
    QString m_port993Error;
    QString m_instance;
    quint16 m_startTlsPort = 0;
    quint16 m_implicitTlsPort = 0;
    quint16 m_noTlsPort = 0;
    bool m_on993 = false;
    unsigned m_uid = 0;
    unsigned m_gid = 0;
};
