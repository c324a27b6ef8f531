/*
 * Sets up and runs a private Dovecot IMAP server for integration tests, all inside one temporary
 * folder. start() first calls prepareFiles() (folders, certificates, the users file and homes). It
 * then tries up to five times to pick free ports, writeConfig(), and launchAndWait(); the latter
 * starts the master and waits for every listener's greeting and one login. Last it stores each
 * user's filler mail through doveadm. Helpers report problems in m_error, and fail() copies a
 * message there, prints the Dovecot log and stops the master, so a failed start leaves no process
 * behind.
 */
#include "DovecotServer.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSslSocket>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <algorithm>

#include <csignal>
#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// QTemporaryDir replaces the XXXXXX with random characters, and the constructor reuses them as the
// instance name: "/tmp/qiv2-dovecot-aB3xYz" gives "qiv2-aB3xYz".
QString tempTemplate() {
    return ServerTempRoot() + QStringLiteral("/qiv2-dovecot-XXXXXX");
}

} // namespace

// Returns QDir::tempPath() only when it is at most 40 characters long and every folder on the way
// to it can be searched by other users; in every other case it returns "/tmp".
QString ServerTempRoot() {
    const QString root = QDir::tempPath();
    // Dovecot's UNIX sockets live in base_dir and socket paths are limited to 108 bytes, so a long
    // TMPDIR would break it.
    if (root.size() > 40)
        return QStringLiteral("/tmp");
    // Its processes run as dovecot and dovenull: a private TMPDIR (0700, as mktemp -d or pam_tmpdir make
    // it) keeps them out.
    for (QString dir = root; dir != QStringLiteral("/"); dir = QFileInfo(dir).path()) {
        struct stat st;
        if (::stat(QFile::encodeName(dir).constData(), &st) != 0 || !(st.st_mode & S_IXOTH))
            return QStringLiteral("/tmp");
    }
    return root;
}

namespace {

// Looks in PATH first, then in the sbin and bin folders. If both fail it returns the bare name, so
// QProcess still tries it and its start error ends up in m_error.
QString findTool(const QString& name) {
    QString path = QStandardPaths::findExecutable(name);
    if (path.isEmpty())
        path = QStandardPaths::findExecutable(name, {"/usr/sbin", "/usr/bin", "/usr/local/sbin"});
    return path.isEmpty() ? name : path;
}

// Sets *error only on failure; a short write counts as a failure too.
bool writeFile(const QString& path, const QByteArray& data, QString* error) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(data) != data.size()) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

// Reserves distinct free ports by holding them all open at once, then lets them go for Dovecot.
// Another process can grab one in between; start() retries on a bind clash.
QList<quint16> pickFreePorts(int count) {
    // Each server stays listening until all are bound, so port 0 gives a different port each time.
    // A failed listen() just returns fewer than count ports, which start() treats as an error.
    QList<QTcpServer*> servers;
    QList<quint16> ports;
    for (int i = 0; i < count; ++i) {
        auto* server = new QTcpServer;
        if (server->listen(QHostAddress::LocalHost, 0))
            ports << server->serverPort();
        servers << server;
    }
    qDeleteAll(servers);
    return ports;
}

// Builds a 110-byte header and then appends 77-byte lines until the size reaches bytes. For bytes
// = 1000 that is 12 lines, 1034 bytes in all; for bytes up to 110 it is the header alone.
QByteArray fillerMessage(qint64 bytes) {
    QByteArray message = "From: Qiv2 Test <test@example.com>\n"
                         "To: user@example.com\n"
                         "Subject: Filler\n"
                         "Date: Mon, 1 Jan 2024 00:00:00 +0000\n"
                         "\n";
    const QByteArray line = QByteArray(76, 'x') + '\n';
    message.reserve(bytes + line.size());
    while (message.size() < bytes)
        message += line;
    return message;
}

} // namespace

// m_pki is built from m_dir.path(), so m_dir must stay declared before m_pki.
DovecotServer::DovecotServer(QList<DovecotUser> users, Options options)
    : m_dir(tempTemplate()), m_pki(m_dir.path() + "/pki"), m_users(std::move(users)),
      m_options(std::move(options)) {
    m_instance = "qiv2-" + QDir(m_dir.path()).dirName().section('-', -1);
}

