#include "update/UpdateHelper.h"

#include "config/Configuration.h"
#include "config/TlsConfiguration.h"
#include "log/LogHelper.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QThread>
#include <QTime>
#include <QTimer>
#include <QUrl>

namespace {

constexpr int kTimeLimitMs = 3000;
// A version is a short text; anything longer is some other page.
constexpr qint64 kMaxAnswerBytes = 1024;
// How often a waiting request looks whether its thread was asked to stop.
constexpr int kStopPollMs = 50;

const char* const kReasonNames[] = {"CertRevFailed",  "InvalidCert",          "CertRevoked",
                                    "InvalidCA",      "CertCNInvalid",        "CertDateInvalid",
                                    "CertWrongUsage", "SecurityChannelError", "CertNotAccepted"};

int versionPart(const QStringList& parts, qsizetype i) {
    if (i >= parts.size())
        return 0;
    bool ok = false;
    const int value = parts.at(i).toInt(&ok, 10);
    return ok ? value : 0;
}

TSecureFailureReasons reasonOf(QSslError::SslError error) {
    switch (error) {
    case QSslError::HostNameMismatch:
        return sfrCertCNInvalid;
    case QSslError::CertificateExpired:
    case QSslError::CertificateNotYetValid:
        return sfrCertDateInvalid;
    case QSslError::UnableToGetIssuerCertificate:
    case QSslError::UnableToGetLocalIssuerCertificate:
    case QSslError::UnableToVerifyFirstCertificate:
    case QSslError::SelfSignedCertificate:
    case QSslError::SelfSignedCertificateInChain:
    case QSslError::InvalidCaCertificate:
    case QSslError::CertificateUntrusted:
        return sfrInvalidCA;
    case QSslError::CertificateRevoked:
        return sfrCertRevoked;
    case QSslError::InvalidPurpose:
        return sfrCertWrongUsage;
    default:
        return sfrInvalidCert;
    }
}

// The host part of [Update] Host, as a URL holds it.
QString updateHostName() {
    return QUrl("https://" + UpdateHost()).host();
}

} // namespace

QString UpdateHost() {
    return AppConfig()->Update.Host;
}

QString UpdateURL() {
    return "https://" + UpdateHost() + "/versions/qiv.latest";
}

QString NormalizeVersion(const QString& version) {
    const QString trimmed = version.trimmed();
    return trimmed.isEmpty() ? QStringLiteral("2.0.0") : trimmed;
}

bool AutomaticCheckDue(const QTime& now) {
    return now.msec() % 10 == 8;
}

bool IsNewerVersion(const QString& a, const QString& b) {
    const QStringList partsA = a.trimmed().split('.');
    const QStringList partsB = b.trimmed().split('.');
    const qsizetype count = std::max(partsA.size(), partsB.size());
    for (qsizetype i = 0; i < count; ++i) {
        const int valueA = versionPart(partsA, i);
        const int valueB = versionPart(partsB, i);
        if (valueB < valueA)
            return true;
        if (valueA < valueB)
            return false;
    }
    return false;
}

bool IsVersionText(const QString& text) {
    static const QRegularExpression version(QStringLiteral("^[0-9]+(\\.[0-9]+)*$"));
    return version.match(text).hasMatch();
}

TSecureFailureReasons SecureFailureReasons(const QList<QSslError>& errors) {
    TSecureFailureReasons reasons = 0;
    for (const QSslError& e : errors)
        reasons |= reasonOf(e.error());
    return reasons;
}

QString SecureFailureReasonsToText(TSecureFailureReasons reasons) {
    QStringList names;
    for (unsigned bit = 0; bit < std::size(kReasonNames); ++bit)
        if (reasons & (1u << bit))
            names << QLatin1String(kReasonNames[bit]);
    return names.isEmpty() ? QStringLiteral("none") : names.join(',');
}

