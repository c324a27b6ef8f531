#pragma once

#include "model/MailAccountClass.h"

#include <QByteArray>
#include <QList>
#include <QString>

// One whole quota check; failures end up in quota.EndWithError and quota.Error.
void ConnectAndGetQuota(const TMailAccount& account, TQuota& quota);
// The QUOTA responses of one GETQUOTAROOT answer (each without its "* "), every resource of every root;
// one line that is not a quota response fails the whole answer, since the root it hides may be the full one.
void ParseQuotaResponse(const QList<QByteArray>& lines, TQuota& quota);
// Resources (or QUOTA lines) in one answer beyond which it fails: a real server names a handful.
inline constexpr int kMaxQuotaResources = 100;
