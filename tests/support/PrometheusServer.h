#pragma once

#include <QJsonArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// A private Prometheus (Debian's prometheus) for integration tests: its own folder, configuration and a free
// port on 127.0.0.1, scraping every second. Use it from one thread.
class PrometheusServer {
public:
    // scrapeConfigs: the YAML list items under scrape_configs:, indented by two spaces. ruleFiles: absolute
    // paths of rule files to load.
    explicit PrometheusServer(QString scrapeConfigs, QStringList ruleFiles = {});
    ~PrometheusServer();
    PrometheusServer(const PrometheusServer&) = delete;
    PrometheusServer& operator=(const PrometheusServer&) = delete;

    // Returns once /-/ready answers 200; false with errorString() (and the server's log printed) otherwise.
    bool start();
    QString errorString() const { return m_error; }
    QString logText() const;

    // An instant query through the HTTP API: data.result, or an empty array with *error set.
    QJsonArray query(const QString& promql, QString* error = nullptr) const;
    // Until the query has a result for which accept is true (at most timeoutMs); the last result.
    QJsonArray waitFor(const QString& promql, const std::function<bool(const QJsonArray&)>& accept,
                       int timeoutMs = 60000) const;

    // The single value of a one-series result, NaN otherwise.
    static double value(const QJsonArray& result);

private:
    QString m_scrapeConfigs;
    QStringList m_ruleFiles;
    QTemporaryDir m_dir;
    QProcess m_process;
    quint16 m_port = 0;
    QString m_error;
};
