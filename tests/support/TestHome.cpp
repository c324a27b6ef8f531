#include "TestHome.h"

#include "config/Configuration.h"

#include <QDir>
#include <QFile>
#include <QtTest>

TestHome::TestHome() : m_oldHome(qgetenv("HOME")) {
    if (!m_dir.isValid())
        qFatal("TestHome: cannot create a temporary folder");
    qputenv("HOME", m_dir.path().toLocal8Bit());
    qunsetenv("XDG_CONFIG_HOME");
    qunsetenv("XDG_DATA_HOME");
    const QString runtime = m_dir.path() + "/runtime";
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", runtime.toLocal8Bit());
    ReloadAppConfig();
}

TestHome::~TestHome() {
    qputenv("HOME", m_oldHome);
}

QString TestHome::dataFolder() const {
    return m_dir.path() + "/Documents/qiv2";
}

void TestHome::writeConfig(const QString& iniText) const {
    QDir().mkpath(dataFolder());
    QFile f(dataFolder() + "/qiv2.conf");
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("TestHome: cannot write qiv2.conf");
    f.write(iniText.toUtf8());
    f.close();
    ReloadAppConfig();
}