DovecotServer::~DovecotServer() {
    stop();
}

// Always returns false, so callers can write "return fail(...)".
bool DovecotServer::fail(const QString& message) {
    m_error = message;
    qWarning().noquote().nospace() << "DovecotServer: " << message << "\n--- Dovecot log ---\n" << logText();
    stop();
    return false;
}

// Files that do not exist yet are skipped, so the text is empty before the first launch.
QString DovecotServer::logText() const {
    QString text;
    for (const char* name : {"master.out", "dovecot.log"}) {
        QFile file(m_dir.filePath(QLatin1String(name)));
        if (file.open(QIODevice::ReadOnly))
            text += QString::fromUtf8(file.readAll());
    }
    return text;
}

// The root check comes after the folders are made, so the error path still has a folder whose log
// fail() can read.
bool DovecotServer::prepareFiles() {
    if (!m_dir.isValid())
        return fail("cannot create a temporary folder: " + m_dir.errorString());
    // The server processes run as dovecot / dovenull and must get through the folder to the
    // users file and the homes; QTemporaryDir makes it 0700.
    QFile::setPermissions(m_dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                            QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                            QFile::ExeOther);
    const QDir dir(m_dir.path());
    for (const char* sub : {"pki", "run", "state", "home"}) {
        if (!dir.mkpath(QLatin1String(sub)))
            return fail(QStringLiteral("cannot create %1").arg(dir.filePath(QLatin1String(sub))));
    }
    if (geteuid() != 0)
        return fail("a private Dovecot needs to be started as root");
    if (!m_pki.generate())
        return fail(m_pki.errorString());
    const passwd* mailOwner = getpwnam("dovecot");
    if (!mailOwner || !getpwnam("dovenull"))
        return fail("the users dovecot and dovenull are missing: is dovecot-imapd installed?");
    // The uid and gid of the dovecot user own every home and appear in every users line.
    m_uid = mailOwner->pw_uid;
    m_gid = mailOwner->pw_gid;

    QByteArray users;
    for (const DovecotUser& user : std::as_const(m_users)) {
        // The name is both a passwd-file field and a folder name under home/, hence no ':', '/' or
        // whitespace.
        static const QRegularExpression badName(QStringLiteral("[:/\\s]"));
        static const QRegularExpression badPassword(QStringLiteral("[:\r\n]"));
        if (user.name.isEmpty() || user.name.contains(badName) || user.password.contains(badPassword))
            return fail(
                QStringLiteral("user %1: name or password not possible in a passwd-file").arg(user.name));
        const QString home = dir.filePath("home/" + user.name);
        if (!dir.mkpath(home) || ::chown(QFile::encodeName(home).constData(), m_uid, m_gid) != 0)
            return fail("cannot create the home " + home);
        // Concatenated, not arg(): a password may contain "%1".
        QString line = user.name + ":{PLAIN}" + user.password + ':' + QString::number(m_uid) + ':' +
                       QString::number(m_gid) + "::" + home + "::";
        // Only the userdb_ prefix makes it a userdb field; a bare quota_rule= is ignored.
        QStringList fields;
        if (!user.quotaRule.isEmpty())
            fields << "userdb_quota_rule=" + user.quotaRule;
        if (!user.domainQuotaRule.isEmpty())
            fields << "userdb_quota2_rule=" + user.domainQuotaRule;
        line += fields.join(u' ');
        users += line.toUtf8() + '\n';
    }
    // fail() runs only when writeFile() returns false, and it logs the message that writeFile()
    // stored in m_error.
    return writeFile(dir.filePath("users"), users, &m_error) || fail(m_error);
}

