#include "TestUpdateServer.h"

#include <httplib.h>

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

int TestUpdateServer::requests() const {
    QMutexLocker lock(&m_lock);
    return m_requests;
}
