#pragma once

#include <QByteArray>
#include <QHash>
#include <QMutex>
#include <QString>

#include "TestHttpsServer.h"

// An update server over HTTPS on 127.0.0.1 with the certificate it is given: GET answers from a table of
// paths (404 for any other path), and counts the requests.
class TestUpdateServer {
public:
    TestUpdateServer(const QString& certPath, const QString& keyPath);

    bool start() { return m_https.start(); }
    quint16 port() const { return m_https.port(); }
    // "127.0.0.1:PORT", as [Update] Host takes it.
    QString host() const;

    void setAnswer(const QString& path, int status, const QByteArray& body);
    // 302 to location.
    void setRedirect(const QString& path, const QString& location);
    // 200 with body sent a byte at a time, one every msPerByte, for as long as the client takes them.
    void setDripping(const QString& path, const QByteArray& body, int msPerByte);
    int requests() const;

private:
    mutable QMutex m_lock;
    struct Answer {
        int status = 200;
        QByteArray body;
        QByteArray location;
        int msPerByte = 0;
    };
    QHash<QString, Answer> m_answers;
    int m_requests = 0;
    // Last: it stops, and its handlers end, before the members they use go.
    TestHttpsServer m_https;
};