// The first arg() call fills %1 to %5. Each later arg() call fills the lowest placeholder still
// left, so they fill %6, %7, %8 and %9 in that order. Dovecot's own "%u" is not a Qt placeholder
// and stays as it is.
bool DovecotServer::writeConfig(bool with993) {
    const QString dir = m_dir.path();
    QString conf =
        QStringLiteral(R"(instance_name = %1
base_dir = %2/run
state_dir = %2/state
log_path = %2/dovecot.log
protocols = imap
listen = 127.0.0.1

ssl = yes
ssl_cert = <%3
ssl_key = <%4
ssl_min_protocol = TLSv1.2

disable_plaintext_auth = no
auth_mechanisms = %5
auth_failure_delay = 0
# Without this, a pre-forked imap process may wait 5 s on the stats socket while the server stops.
stats_writer_socket_path =

# Started as root: the usual unprivileged users, no chroot (the folder is not prepared for one).
default_internal_user = dovecot
default_login_user = dovenull
first_valid_uid = 1
first_valid_gid = 1

mail_location = maildir:~/Maildir
namespace inbox {
  inbox = yes
}
mail_plugins = $mail_plugins quota
protocol imap {
  mail_plugins = $mail_plugins imap_quota
  mail_max_userip_connections = 100
}
plugin {
  quota = count:User quota
  quota_vsizes = yes
}

passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%u %2/users
  mechanisms = plain login
}
userdb {
  driver = passwd-file
  args = username_format=%u %2/users
}

# One long-lived login process and pre-forked imap processes: much faster than a fork per client.
service imap-login {
  chroot =
  service_count = 0
  process_min_avail = 1
  inet_listener imap {
    address = 127.0.0.1
    port = %6
  }
  inet_listener imaps {
    address = 127.0.0.1
    port = %7
    ssl = yes
  }
%9}
# A second login service with TLS switched off, so its listener does not offer STARTTLS.
service imap-login-notls {
  executable = imap-login -o ssl=no
  protocol = imap
  user = $default_login_user
  chroot =
  service_count = 0
  process_min_avail = 1
  inet_listener imap-notls {
    address = 127.0.0.1
    port = %8
  }
}
service imap {
  process_min_avail = 2
}
# No growing delay after failed logins from 127.0.0.1.
service anvil {
  chroot =
  unix_listener anvil-auth-penalty {
    mode = 0
  }
}
)")
            .arg(m_instance, dir, m_pki.serverCertPath(), m_pki.serverKeyPath(), m_options.authMechanisms)
            .arg(m_startTlsPort)
            .arg(m_implicitTlsPort)
            .arg(m_noTlsPort)
            .arg(with993 ? QStringLiteral("  inet_listener imaps993 {\n"
                                          "    address = 127.0.0.1\n"
                                          "    port = 993\n"
                                          "    ssl = yes\n"
                                          "  }\n")
                         : QString());
    // A second quota root is needed only when some user has a domain rule. Adding it puts both
    // roots on every user.
    if (std::any_of(m_users.cbegin(), m_users.cend(),
                    [](const DovecotUser& user) { return !user.domainQuotaRule.isEmpty(); }))
        conf.replace(QLatin1String("  quota_vsizes = yes\n"),
                     QLatin1String("  quota_vsizes = yes\n  quota2 = count:Domain quota\n"));
    // The extra settings go last, so they override the template above them.
    conf += m_options.extraConfig + '\n';
    return writeFile(configPath(), conf.toUtf8(), &m_error);
}

// Each pass opens a fresh socket and succeeds only on a greeting starting with "* OK". A TLS
// attempt uses the PKI's client configuration and expects "localhost" as the peer name.
bool DovecotServer::warmUp(quint16 port, bool tls, int timeoutMs) {
    const QDeadlineTimer deadline(timeoutMs);
    QString problem = "no connection";
    while (!deadline.hasExpired()) {
        QSslSocket socket;
        if (tls) {
            socket.setSslConfiguration(m_pki.clientConfiguration());
            socket.connectToHostEncrypted("127.0.0.1", port, "localhost");
        } else {
            socket.connectToHost(QHostAddress::LocalHost, port);
        }
        // qMax(1, ...) keeps every wait at 1 ms or more, even once the deadline's remaining time
        // has reached 0.
        if (socket.waitForConnected(qMax(1, int(deadline.remainingTime())))) {
            while (!socket.canReadLine() && socket.waitForReadyRead(qMax(1, int(deadline.remainingTime())))) {
            }
            if (socket.canReadLine() && socket.readLine().startsWith("* OK"))
                return true;
            if (!socket.sslHandshakeErrors().isEmpty()) {
                // Retrying cannot fix a certificate problem.
                m_error = QStringLiteral("TLS on port %1 failed: %2").arg(port).arg(socket.errorString());
                return false;
            }
            problem = socket.errorString();
        }
        // Once the master has exited no listener can come up, so the loop stops at once instead of
        // waiting out the deadline.
        if (m_master.state() == QProcess::NotRunning || m_master.waitForFinished(0)) {
            m_error = QStringLiteral("dovecot exited with code %1").arg(m_master.exitCode());
            return false;
        }
        // A 20 ms pause between attempts keeps the loop from spinning while Dovecot binds its
        // ports.
        QThread::msleep(20);
    }
    m_error = QStringLiteral("no greeting on port %1: %2").arg(port).arg(problem);
    return false;
}

