#pragma once

#include "model/MailAccountClass.h"

#include <QString>

// One whole quota check; failures end up in quota.EndWithError and quota.Error.
void ConnectAndGetQuota(const TMailAccount& account, TQuota& quota);
void ParseQuotaResponse(const QString& line, TQuota& quota);
