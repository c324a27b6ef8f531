#include "FakeImapServer.h"

#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTest>
#include <QThread>
#include <QTimer>

namespace {

// Hands accepted descriptors over as QSslSocket, which can be plain, implicit TLS or upgraded.
class Listener : public QTcpServer {
public:
    std::function<void(qintptr)> onIncoming;

protected:
    void incomingConnection(qintptr descriptor) override { onIncoming(descriptor); }
};

} // namespace

class FakeImapServer::Private {
public:
    // Everything below runs on the server thread.
    void accept(qintptr descriptor);
    void readLines(QSslSocket* socket);
    void send(QSslSocket* socket, const FakeImapReply& reply) const;
    void startStream(QSslSocket* socket, const FakeImapReply& reply) const;
    Script currentScript() const {
        QMutexLocker lock(&mutex);
        return script;
    }

    Mode mode;
    QThread thread;
    QObject* context = nullptr; // lives on thread, for running code there
    Listener* listener = nullptr;
    QSslCertificate certificate;
    QSslKey key;
    QString certPath;
    QString keyPath;

    mutable QMutex mutex; // guards everything below
    Script script;
    QString error;
    quint16 port = 0;
    QList<QByteArray> lines;
    int connections = 0;
    int disconnections = 0;
    int handshakes = 0;
    QStringList socketErrors;
};

void FakeImapServer::Private::send(QSslSocket* socket, const FakeImapReply& reply) const {
    QByteArray data = reply.data;
    if (currentScript().twoSegments && data.size() > 1) {
        const qsizetype lf = data.indexOf('\n');
        const qsizetype cut = lf >= 0 && lf + 1 < data.size() ? lf + 1 : data.size() / 2;
        socket->write(data.left(cut));
        socket->flush(); // out at once: nothing is waiting for an acknowledgement yet
        data.remove(0, cut);
    }
    if (!data.isEmpty())
        socket->write(data);
    if (reply.afterSent) {
        socket->flush();
        reply.afterSent();
    }
    if (reply.close)
        socket->disconnectFromHost(); // after the pending data has gone out
    else if (!reply.repeat.isEmpty())
        startStream(socket, reply);
}

void FakeImapServer::Private::startStream(QSslSocket* socket, const FakeImapReply& reply) const {
    if (reply.repeatEveryMs > 0) {
        auto* timer = new QTimer(socket);
        QObject::connect(timer, &QTimer::timeout, socket, [socket, data = reply.repeat] {
            if (socket->state() == QAbstractSocket::ConnectedState)
                socket->write(data);
        });
        timer->start(reply.repeatEveryMs);
        return;
    }
    // A flood: about 64 KiB at a time, topped up whenever what is queued has gone out.
    const QByteArray chunk = reply.repeat.repeated(std::max<qsizetype>(1, 65536 / reply.repeat.size()));
    auto topUp = [socket, chunk] {
        // With TLS what is queued sits encrypted in the plain socket: count it, or the queue only grows.
        if (socket->state() == QAbstractSocket::ConnectedState &&
            socket->bytesToWrite() + socket->encryptedBytesToWrite() < chunk.size())
            socket->write(chunk);
    };
    QObject::connect(socket, &QSslSocket::bytesWritten, socket, topUp);
    QObject::connect(socket, &QSslSocket::encryptedBytesWritten, socket, topUp);
    topUp();
}

void FakeImapServer::Private::accept(qintptr descriptor) {
    auto* socket = new QSslSocket(listener);
    if (!socket->setSocketDescriptor(descriptor)) {
        QMutexLocker lock(&mutex);
        socketErrors << socket->errorString();
        delete socket;
        return;
    }
    {
        QMutexLocker lock(&mutex);
        ++connections;
    }
    const Script script = currentScript();
    FakeImapReply greeting = script.greeting.value_or(FakeImapReply::line(
        mode == Mode::StartTls ? "* OK [CAPABILITY IMAP4rev1 STARTTLS AUTH=PLAIN] Fake IMAP ready"
                               : "* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] Fake IMAP ready"));

    QObject::connect(socket, &QSslSocket::readyRead, listener, [this, socket] { readLines(socket); });
    QObject::connect(socket, &QSslSocket::disconnected, listener, [this, socket] {
        {
            QMutexLocker lock(&mutex);
            ++disconnections;
        }
        socket->deleteLater();
    });
    QObject::connect(socket, &QAbstractSocket::errorOccurred, listener,
                     [this, socket](QAbstractSocket::SocketError error) {
                         if (error == QAbstractSocket::RemoteHostClosedError)
                             return; // the client hanging up is normal
                         QMutexLocker lock(&mutex);
                         socketErrors << socket->errorString();
                     });
    QObject::connect(socket, &QSslSocket::encrypted, listener, [this, socket, greeting] {
        {
            QMutexLocker lock(&mutex);
            ++handshakes;
        }
        if (mode == Mode::ImplicitTls)
            send(socket, greeting);
    });

    if (mode == Mode::Plain) {
        send(socket, greeting);
        return;
    }
    socket->setLocalCertificate(certificate);
    socket->setPrivateKey(key);
    if (mode == Mode::ImplicitTls)
        socket->startServerEncryption();
    else
        send(socket, greeting);
}

