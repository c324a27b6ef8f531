#pragma once

#include "model/MailAccountClass.h"

#include <QString>
#include <QStringList>

// The resources a quota answer may name. Only storage and messages refuse mail when full, so only they can
// be a check's headline; any other name (MAILBOX, ANNOTATION-STORAGE, an X- extension) is kept and shown
// but never mistaken for one of them.
enum class TQuotaResourceKind { Storage, Messages, Other };
TQuotaResourceKind QuotaResourceKind(const QString& name);

// Sets the quota's resources and what follows from them: the headline, the storage figures, the percentage.
// The headline is the fullest limited storage or message resource (storage on a tie); the storage figures
// are the fullest limited storage resource's, else the first storage resource's.
void SetQuotaResources(TQuota& quota, QList<TQuotaResource> resources);

// The headline resource, or null.
const TQuotaResource* QuotaHeadline(const TQuota& quota);
bool HeadlineIsMessages(const TQuota& quota);

// Kept figures of a check: the storage figures, and its resources where they say more than those (else
// empty, as for most mailboxes, so that what keeps them stays as small as before).
QList<TQuotaResource> ResourcesBeyondStorage(const TQuota& quota);
// The quota kept figures say.
TQuota StoredQuota(qint64 usedKB, qint64 limitKB, const QList<TQuotaResource>& beyondStorage);
TQuota StoredQuota(const TMailAccount& account);
// Keeps a check's figures in the account.
void KeepQuota(TMailAccount& account, const TQuota& quota);

// Whether the roots of the resources are more than one (then texts and series name the root).
bool HasSeveralRoots(const QList<TQuotaResource>& resources);

// "700.00 KB of 1000.00 KB", "996 of 1000 messages", "3 of 10 mailboxes"; "no limit" in place of the
// limit when there is none.
QString QuotaResourceFigures(const TQuotaResource& resource);
// The used and limit texts of a row: the storage figures where storage has a limit (or nothing has: "N/A"
// for the limit), else the headline's count ("996 messages", "1000 messages").
struct TQuotaFigureTexts {
    QString Used, Limit;
};
TQuotaFigureTexts QuotaFigureTexts(const TQuota& quota);
// The tooltip's lines on a quota with more than one limited resource, or a headline that is not storage:
// the headline's first ("96 % of the message limit (960 of 1000 messages)"), then "Also ..." for each other
// limited resource. Empty otherwise.
QStringList QuotaResourceLines(const TQuota& quota);

// Follows the grid's percentage when the headline is the message count.
inline constexpr char16_t kMessagesMarker[] = u" \u2709";