bool DovecotServer::launchAndWait(bool* bindClash) {
    *bindClash = false;
    // Removes the log of an earlier attempt, so an old "Address already in use" line cannot be
    // taken for a new clash.
    QFile::remove(m_dir.filePath("dovecot.log"));
    // Foreground (-F) so the master is our child: we see it exit and can wait for it. The master
    // keeps stderr open, so it goes to a file, never to a pipe that someone would read.
    m_master.setProgram(findTool("dovecot"));
    m_master.setArguments({"-F", "-c", configPath()});
    m_master.setStandardInputFile(QProcess::nullDevice());
    m_master.setProcessChannelMode(QProcess::MergedChannels);
    m_master.setStandardOutputFile(m_dir.filePath("master.out"));
    // Should the test process die, the master goes too instead of holding the ports forever.
    m_master.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    m_master.start();
    if (!m_master.waitForStarted(30000)) {
        m_error = "dovecot could not be started: " + m_master.errorString();
        return false;
    }

    struct Listener {
        quint16 port;
        bool tls;
    };
    // The 993 listener is checked only when this attempt put it into the config.
    QList<Listener> listeners{{m_startTlsPort, false}, {m_implicitTlsPort, true}, {m_noTlsPort, false}};
    if (m_on993)
        listeners.append({993, true});
    // One 60-second deadline covers all the listeners and the warm-up login together.
    const QDeadlineTimer deadline(60000);
    for (const Listener& listener : std::as_const(listeners)) {
        if (!warmUp(listener.port, listener.tls, qMax(1, int(deadline.remainingTime())))) {
            // A bind clash makes the master exit, so only an exited master has its log searched. A
            // master that is still running but silent is stopped, so no process is left behind.
            if (m_master.state() == QProcess::NotRunning)
                *bindClash = logText().contains("Address already in use");
            else
                stop();
            return false;
        }
    }
    // The first login starts the authentication processes: seconds on a busy machine, which a test's
    // own time-out must not pay for.
    if (!m_users.isEmpty() && !warmUpLogin(m_users.first(), qMax(1, int(deadline.remainingTime())))) {
        stop();
        return false;
    }
    return true;
}

// Uses the no-TLS port, so no certificate setup is needed. The answer lambda returns the first
// line that starts with tag, or an empty array when the connection drops or the deadline passes.
bool DovecotServer::warmUpLogin(const DovecotUser& user, int timeoutMs) {
    const QDeadlineTimer deadline(timeoutMs);
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, m_noTlsPort);
    auto answer = [&](const QByteArray& tag) {
        while (socket.state() == QAbstractSocket::ConnectedState && !deadline.hasExpired()) {
            while (socket.canReadLine()) {
                const QByteArray line = socket.readLine();
                if (line.startsWith(tag))
                    return line;
            }
            socket.waitForReadyRead(qMax(1, int(deadline.remainingTime())));
        }
        return QByteArray();
    };
    if (!socket.waitForConnected(timeoutMs) || answer("* ").isEmpty()) {
        m_error = QStringLiteral("no greeting for the first login: ") + socket.errorString();
        return false;
    }
    const QByteArray name = user.name.toUtf8();
    const QByteArray password = user.password.toUtf8();
    // Literals: a password may hold quotes or backslashes.
    socket.write("w1 LOGIN {" + QByteArray::number(name.size()) + "+}\r\n" + name + " {" +
                 QByteArray::number(password.size()) + "+}\r\n" + password + "\r\n");
    // Any tagged reply counts, including NO. The point is only to have the authentication
    // processes started.
    const QByteArray done = answer("w1 ");
    socket.write("w2 LOGOUT\r\n");
    answer("w2 ");
    if (done.isEmpty()) {
        m_error = QStringLiteral("no answer to the first login");
        return false;
    }
    return true;
}

