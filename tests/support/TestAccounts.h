#pragma once

#include "model/MailAccountClass.h"

// An account as the tests need one: where it is and who logs in, everything else as a new account has it.
inline TMailAccount testAccount(const QString& host, const QString& user, qint32 port = 993) {
    TMailAccount a;
    a.Host = host;
    a.User = user;
    a.Port = port;
    return a;
}
