/*
 * Keeps secrets in the desktop keyring through QtKeychain, running each asynchronous job to
 * completion in a local event loop before returning. Read maps QtKeychain's error codes onto
 * TSecretReadResult and asks the Secret Service whether its default collection is locked to tell a
 * locked keyring from a missing item. Write throws on any error; Remove throws on any error except
 * a missing item. Unavailable checks for a session bus and for a running or activatable keyring
 * service.
 */
#include "platform/KeychainSecretStore.h"

#include "log/Qiv2Error.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QEventLoop>
#include <qt6keychain/keychain.h>

namespace {

const QString kSecretService = QStringLiteral("org.freedesktop.secrets");
const QString kWallet = QStringLiteral("org.kde.kwalletd5");

// QtKeychain answers through a signal; the callers want the answer before they go on.
void runJob(QKeychain::Job& job, const TSecretId& id) {
    // The job lives on the caller's stack, so it must not delete itself when it finishes.
    job.setAutoDelete(false);
    // With the fallback off, a missing keyring is an error instead of the secret being stored
    // outside it.
    job.setInsecureFallback(false);
    job.setKey(id.Key());
    // finished may already be emitted inside start(); the flag keeps the loop from then waiting
    // for a signal that has passed.
    bool done = false;
    QEventLoop loop;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, [&] {
        done = true;
        loop.quit();
    });
    job.start();
    // User input is held back while waiting, so no window handles clicks in the middle of a secret
    // operation.
    if (!done)
        loop.exec(QEventLoop::ExcludeUserInputEvents);
}

// QtKeychain reports an item of a locked keyring whose unlock prompt was dismissed as not found; the
// Secret Service itself tells the two apart.
bool defaultCollectionLocked() {
    // A plain call: a QDBusInterface would introspect the service and cache its answer for the program's
    // life.
    QDBusMessage get = QDBusMessage::createMethodCall(
        kSecretService, QStringLiteral("/org/freedesktop/secrets/aliases/default"),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << QStringLiteral("org.freedesktop.Secret.Collection") << QStringLiteral("Locked");
    const QDBusReply<QDBusVariant> locked = QDBusConnection::sessionBus().call(get);
    // A failed call, such as with no Secret Service running, counts as unlocked, so Read then
    // reports Missing.
    return locked.isValid() && locked.value().variant().toBool();
}

} // namespace

QString TKeychainSecretStore::Unavailable() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return QStringLiteral("there is no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is not set, as under "
                              "cron or ssh)");
    const QDBusConnectionInterface* daemon = bus.interface();
    // An empty text means a keyring service is usable.
    for (const QString& service : {kSecretService, kWallet}) {
        if (daemon->isServiceRegistered(service))
            return QString();
    }
    // A service not running yet can still be started by the bus on the first call.
    const QStringList activatable = daemon->activatableServiceNames();
    if (activatable.contains(kSecretService) || activatable.contains(kWallet))
        return QString();
    return QStringLiteral("no Secret Service (GNOME Keyring, KeePassXC, KWallet) answers on the session bus");
}

TSecretRead TKeychainSecretStore::Read(const TSecretId& id) {
    QKeychain::ReadPasswordJob job(id.Label());
    runJob(job, id);
    switch (job.error()) {
    case QKeychain::NoError:
        return {TSecretReadResult::Found, job.textData(), QString()};
    case QKeychain::EntryNotFound:
        // Example: a dismissed unlock prompt reports EntryNotFound, the collection is still
        // locked, so Read returns Locked instead of Missing.
        if (defaultCollectionLocked())
            return {TSecretReadResult::Locked, QString(), QStringLiteral("the desktop keyring is locked")};
        return {TSecretReadResult::Missing, QString(), QString()};
    case QKeychain::AccessDenied:
    case QKeychain::AccessDeniedByUser:
        // Denied access is reported as Locked, carrying QtKeychain's own text.
        return {TSecretReadResult::Locked, QString(), job.errorString()};
    case QKeychain::NoBackendAvailable:
        return {TSecretReadResult::Unavailable, QString(), job.errorString()};
    default:
        return {TSecretReadResult::Failed, QString(), job.errorString()};
    }
}

void TKeychainSecretStore::Write(const TSecretId& id, const QString& secret) {
    QKeychain::WritePasswordJob job(id.Label());
    job.setTextData(secret);
    runJob(job, id);
    if (job.error() != QKeychain::NoError)
        throw TQiv2Error(job.errorString());
}

void TKeychainSecretStore::Remove(const TSecretId& id) {
    QKeychain::DeletePasswordJob job(id.Label());
    runJob(job, id);
    // Removing an absent item succeeds, so Remove can be repeated.
    if (job.error() != QKeychain::NoError && job.error() != QKeychain::EntryNotFound)
        throw TQiv2Error(job.errorString());
}
