#include "storage/PlainAccountsReader.h"

#include <cstring>
#include <limits>

namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Whether key is name: the length first, which tells most names apart at once.
template <qsizetype N> bool is(const QByteArray& key, const char (&name)[N]) {
    return key.size() == N - 1 && std::memcmp(key.constData(), name, N - 1) == 0;
}

// A member read once only: a second one is left to the general reader.
template <typename T> bool once(std::optional<T>& field, bool read, const T& value) {
    if (!read || field)
        return false;
    field = value;
    return true;
}

} // namespace

void TPlainAccountsReader::SkipSpace() {
    while (FPos < FEnd && isSpace(*FPos))
        ++FPos;
}

bool TPlainAccountsReader::Take(char c) {
    SkipSpace();
    if (FPos < FEnd && *FPos == c) {
        ++FPos;
        return true;
    }
    return false;
}

// A member's name, plain ASCII without escapes (as all of ours are), and its colon.
bool TPlainAccountsReader::Key(QByteArray* key) {
    if (!Take('"'))
        return false;
    const char* start = FPos;
    while (FPos < FEnd && *FPos != '"') {
        const unsigned char c = static_cast<unsigned char>(*FPos);
        if (c < 0x20 || c >= 0x80 || c == '\\')
            return false;
        ++FPos;
    }
    if (FPos == FEnd)
        return false;
    *key = QByteArray::fromRawData(start, FPos - start);
    ++FPos;
    return Take(':');
}

bool TPlainAccountsReader::Text(QString* text) {
    if (!Take('"'))
        return false;
    const char* start = FPos;
    while (FPos < FEnd && *FPos != '"' && *FPos != '\\' && static_cast<unsigned char>(*FPos) >= 0x20)
        ++FPos;
    if (FPos < FEnd && *FPos == '"') {
        *text = QString::fromUtf8(start, FPos - start);
        ++FPos;
        return true;
    }
    // With escapes: the plain stretches as they are, each escape as its character.
    QString out = QString::fromUtf8(start, FPos - start);
    while (FPos < FEnd) {
        const char c = *FPos;
        if (c == '"') {
            ++FPos;
            *text = out;
            return true;
        }
        if (static_cast<unsigned char>(c) < 0x20)
            return false;
        if (c != '\\') {
            const char* run = FPos;
            while (FPos < FEnd && *FPos != '"' && *FPos != '\\' && static_cast<unsigned char>(*FPos) >= 0x20)
                ++FPos;
            out += QString::fromUtf8(run, FPos - run);
            continue;
        }
        if (FEnd - FPos < 2)
            return false;
        const char e = FPos[1];
        FPos += 2;
        switch (e) {
        case '"':
        case '\\':
        case '/':
            out += QChar(e);
            break;
        case 'b':
            out += QChar('\b');
            break;
        case 'f':
            out += QChar('\f');
            break;
        case 'n':
            out += QChar('\n');
            break;
        case 'r':
            out += QChar('\r');
            break;
        case 't':
            out += QChar('\t');
            break;
        case 'u': {
            auto unit = [this](char16_t* u) {
                if (FEnd - FPos < 4)
                    return false;
                int v = 0;
                for (int i = 0; i < 4; ++i) {
                    const int h = hexValue(FPos[i]);
                    if (h < 0)
                        return false;
                    v = v * 16 + h;
                }
                FPos += 4;
                *u = char16_t(v);
                return true;
            };
            char16_t high = 0;
            if (!unit(&high))
                return false;
            if (QChar::isLowSurrogate(high))
                return false;
            out += QChar(high);
            if (QChar::isHighSurrogate(high)) {
                // Only a whole pair; a lone half is the general reader's.
                char16_t low = 0;
                if (FEnd - FPos < 2 || FPos[0] != '\\' || FPos[1] != 'u')
                    return false;
                FPos += 2;
                if (!unit(&low) || !QChar::isLowSurrogate(low))
                    return false;
                out += QChar(low);
            }
            break;
        }
        default:
            return false;
        }
    }
    return false;
}

// A whole number as the program writes one: no sign but '-', no leading zero, no fraction or exponent, within
// the range of T.
template <typename T> bool TPlainAccountsReader::Whole(T* value) {
    SkipSpace();
    const bool negative = FPos < FEnd && *FPos == '-';
    const char* digits = FPos + (negative ? 1 : 0);
    const char* p = digits;
    // Up to 19 digits fit in an unsigned 64-bit sum; more are out of range anyway.
    quint64 v = 0;
    while (p < FEnd && *p >= '0' && *p <= '9' && p - digits < 20)
        v = v * 10 + quint64(*p++ - '0');
    const qsizetype count = p - digits;
    if (count == 0 || count > 19 || (digits[0] == '0' && (count > 1 || negative)))
        return false;
    if (p < FEnd && (*p == '.' || *p == 'e' || *p == 'E' || (*p >= '0' && *p <= '9')))
        return false;
    const quint64 most =
        negative ? quint64(std::numeric_limits<T>::max()) + 1 : quint64(std::numeric_limits<T>::max());
    if (v > most)
        return false;
    FPos = p;
    *value = negative ? T(-qint64(v - 1) - 1) : T(v);
    return true;
}

