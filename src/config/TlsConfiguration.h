#pragma once

#include <QSslConfiguration>

// Client TLS for every connection the program makes: TLS 1.2 only, the peer's certificate must chain to
// a trusted root (the system's, plus [TLS] ExtraCAFile) and match the host name.
QSslConfiguration TlsClientConfiguration();