bool SubjectHasCN(const QString& subject, const QString& value) {
    static const QRegularExpression separators(QStringLiteral("[;,]"));
    for (const QString& piece : subject.split(separators, Qt::SkipEmptyParts)) {
        const qsizetype eq = piece.indexOf('=');
        if (eq <= 0)
            continue;
        const QString key = piece.left(eq).trimmed();
        QString val = piece.mid(eq + 1).trimmed();
        if (val.size() >= 2 && val.startsWith('"') && val.endsWith('"'))
            val = val.mid(1, val.size() - 2);
        if (key.compare(QLatin1String("CN"), Qt::CaseInsensitive) == 0 &&
            val.compare(value, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

bool CertificateMatchesUpdateDomain(const QString& certName, const QString& subject, const QString& domain) {
    if (domain.isEmpty())
        return false;
    return certName.trimmed().compare(domain, Qt::CaseInsensitive) == 0 ||
           subject.trimmed().compare(domain, Qt::CaseInsensitive) == 0 || SubjectHasCN(subject, domain);
}

bool AcceptUpdateCertificate(const QString& requestHost, const QList<QSslError>& errors,
                             const QSslCertificate& certificate) {
    const TSecureFailureReasons reasons = SecureFailureReasons(errors);
    const QString certName = certificate.subjectInfo(QSslCertificate::CommonName).value(0);
    const QString subject = CertificateSubjectText(certificate);
    const QString updateHost = updateHostName();
    const bool accepted =
        !updateHost.isEmpty() && requestHost.compare(updateHost, Qt::CaseInsensitive) == 0 &&
        reasons == sfrCertCNInvalid &&
        CertificateMatchesUpdateDomain(certName, subject, AppConfig()->Update.CertificateDomain);
    const QString fields = QStringLiteral("Host=%1; SecureFailureReasons=%2; CertName=%3; Subject=%4")
                               .arg(requestHost, SecureFailureReasonsToText(reasons), certName, subject);
    LogMessage((accepted ? "Accepted update TLS certificate hostname exception. "
                         : "Rejected update TLS certificate. ") +
                   fields,
               TLogLevel::Warn);
    return accepted;
}

QString FetchLatestVersion(QString* failure, int deadlineMs) {
    QString result;
    auto warn = [failure](const QString& text) {
        LogMessage(text, TLogLevel::Warn);
        if (failure)
            *failure = text;
    };

    QNetworkRequest request{QUrl(UpdateURL())};
    request.setSslConfiguration(TlsClientConfigurationWithAllRoots());
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    // One request per manager: nothing to keep a connection for.
    request.setRawHeader("Connection", "close");
    // Restarted by every byte that moves, so it bounds the connection, the sending and each wait for the
    // answer.
    request.setTransferTimeout(kTimeLimitMs);

    QNetworkAccessManager manager;
    QNetworkReply* reply = manager.get(request);
    QObject::connect(reply, &QNetworkReply::sslErrors, reply, [reply](const QList<QSslError>& errors) {
        // The host of the request as it stands, after any redirect.
        if (AcceptUpdateCertificate(reply->url().host(), errors, reply->sslConfiguration().peerCertificate()))
            reply->ignoreSslErrors(errors);
    });
    bool tooLarge = false;
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [reply, &tooLarge](qint64 received) {
        if (received > kMaxAnswerBytes && !tooLarge) {
            tooLarge = true;
            reply->abort();
        }
    });
    bool stopped = false;
    QTimer stopPoll;
    QObject::connect(&stopPoll, &QTimer::timeout, reply, [reply, &stopped] {
        if (QThread::currentThread()->isInterruptionRequested() && !stopped) {
            stopped = true;
            reply->abort();
        }
    });
    stopPoll.start(kStopPollMs);
    bool overDeadline = false;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, reply, [reply, &overDeadline] {
        overDeadline = true;
        reply->abort();
    });
    deadline.start(deadlineMs);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    if (!reply->isFinished())
        loop.exec();
    stopPoll.stop();
    deadline.stop();

    const QString tooLargeText =
        QStringLiteral("Update check answer is not a version: larger than %1 bytes").arg(kMaxAnswerBytes);
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const int code = status.isValid() ? status.toInt() : 0;
    if (tooLarge) {
        warn(tooLargeText);
    } else if (status.isValid() && (code < 200 || code > 299)) {
        warn(QString::asprintf(
            "Update check HTTP error: %d %s", code,
            qUtf8Printable(reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString())));
    } else if (reply->error() == QNetworkReply::OperationCanceledError) {
        // Qt ends a request whose time limit passed the same way as one that was asked to stop.
        warn(stopped ? QStringLiteral("Update check network error: stopped, the program is ending")
             : overDeadline
                 ? QStringLiteral("Update check network error: no whole answer within %1 ms").arg(deadlineMs)
                 : QStringLiteral("Update check network error: no answer within %1 ms").arg(kTimeLimitMs));
    } else if (reply->error() != QNetworkReply::NoError) {
        warn("Update check network error: " + reply->errorString());
    } else if (!status.isValid()) {
        warn(QStringLiteral("Update check HTTP error: no response received"));
    } else {
        const QByteArray raw = reply->read(kMaxAnswerBytes + 1);
        const QString body = QString::fromUtf8(raw).trimmed();
        if (raw.size() > kMaxAnswerBytes)
            warn(tooLargeText);
        else if (IsVersionText(body))
            result = body;
        else
            warn(QStringLiteral("Update check answer is not a version"));
    }
    delete reply;
    return result;
}
