#pragma once

#include <QString>
#include <QTemporaryDir>

// Points HOME (and with it the Documents folder, the data folder and the log) at a fresh
// temporary folder. Create one before anything logs or looks up a path.
class TestHome {
public:
    TestHome();
    ~TestHome();

    QString home() const { return m_dir.path(); }
    QString dataFolder() const; // HOME/Documents/qiv2
    // Writes qiv2.conf in the data folder and reloads the configuration.
    void writeConfig(const QString& iniText) const;

private:
    QTemporaryDir m_dir;
    QByteArray m_oldHome;
};
