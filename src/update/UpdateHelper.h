#pragma once

#include <QList>
#include <QSslError>
#include <QString>

class QSslCertificate;
class QTime;

// [Update] Host as written (it may carry a port); empty when no update server is configured.
QString UpdateHost();
// "https://" + UpdateHost() + "/versions/qiv.latest".
QString UpdateURL();

// The text without surrounding white space, or "2.0.0" when nothing remains.
QString NormalizeVersion(const QString& version);
// About one automatic check in ten: true when the millisecond part of now leaves 8 when divided by 10.
bool AutomaticCheckDue(const QTime& now);
// Dotted decimal versions, part by part: a missing part or one that is not a number counts as 0.
bool IsNewerVersion(const QString& a, const QString& b);
// Numbers separated by dots, nothing else: what the update server is expected to answer.
bool IsVersionText(const QString& text);

// The reasons a server certificate failed, as bits of a set in this order.
enum TSecureFailureReason : unsigned {
    sfrCertRevFailed = 1u << 0,
    sfrInvalidCert = 1u << 1,
    sfrCertRevoked = 1u << 2,
    sfrInvalidCA = 1u << 3,
    sfrCertCNInvalid = 1u << 4,
    sfrCertDateInvalid = 1u << 5,
    sfrCertWrongUsage = 1u << 6,
    sfrSecurityChannelError = 1u << 7,
    sfrCertNotAccepted = 1u << 8,
};
using TSecureFailureReasons = unsigned;

TSecureFailureReasons SecureFailureReasons(const QList<QSslError>& errors);
// The names of the set reasons in bit order, joined by ","; "none" for the empty set.
QString SecureFailureReasonsToText(TSecureFailureReasons reasons);

// Subject split at ";" and ",": true at the first "key=value" piece whose key is CN and whose value (quotes
// around it removed) equals value, both without regard to case.
bool SubjectHasCN(const QString& subject, const QString& value);
// The certificate's name or its whole subject is domain, or the subject has domain as a CN. An empty domain
// matches nothing.
bool CertificateMatchesUpdateDomain(const QString& certName, const QString& subject, const QString& domain);

// The update request's one exception to certificate checks: a certificate whose only fault is that it was
// issued to [Update] CertificateDomain instead of the host asked, when that host is [Update] Host. Logs
// the decision at WARN. requestHost is the host the request went to.
bool AcceptUpdateCertificate(const QString& requestHost, const QList<QSslError>& errors,
                             const QSslCertificate& certificate);

// The whole of one update request, whatever the server's pace: each wait on it has its own 3 s limit, which
// a server sending a byte at a time would otherwise stretch without end.
inline constexpr int kUpdateCheckDeadlineMs = 10000;

// GET UpdateURL() on the calling thread (3 s limits, deadlineMs for the whole, redirects, TLS 1.2 with the
// system's and the ExtraCAFile roots): the version the server names, or empty after a WARN line, which also
// goes to *failure. A thread asked to stop (requestInterruption) ends the request.
QString FetchLatestVersion(QString* failure = nullptr, int deadlineMs = kUpdateCheckDeadlineMs);
