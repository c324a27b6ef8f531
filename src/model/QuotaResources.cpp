#include "model/QuotaResources.h"

#include "model/FormatByteSize.h"
#include "model/QuotaFace.h"

#include <algorithm>

namespace {

// a fuller than b, both limited: usage over limit compared without division or overflow.
bool fuller(const TQuotaResource& a, const TQuotaResource& b) {
    return static_cast<__int128>(a.Usage) * b.Limit > static_cast<__int128>(b.Usage) * a.Limit;
}

bool sameFullness(const TQuotaResource& a, const TQuotaResource& b) {
    return static_cast<__int128>(a.Usage) * b.Limit == static_cast<__int128>(b.Usage) * a.Limit;
}

// "storage", "message", "mailbox" ... as in "of the message limit".
QString limitWord(const TQuotaResource& r) {
    if (r.Name == QLatin1String("STORAGE"))
        return QStringLiteral("storage");
    if (r.Name == QLatin1String("MESSAGE"))
        return QStringLiteral("message");
    if (r.Name == QLatin1String("MAILBOX"))
        return QStringLiteral("mailbox");
    if (r.Name == QLatin1String("ANNOTATION-STORAGE"))
        return QStringLiteral("annotation storage");
    return r.Name;
}

} // namespace

TQuotaResourceKind QuotaResourceKind(const QString& name) {
    if (name.compare(QLatin1String("STORAGE"), Qt::CaseInsensitive) == 0)
        return TQuotaResourceKind::Storage;
    if (name.compare(QLatin1String("MESSAGE"), Qt::CaseInsensitive) == 0)
        return TQuotaResourceKind::Messages;
    return TQuotaResourceKind::Other;
}

void SetQuotaResources(TQuota& quota, QList<TQuotaResource> resources) {
    quota.Resources = std::move(resources);
    quota.Headline = -1;
    qsizetype storage = -1;
    for (qsizetype i = 0; i < quota.Resources.size(); ++i) {
        const TQuotaResource& r = quota.Resources.at(i);
        const TQuotaResourceKind kind = QuotaResourceKind(r.Name);
        if (kind == TQuotaResourceKind::Other)
            continue;
        if (kind == TQuotaResourceKind::Storage) {
            const TQuotaResource* s = storage < 0 ? nullptr : &quota.Resources.at(storage);
            if (!s || (r.Limit > 0 && (s->Limit <= 0 || fuller(r, *s))))
                storage = i;
        }
        if (r.Limit <= 0)
            continue;
        const TQuotaResource* h = quota.Headline < 0 ? nullptr : &quota.Resources.at(quota.Headline);
        if (!h || fuller(r, *h) ||
            (sameFullness(r, *h) && kind == TQuotaResourceKind::Storage &&
             QuotaResourceKind(h->Name) != TQuotaResourceKind::Storage))
            quota.Headline = i;
    }
    quota.Used = storage < 0 ? 0 : quota.Resources.at(storage).Usage;
    quota.Max = storage < 0 ? 0 : quota.Resources.at(storage).Limit;
    const TQuotaResource* h = QuotaHeadline(quota);
    quota.Percent = h ? int(std::clamp<qint64>(MailboxPercent(h->Usage, h->Limit), 0, 100)) : 0;
}

const TQuotaResource* QuotaHeadline(const TQuota& quota) {
    return quota.Headline >= 0 && quota.Headline < quota.Resources.size()
               ? &quota.Resources.at(quota.Headline)
               : nullptr;
}

bool HeadlineIsMessages(const TQuota& quota) {
    const TQuotaResource* h = QuotaHeadline(quota);
    return h && QuotaResourceKind(h->Name) == TQuotaResourceKind::Messages;
}

QList<TQuotaResource> ResourcesBeyondStorage(const TQuota& quota) {
    const bool plain = quota.Resources.isEmpty() ||
                       (quota.Resources.size() == 1 && quota.Headline <= 0 &&
                        QuotaResourceKind(quota.Resources.front().Name) == TQuotaResourceKind::Storage);
    return plain ? QList<TQuotaResource>() : quota.Resources;
}

TQuota StoredQuota(qint64 usedKB, qint64 limitKB, const QList<TQuotaResource>& beyondStorage) {
    TQuota quota;
    if (!beyondStorage.isEmpty())
        SetQuotaResources(quota, beyondStorage);
    else if (usedKB != 0 || limitKB != 0)
        SetQuotaResources(quota, {{QString(), QStringLiteral("STORAGE"), usedKB, limitKB}});
    return quota;
}

TQuota StoredQuota(const TMailAccount& account) {
    return StoredQuota(account.KBUsed, account.KBMax, account.QuotaResources);
}

void KeepQuota(TMailAccount& account, const TQuota& quota) {
    account.KBUsed = quota.Used;
    account.KBMax = quota.Max;
    account.QuotaResources = ResourcesBeyondStorage(quota);
}

bool HasSeveralRoots(const QList<TQuotaResource>& resources) {
    return std::any_of(resources.begin(), resources.end(),
                       [&](const TQuotaResource& r) { return r.Root != resources.front().Root; });
}

QString QuotaResourceFigures(const TQuotaResource& r) {
    if (QuotaResourceKind(r.Name) == TQuotaResourceKind::Storage)
        return FormatByteSize(KiBToBytes(r.Usage)) + " of " +
               (r.Limit > 0 ? FormatByteSize(KiBToBytes(r.Limit)) : QStringLiteral("no limit"));
    QString unit;
    if (r.Name == QLatin1String("MESSAGE"))
        unit = QStringLiteral(" messages");
    else if (r.Name == QLatin1String("MAILBOX"))
        unit = QStringLiteral(" mailboxes");
    return QString::number(r.Usage) + " of " +
           (r.Limit > 0 ? QString::number(r.Limit) : QStringLiteral("no limit")) + unit;
}

TQuotaFigureTexts QuotaFigureTexts(const TQuota& quota) {
    const TQuotaResource* headline = QuotaHeadline(quota);
    if (!headline)
        return {FormatByteSize(KiBToBytes(quota.Used)), QStringLiteral("N/A")};
    if (quota.Max > 0 || QuotaResourceKind(headline->Name) == TQuotaResourceKind::Storage)
        return {FormatByteSize(KiBToBytes(quota.Used)), FormatByteSize(KiBToBytes(quota.Max))};
    return {QString::number(headline->Usage) + " messages", QString::number(headline->Limit) + " messages"};
}

QStringList QuotaResourceLines(const TQuota& quota) {
    const TQuotaResource* headline = QuotaHeadline(quota);
    QList<const TQuotaResource*> limited;
    for (const TQuotaResource& r : quota.Resources)
        if (r.Limit > 0 && &r != headline)
            limited << &r;
    if (!headline ? limited.isEmpty() : limited.isEmpty() && !HeadlineIsMessages(quota))
        return {};
    const bool roots = HasSeveralRoots(quota.Resources);
    const auto line = [roots](const TQuotaResource& r) {
        return QStringLiteral("%1 % of the %2 limit%3 (%4)")
            .arg(std::clamp<qint64>(MailboxPercent(r.Usage, r.Limit), 0, 100))
            .arg(limitWord(r), roots ? " of \"" + r.Root + '"' : QString(), QuotaResourceFigures(r));
    };
    QStringList lines;
    if (headline)
        lines << line(*headline);
    for (const TQuotaResource* r : limited)
        lines << "Also " + line(*r);
    return lines;
}
