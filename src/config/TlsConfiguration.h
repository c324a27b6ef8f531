#pragma once

#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>

class QSslSocket;

// Client TLS for every connection the program makes: TLS 1.2 only; the peer's certificate must chain to a
// trusted root and match the host name. Trusted roots are the system's (looked up on demand) plus the
// ones in [TLS] ExtraCAFile.
QSslConfiguration TlsClientConfiguration();

// The same, with every trusted root given whole: the system's and the ExtraCAFile ones. For a request that
// must see every reason a chain fails at once (the extra roots are otherwise checked after the system's).
QSslConfiguration TlsClientConfigurationWithAllRoots();

// A certificate's subject as one line, in the order it holds its parts: "C = DE, O = Example, CN = host";
// a value with a separator in it is quoted.
QString CertificateSubjectText(const QSslCertificate& certificate);

// Loads and sets up the TLS library now instead of at the first connection.
void PrepareTls();

// True when the chain (leaf first) is valid for the host under the ExtraCAFile roots alone: time, purpose,
// signatures and name. Used when the system's roots reject a chain.
bool ChainTrustedByExtraRoots(const QList<QSslCertificate>& chain, const QString& host);

// Lets a socket's handshake through when its peer's chain is trusted by the ExtraCAFile roots. Qt turns
// off the system's on-demand roots as soon as any root is added, so the extra roots are checked here,
// after the system's, instead of being added to the configuration.
void AcceptExtraRoots(QSslSocket* socket, const QString& host);