// Calling it while the server runs changes nothing. Otherwise the errors of an earlier run are
// cleared first.
bool DovecotServer::start() {
    if (isRunning())
        return true;
    m_error.clear();
    m_port993Error.clear();
    if (!prepareFiles())
        return false;

    // Port 993 is probed before every attempt. If it cannot be bound, it is dropped for the rest
    // of this start() and port993Error() explains why.
    bool want993 = m_options.listenOn993;
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (want993) {
            QTcpServer probe;
            if (!probe.listen(QHostAddress::LocalHost, 993)) {
                m_port993Error = "cannot listen on 127.0.0.1:993: " + probe.errorString();
                want993 = false;
            }
        }
        // New ports on every attempt, because a clash means another process took one of the
        // previous ones.
        const QList<quint16> ports = pickFreePorts(3);
        if (ports.size() != 3)
            return fail("no free ports on 127.0.0.1");
        m_startTlsPort = ports[0];
        m_implicitTlsPort = ports[1];
        m_noTlsPort = ports[2];
        m_on993 = want993;
        if (!writeConfig(want993))
            return fail(m_error);

        bool bindClash = false;
        // Mail is stored only after the server is up, because doveadm needs the running instance.
        if (launchAndWait(&bindClash)) {
            m_error.clear();
            for (const DovecotUser& user : std::as_const(m_users)) {
                if (user.mailBytes > 0 && !storeMail(user.name, user.mailBytes, user.messages))
                    return fail("cannot store mail for " + user.name + ": " + m_error);
            }
            return true;
        }
        // Only a bind clash is worth retrying; any other failure ends start() here.
        if (!bindClash)
            return fail(m_error);
        // When the clash was on port 993, the next attempt leaves that listener out instead of
        // failing again.
        if (want993 && logText().contains("127.0.0.1, 993) failed")) {
            m_port993Error = "127.0.0.1:993 is taken by another process";
            want993 = false;
        }
    }
    return fail("every attempt met a port already in use");
}

void DovecotServer::stop() {
    if (m_master.state() == QProcess::NotRunning)
        return;
    // On SIGTERM the master stops its children before it exits itself.
    m_master.terminate();
    // Gives the master 30 s to stop its children, then sends SIGKILL and waits up to 10 s more.
    if (!m_master.waitForFinished(30000)) {
        m_master.kill();
        m_master.waitForFinished(10000);
    }
}

// "-c configPath()" points doveadm at this instance's config. The input is written to its standard
// input, which is then closed.
bool DovecotServer::doveadm(const QStringList& args, const QByteArray& input, QByteArray* output) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(findTool("doveadm"), QStringList{"-c", configPath()} + args);
    if (!process.waitForStarted(30000)) {
        m_error = "doveadm could not be started: " + process.errorString();
        return false;
    }
    process.write(input);
    process.closeWriteChannel();
    // The output is read even after a time-out, so the error message can show what doveadm printed
    // before it was killed.
    const bool finished = process.waitForFinished(120000);
    const QByteArray out = process.readAll();
    if (output)
        *output = out;
    if (!finished) {
        process.kill();
        process.waitForFinished();
    }
    if (!finished || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        m_error = QStringLiteral("doveadm %1 failed: %2").arg(args.join(' '), QString::fromUtf8(out));
        return false;
    }
    return true;
}

// With count 0 nothing is saved, and only the usage is recalculated.
bool DovecotServer::storeMail(const QString& user, qint64 bytes, int count) {
    // Saved with the quota plugin off, so users can be put over their limit.
    for (int i = 0; i < count; ++i)
        if (!doveadm({"-o", "mail_plugins=", "save", "-u", user}, fillerMessage(bytes)))
            return false;
    return doveadm({"quota", "recalc", "-u", user});
}