void FakeImapServer::Private::readLines(QSslSocket* socket) {
    while (socket->canReadLine() && socket->state() == QAbstractSocket::ConnectedState) {
        QByteArray line = socket->readLine();
        if (line.endsWith('\n'))
            line.chop(1);
        if (line.endsWith('\r'))
            line.chop(1);
        {
            QMutexLocker lock(&mutex);
            lines << line;
        }
        const Script script = currentScript();
        if (mode == Mode::StartTls && socket->mode() == QSslSocket::UnencryptedMode &&
            commandOf(line) == "STARTTLS") {
            socket->write(tagOf(line) + " OK Begin TLS negotiation now\r\n" + script.afterStartTlsOk);
            // In plaintext mode writes go straight to the TCP socket, so this lands before the handshake.
            socket->flush();
            socket->startServerEncryption();
            return; // whatever follows belongs to the handshake
        }
        const FakeImapReply reply = script.handler ? script.handler(line) : FakeImapReply{};
        send(socket, reply);
        if (reply.close)
            return;
    }
}

FakeImapReply FakeImapReply::lines(const QList<QByteArray>& lines, bool close) {
    QByteArray data;
    for (const QByteArray& line : lines)
        data += line + "\r\n";
    return {data, close};
}

FakeImapServer::FakeImapServer(Mode mode, Script script) : d(std::make_unique<Private>()) {
    d->mode = mode;
    d->script = std::move(script);
    d->thread.setObjectName("FakeImapServer");
}

FakeImapServer::~FakeImapServer() {
    close();
}

void FakeImapServer::setCertificate(const QString& certPath, const QString& keyPath) {
    d->certPath = certPath;
    d->keyPath = keyPath;
}

void FakeImapServer::setScript(Script script) {
    QMutexLocker lock(&d->mutex);
    d->script = std::move(script);
}

bool FakeImapServer::listen(quint16 port) {
    auto failWith = [this](const QString& message) {
        QMutexLocker lock(&d->mutex);
        d->error = message;
        return false;
    };
    if (d->thread.isRunning())
        return failWith("already listening");
    if (d->mode != Mode::Plain) {
        const QList<QSslCertificate> certs = QSslCertificate::fromPath(d->certPath);
        QFile keyFile(d->keyPath);
        const QByteArray keyPem = keyFile.open(QIODevice::ReadOnly) ? keyFile.readAll() : QByteArray();
        d->key = QSslKey(keyPem, QSsl::Ec);
        if (d->key.isNull())
            d->key = QSslKey(keyPem, QSsl::Rsa);
        if (certs.isEmpty() || d->key.isNull())
            return failWith("unusable certificate or key: " + d->certPath + ", " + d->keyPath);
        d->certificate = certs.first();
    }

    d->context = new QObject;
    d->context->moveToThread(&d->thread);
    d->thread.start();
    bool ok = false;
    QMetaObject::invokeMethod(
        d->context,
        [this, port, &ok] {
            d->listener = new Listener;
            d->listener->onIncoming = [this](qintptr descriptor) { d->accept(descriptor); };
            ok = d->listener->listen(QHostAddress::LocalHost, port);
            QMutexLocker lock(&d->mutex);
            d->port = ok ? d->listener->serverPort() : 0;
            d->error = ok ? QString() : d->listener->errorString();
        },
        Qt::BlockingQueuedConnection);
    if (!ok)
        close();
    return ok;
}