bool TPlainAccountsReader::Boolean(bool* value) {
    SkipSpace();
    if (FEnd - FPos >= 4 && std::memcmp(FPos, "true", 4) == 0) {
        FPos += 4;
        *value = true;
        return true;
    }
    if (FEnd - FPos >= 5 && std::memcmp(FPos, "false", 5) == 0) {
        FPos += 5;
        *value = false;
        return true;
    }
    return false;
}

// {"key": value, ...}: member(key) reads each value.
template <typename Member> bool TPlainAccountsReader::Object(Member member) {
    if (!Take('{'))
        return false;
    if (Take('}'))
        return true;
    do {
        QByteArray key;
        if (!Key(&key) || !member(key))
            return false;
    } while (Take(','));
    return Take('}');
}

bool TPlainAccountsReader::SettingsObject() {
    TSettingsRead s;
    const bool ok = Object([&](const QByteArray& key) {
        qint32 i = 0;
        bool b = false;
        QString t;
        if (is(key, "OccupationThreshold"))
            return once(s.OccupationThreshold, Whole(&i), i);
        if (is(key, "RefreshMinutes"))
            return once(s.RefreshMinutes, Whole(&i), i);
        if (is(key, "startMinimized"))
            return once(s.StartMinimized, Boolean(&b), b);
        if (is(key, "autoStart"))
            return once(s.AutoStart, Boolean(&b), b);
        if (is(key, "DontShowTutorial"))
            return once(s.DontShowTutorial, Boolean(&b), b);
        if (is(key, "PasswordViewProtectionPassword"))
            return once(s.PasswordViewProtectionPassword, Text(&t), t);
        return false;
    });
    if (ok)
        Settings = s;
    return ok;
}

bool TPlainAccountsReader::AccountObject(TAccountRead* a) {
    return Object([&](const QByteArray& key) {
        qint32 i = 0;
        qint64 big = 0;
        QList<TQuotaResource> resources;
        bool b = false;
        QString t;
        // In the order the program writes them.
        if (is(key, "Host"))
            return once(a->Host, Text(&t), t);
        if (is(key, "User"))
            return once(a->User, Text(&t), t);
        if (is(key, "Password"))
            return once(a->Password, Text(&t), t);
        if (is(key, "Port"))
            return once(a->Port, Whole(&i), i);
        if (is(key, "SSL_Required"))
            return once(a->SslRequired, Boolean(&b), b);
        if (is(key, "Timeout_Seconds"))
            return once(a->TimeoutSeconds, Whole(&i), i);
        if (is(key, "Webmail"))
            return once(a->Webmail, Text(&t), t);
        if (is(key, "KBUsed"))
            return once(a->KBUsed, Whole(&big), big);
        if (is(key, "KBMax"))
            return once(a->KBMax, Whole(&big), big);
        if (is(key, "QuotaResources"))
            return once(a->QuotaResources, QuotaResources(&resources), resources);
        if (is(key, "AuthMethod"))
            return once(a->AuthMethod, Whole(&i), i);
        if (is(key, "OAuth2Provider"))
            return once(a->OAuth2Provider, Whole(&i), i);
        if (is(key, "RefreshToken"))
            return once(a->RefreshToken, Text(&t), t);
        if (is(key, "IMAP_Host"))
            return once(a->ImapHost, Text(&t), t);
        return false;
    });
}

// [{"Root": text, "Name": text, "Usage": whole, "Limit": whole}, ...], each member once.
bool TPlainAccountsReader::QuotaResources(QList<TQuotaResource>* resources) {
    if (!Take('['))
        return false;
    if (Take(']'))
        return true;
    do {
        std::optional<QString> root, name;
        std::optional<qint64> usage, limit;
        const bool ok = Object([&](const QByteArray& key) {
            QString t;
            qint64 n = 0;
            if (is(key, "Root"))
                return once(root, Text(&t), t);
            if (is(key, "Name"))
                return once(name, Text(&t), t);
            if (is(key, "Usage"))
                return once(usage, Whole(&n), n);
            if (is(key, "Limit"))
                return once(limit, Whole(&n), n);
            return false;
        });
        if (!ok || !root || !name || !usage || !limit)
            return false;
        resources->append({*root, *name, *usage, *limit});
    } while (Take(','));
    return Take(']');
}

bool TPlainAccountsReader::Read() {
    bool accounts = false;
    const bool ok = Object([&](const QByteArray& key) {
        if (is(key, "Settings"))
            return !Settings && SettingsObject();
        if (!is(key, "Accounts") || accounts || !Take('['))
            return false;
        accounts = true;
        if (Take(']'))
            return true;
        do {
            Accounts.append(TAccountRead());
            if (!AccountObject(&Accounts.last()))
                return false;
        } while (Take(','));
        return Take(']');
    });
    SkipSpace();
    return ok && accounts && FPos == FEnd;
}
