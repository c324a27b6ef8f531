#pragma once

// The desktop keyring in tests: the real one (the test runs through with-keyring) with faults on demand, and
// what it holds as secret-tool sees it.
#include "log/Qiv2Error.h"
#include "platform/KeychainSecretStore.h"

#include <QByteArray>
#include <QMap>
#include <QProcess>
#include <QStringList>

// The real keyring, with faults on demand: the n-th write fails, or reads of one item say "locked".
class FaultyStore : public ISecretStore {
public:
    TKeychainSecretStore real;
    int failWrite = 0; // 1-based; 0: none
    QString lockedKey;
    int writes = 0;
    int reads = 0;

    QString unavailable; // stands for the real answer when set

    QString Unavailable() override { return unavailable.isEmpty() ? real.Unavailable() : unavailable; }
    TSecretRead Read(const TSecretId& id) override {
        ++reads;
        if (id.Key() == lockedKey)
            return {TSecretReadResult::Locked, QString(), QStringLiteral("prompt dismissed")};
        return real.Read(id);
    }
    void Write(const TSecretId& id, const QString& secret) override {
        if (++writes == failWrite)
            throw TQiv2Error(QStringLiteral("injected failure"));
        real.Write(id, secret);
    }
    void Remove(const TSecretId& id) override { real.Remove(id); }
};

// What secret-tool finds of this program's items (QtKeychain's schema): the secret of each item by its
// label, and every item's attributes as one text (secret-tool prints them apart, on standard error).
struct KeyringContents {
    QMap<QString, QString> secretByLabel;
    QString attributes;
};

inline QByteArray secretTool(const QStringList& args, QByteArray* errors = nullptr) {
    QProcess p;
    p.start(QStringLiteral("secret-tool"), args);
    if (!p.waitForFinished(20000))
        qFatal("secret-tool did not finish");
    if (errors)
        *errors = p.readAllStandardError();
    return p.readAllStandardOutput();
}

inline KeyringContents keyringContents() {
    KeyringContents contents;
    QByteArray errors;
    QString label;
    for (const QString& line :
         QString::fromUtf8(secretTool({"search", "--all", "xdg:schema", "org.qt.keychain"}, &errors))
             .split('\n')) {
        if (line.startsWith("label = "))
            label = line.mid(8);
        else if (line.startsWith("secret = "))
            contents.secretByLabel.insert(label, line.mid(9));
    }
    contents.attributes = QString::fromUtf8(errors);
    return contents;
}

// The secret of the item with this key (QtKeychain's attribute "user"); empty when there is none.
inline QString keyringLookup(const QString& key) {
    return QString::fromUtf8(secretTool({"lookup", "user", key}));
}

inline void clearKeyring() {
    secretTool({"clear", "xdg:schema", "org.qt.keychain"});
}