void FakeImapServer::close() {
    if (!d->thread.isRunning())
        return;
    // The sockets are children of the listener and go with it, on the thread they belong to.
    QMetaObject::invokeMethod(
        d->context,
        [this] {
            delete d->listener;
            d->listener = nullptr;
        },
        Qt::BlockingQueuedConnection);
    d->thread.quit();
    d->thread.wait();
    delete d->context;
    d->context = nullptr;
}

quint16 FakeImapServer::port() const {
    QMutexLocker lock(&d->mutex);
    return d->port;
}

QString FakeImapServer::errorString() const {
    QMutexLocker lock(&d->mutex);
    return d->error;
}

FakeImapServer::Mode FakeImapServer::mode() const {
    return d->mode;
}

QList<QByteArray> FakeImapServer::receivedLines() const {
    QMutexLocker lock(&d->mutex);
    return d->lines;
}

void FakeImapServer::clearReceivedLines() {
    QMutexLocker lock(&d->mutex);
    d->lines.clear();
}

int FakeImapServer::connectionCount() const {
    QMutexLocker lock(&d->mutex);
    return d->connections;
}

int FakeImapServer::disconnectionCount() const {
    QMutexLocker lock(&d->mutex);
    return d->disconnections;
}

int FakeImapServer::handshakeCount() const {
    QMutexLocker lock(&d->mutex);
    return d->handshakes;
}

QStringList FakeImapServer::socketErrors() const {
    QMutexLocker lock(&d->mutex);
    return d->socketErrors;
}

bool FakeImapServer::waitForLines(qsizetype count, int timeoutMs) const {
    return QTest::qWaitFor([&] { return receivedLines().size() >= count; }, timeoutMs);
}

bool FakeImapServer::waitForDisconnections(int count, int timeoutMs) const {
    return QTest::qWaitFor([&] { return disconnectionCount() >= count; }, timeoutMs);
}

QByteArray FakeImapServer::tagOf(const QByteArray& line) {
    const qsizetype space = line.indexOf(' ');
    return space < 0 ? line : line.left(space);
}

QByteArray FakeImapServer::commandOf(const QByteArray& line) {
    const QList<QByteArray> words = line.split(' ');
    return words.size() > 1 ? words[1].toUpper() : QByteArray();
}

FakeImapServer::Handler FakeImapServer::answering(QHash<QByteArray, Answer> answers) {
    return [answers = std::move(answers)](const QByteArray& line) {
        const QByteArray tag = tagOf(line);
        const auto it = answers.constFind(commandOf(line));
        if (it == answers.constEnd())
            return FakeImapReply::line(tag + " BAD Unknown command");
        FakeImapReply reply = FakeImapReply::lines(it->untagged, it->close);
        if (!it->tagged.isEmpty())
            reply.data += tag + ' ' + it->tagged + "\r\n";
        return reply;
    };
}

QHash<QByteArray, FakeImapServer::Answer> FakeImapServer::standardAnswers() {
    return {
        {"CAPABILITY", {{"* CAPABILITY IMAP4rev1 AUTH=PLAIN QUOTA"}, "OK Capability completed"}},
        {"ID", {{"* ID NIL"}, "OK ID completed"}},
        {"NOOP", {{}, "OK NOOP completed"}},
        {"LOGIN", {{}, "OK [CAPABILITY IMAP4rev1 QUOTA] Logged in"}},
        {"GETQUOTAROOT",
         {{"* QUOTAROOT INBOX \"User quota\"", "* QUOTA \"User quota\" (STORAGE 512 1024)"},
          "OK Getquotaroot completed"}},
        {"LOGOUT", {{"* BYE Logging out"}, "OK Logout completed", true}},
    };
}

FakeImapServer::Script FakeImapServer::stallingAtLogin(std::atomic<bool>* loginArrived,
                                                       QHash<QByteArray, Answer> answers) {
    Script script;
    script.handler = [loginArrived, answer = answering(std::move(answers))](const QByteArray& line) {
        if (commandOf(line) != "LOGIN")
            return answer(line);
        *loginArrived = true;
        return FakeImapReply::stream({}, "* OK still working\r\n", 200);
    };
    return script;
}

std::unique_ptr<FakeImapServer> FakeImapServer::silent() {
    auto server = std::make_unique<FakeImapServer>(Mode::Plain, silentScript());
    return server->listen() ? std::move(server) : nullptr;
}
