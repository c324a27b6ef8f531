#include "TestUpdateServer.h"

#include <chrono>
#include <httplib.h>
#include <thread>

TestUpdateServer::TestUpdateServer(const QString& certPath, const QString& keyPath)
    : m_https(certPath, keyPath) {
    m_https.http().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
        QMutexLocker lock(&m_lock);
        ++m_requests;
        const auto it = m_answers.constFind(QString::fromStdString(req.path));
        if (it == m_answers.constEnd()) {
            res.status = 404;
            res.set_content("<html><body>Not Found</body></html>", "text/html");
            return;
        }
        res.status = it->status;
        if (it->msPerByte > 0) {
            const QByteArray body = it->body;
            const auto pause = std::chrono::milliseconds(it->msPerByte);
            // With its length announced: Qt counts each byte of such a body as progress (the bytes of a
            // chunked one it holds back).
            res.set_content_provider(size_t(body.size()), "text/plain",
                                     [body, pause](size_t offset, size_t, httplib::DataSink& sink) {
                                         std::this_thread::sleep_for(pause);
                                         return sink.write(body.constData() + offset, 1);
                                     });
            return;
        }
        if (!it->location.isEmpty())
            res.set_header("Location", it->location.toStdString());
        res.set_content(it->body.toStdString(), "text/plain");
    });
}

QString TestUpdateServer::host() const {
    return QStringLiteral("127.0.0.1:%1").arg(port());
}

void TestUpdateServer::setAnswer(const QString& path, int status, const QByteArray& body) {
    QMutexLocker lock(&m_lock);
    m_answers.insert(path, {status, body, {}});
}

void TestUpdateServer::setRedirect(const QString& path, const QString& location) {
    QMutexLocker lock(&m_lock);
    m_answers.insert(path, {302, {}, location.toUtf8()});
}

void TestUpdateServer::setDripping(const QString& path, const QByteArray& body, int msPerByte) {
    QMutexLocker lock(&m_lock);
    m_answers.insert(path, {200, body, {}, msPerByte});
}

int TestUpdateServer::requests() const {
    QMutexLocker lock(&m_lock);
    return m_requests;
}
