/*
 * Defines the shared settings and account list, and gives the list index-checked access. A bad
 * index is ignored or yields a zeroed account.
 */
#include "model/MailAccountClass.h"

#include <algorithm>

TConfigData TheSettings;
TMailAccountList MailAccounts;

TMailAccount TMailAccount::Zero() {
    TMailAccount a;
    a.Port = 0;
    a.SSL_Required = false;
    a.Timeout_Seconds = 0;
    return a;
}

TMailAccount TMailAccountList::Get(qsizetype index) const {
    // An out-of-range read returns Zero(), not a default account, so Port is 0 rather than 993.
    if (index < 0 || index >= m_items.size())
        return TMailAccount::Zero();
    return m_items.at(index);
}

void TMailAccountList::Set(qsizetype index, const TMailAccount& account) {
    // An out-of-range index is silently ignored, here and in Delete.
    if (index >= 0 && index < m_items.size())
        m_items[index] = account;
}

void TMailAccountList::Delete(qsizetype index) {
    if (index >= 0 && index < m_items.size())
        m_items.removeAt(index);
}

void TMailAccountList::Sort(const std::function<bool(const TMailAccount&, const TMailAccount&)>& less) {
    // The sort is stable, so accounts that compare equal keep their previous relative order.
    std::stable_sort(m_items.begin(), m_items.end(), less);
}
