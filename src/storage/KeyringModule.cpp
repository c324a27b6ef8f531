#include "storage/KeyringModule.h"

#include "log/Qiv2Error.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLibrary>
#include <mutex>

namespace {

class TKeyringModuleStore : public ISecretStore {
public:
    QString Unavailable() override {
        ISecretStore* store = loaded();
        return store ? store->Unavailable() : FProblem;
    }
    TSecretRead Read(const TSecretId& id) override {
        ISecretStore* store = loaded();
        return store ? store->Read(id) : TSecretRead{TSecretReadResult::Unavailable, QString(), FProblem};
    }
    void Write(const TSecretId& id, const QString& secret) override {
        rethrown([&](ISecretStore& store) { store.Write(id, secret); });
    }
    void Remove(const TSecretId& id) override {
        rethrown([&](ISecretStore& store) { store.Remove(id); });
    }

private:
    ISecretStore* loaded() {
        std::call_once(FLoad, [this] {
            QLibrary module(KeyringModulePath());
            using Entry = ISecretStore* (*)();
            const auto entry = reinterpret_cast<Entry>(module.resolve(QT_STRINGIFY(QIV2_KEYRING_ENTRY)));
            // Never unloaded: the store's code lives in it.
            if (entry)
                FStore.reset(entry());
            else
                FProblem = "the keyring module cannot be loaded: " + module.errorString();
        });
        return FStore.get();
    }
    // The module's exceptions come as the program's own, whatever the module's copy of the type is.
    template <typename F> void rethrown(F call) {
        ISecretStore* store = loaded();
        if (!store)
            throw TQiv2Error(FProblem);
        try {
            call(*store);
        } catch (const std::exception& e) {
            throw TQiv2Error(QString::fromUtf8(e.what()));
        }
    }

    std::once_flag FLoad;
    std::unique_ptr<ISecretStore> FStore;
    QString FProblem;
};

} // namespace

QString KeyringModulePath() {
    const QString folder =
        QCoreApplication::instance()
            ? QCoreApplication::applicationDirPath()
            : QFileInfo(QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget()).absolutePath();
    return folder + QStringLiteral("/" QIV2_KEYRING_MODULE_FROM_BIN);
}

std::shared_ptr<ISecretStore> KeyringModuleStore() {
    return std::make_shared<TKeyringModuleStore>();
}
