/*
 * Orders two accounts for the grid by one column, giving -1, 0 or 1 before the direction is
 * applied. Text columns go through CompareText, which trims and folds only ASCII case, and numeric
 * columns go through CompareNumber. The percentage column first works out the shown percentage
 * with headlinePercent. A descending sort negates the result, so both directions share one set of
 * rules.
 */
#include "model/CompareMailboxes.h"

#include "model/MailboxColumns.h"
#include "model/QuotaFace.h"
#include "model/QuotaResources.h"

#include <algorithm>

namespace {

// Trimmed of spaces and control characters; ASCII letters compared without case, the rest by code.
int CompareText(const QString& left, const QString& right) {
    auto trimmed = [](const QString& s) {
        qsizetype b = 0, e = s.size();
        // Anything at or below 0x20 is trimmed from both ends, which covers space, tab and the
        // other control characters; " Abc\t" compares as "Abc".
        while (b < e && s.at(b).unicode() <= 0x20)
            ++b;
        while (e > b && s.at(e - 1).unicode() <= 0x20)
            --e;
        return QStringView(s).mid(b, e - b);
    };
    const QStringView l = trimmed(left);
    const QStringView r = trimmed(right);
    const qsizetype n = std::min(l.size(), r.size());
    for (qsizetype i = 0; i < n; ++i) {
        char16_t a = l.at(i).unicode();
        char16_t b = r.at(i).unicode();
        // Only A–Z are folded, by adding 32, so "ABD" and "abd" are equal; any other character
        // compares by its UTF-16 code unit, so 'Ä' is not folded to 'ä'.
        if (a >= 'A' && a <= 'Z')
            a = char16_t(a + 32);
        if (b >= 'A' && b <= 'Z')
            b = char16_t(b + 32);
        if (a != b)
            return a < b ? -1 : 1;
    }
    // When one text is a prefix of the other, the shorter sorts first: "ab" comes before "abc".
    return l.size() == r.size() ? 0 : (l.size() < r.size() ? -1 : 1);
}

template <typename T> int CompareNumber(T left, T right) {
    return left < right ? -1 : (left > right ? 1 : 0);
}

// The percentage the row shows; -1 without one.
qint64 headlinePercent(const TMailAccount& account) {
    // Without stored resources, the plain KBUsed and KBMax figures decide. Otherwise the headline
    // resource of the rebuilt quota decides, and an account with no headline gives -1, so it sorts
    // ahead of any non-negative percentage when ascending.
    if (account.QuotaResources.isEmpty())
        return MailboxPercent(account.KBUsed, account.KBMax);
    const TQuota quota = StoredQuota(account);
    const TQuotaResource* headline = QuotaHeadline(quota);
    return headline ? MailboxPercent(headline->Usage, headline->Limit) : -1;
}

} // namespace

int CompareMailboxes(const TMailAccount& left, const TMailAccount& right, int column, bool ascending) {
    int result = 0;
    switch (column) {
    case colPercent:
        result = CompareNumber(headlinePercent(left), headlinePercent(right));
        break;
    case colUsed:
        result = CompareNumber(left.KBUsed, right.KBUsed);
        break;
    case colMax:
        result = CompareNumber(left.KBMax, right.KBMax);
        break;
    case colUser:
        result = CompareText(left.User, right.User);
        break;
    case colWebmail:
        result = CompareText(left.Webmail, right.Webmail);
        break;
    case colPort:
        result = CompareNumber(left.Port, right.Port);
        break;
    case colSSL:
        // The flag is compared as an int, so in ascending order SSL off (0) comes before SSL on
        // (1).
        result = CompareNumber(int(left.SSL_Required), int(right.SSL_Required));
        break;
    case colTimeout:
        result = CompareNumber(left.Timeout_Seconds, right.Timeout_Seconds);
        break;
    default: // the face, host and password columns sort by host
        result = CompareText(left.Host, right.Host);
        break;
    }
    // The result is only ever -1, 0 or 1, so negating it for a descending sort cannot overflow.
    return ascending ? result : -result;
}
