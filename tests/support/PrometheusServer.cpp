#include "PrometheusServer.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTest>
#include <QUrl>
#include <cmath>
#include <httplib.h>

namespace {

// A port free at this moment; Prometheus takes it right after.
quint16 freePort() {
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

} // namespace

PrometheusServer::PrometheusServer(QString scrapeConfigs, QStringList ruleFiles)
    : m_scrapeConfigs(std::move(scrapeConfigs)), m_ruleFiles(std::move(ruleFiles)) {}

PrometheusServer::~PrometheusServer() {
    if (m_process.state() != QProcess::NotRunning) {
        m_process.terminate();
        if (!m_process.waitForFinished(15000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
}

QString PrometheusServer::logText() const {
    QFile log(m_dir.filePath("prometheus.log"));
    return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
}

bool PrometheusServer::start() {
    QString config =
        QStringLiteral("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n  evaluation_interval: 1s\n");
    if (!m_ruleFiles.isEmpty()) {
        config += "rule_files:\n";
        for (const QString& f : m_ruleFiles)
            config += "  - " + f + "\n";
    }
    config += "scrape_configs:\n" + m_scrapeConfigs;
    QFile file(m_dir.filePath("prometheus.yml"));
    if (!file.open(QIODevice::WriteOnly) || file.write(config.toUtf8()) < 0) {
        m_error = "cannot write " + file.fileName();
        return false;
    }
    file.close();
    m_port = freePort();
    m_process.setStandardOutputFile(m_dir.filePath("prometheus.log"));
    m_process.setStandardErrorFile(m_dir.filePath("prometheus.log"), QIODevice::Append);
    m_process.start("prometheus",
                    {"--config.file=" + file.fileName(), "--storage.tsdb.path=" + m_dir.filePath("data"),
                     "--web.listen-address=127.0.0.1:" + QString::number(m_port), "--log.level=warn"});
    if (!m_process.waitForStarted(10000)) {
        m_error = "prometheus does not start: " + m_process.errorString();
        return false;
    }
    httplib::Client client("127.0.0.1", m_port);
    client.set_connection_timeout(1);
    const bool ready = QTest::qWaitFor(
        [&] {
            if (m_process.state() == QProcess::NotRunning)
                return true;
            const auto res = client.Get("/-/ready");
            return res && res->status == 200;
        },
        60000);
    if (!ready || m_process.state() == QProcess::NotRunning) {
        m_error = "prometheus is not ready";
        qWarning("%s", qPrintable(logText()));
        return false;
    }
    return true;
}

QJsonArray PrometheusServer::query(const QString& promql, QString* error) const {
    httplib::Client client("127.0.0.1", m_port);
    client.set_read_timeout(10);
    const auto res = client.Get(("/api/v1/query?query=" + QUrl::toPercentEncoding(promql)).toStdString());
    const QJsonObject answer =
        res ? QJsonDocument::fromJson(QByteArray::fromStdString(res->body)).object() : QJsonObject();
    if (answer["status"].toString() != "success") {
        if (error)
            *error = res ? QString::fromStdString(res->body) : QStringLiteral("no answer");
        return {};
    }
    if (error)
        error->clear();
    return answer["data"].toObject()["result"].toArray();
}

QJsonArray PrometheusServer::waitFor(const QString& promql,
                                     const std::function<bool(const QJsonArray&)>& accept,
                                     int timeoutMs) const {
    QJsonArray result;
    [[maybe_unused]] const bool accepted = QTest::qWaitFor(
        [&] {
            result = query(promql);
            return accept(result);
        },
        timeoutMs);
    return result;
}

double PrometheusServer::value(const QJsonArray& result) {
    if (result.size() != 1)
        return std::nan("");
    return result[0]["value"].toArray().at(1).toString().toDouble();
}
