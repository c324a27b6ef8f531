#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>

// The part of the Prometheus exporters' web configuration file (YAML) that qiv2-cli serve takes:
//
//   tls_server_config:
//     cert_file: server.crt   # PEM, the certificate and its chain; relative paths are from the file's folder
//     key_file: server.key    # PEM, its private key
//   basic_auth_users:
//     prometheus: $2y$10$...  # bcrypt hash of the password
//
// Both sections are optional; an empty file means plain HTTP without authentication. Any other key, a
// value of the wrong kind, a hash that is not bcrypt or a key given twice is a configuration error.
struct TWebConfig {
    QString CertFile; // both empty: plain HTTP
    QString KeyFile;
    QMap<QString, QByteArray> Users; // user name -> bcrypt hash; empty: no authentication

    bool UsesTls() const { return !CertFile.isEmpty(); }
};

// Reads and checks the file. Throws TQiv2Error naming the file and what is wrong with it.
TWebConfig LoadWebConfig(const QString& path);

// Whether password hashes to hash (bcrypt, through libxcrypt); the result is compared in constant time.
bool CheckBcryptPassword(const QByteArray& password, const QByteArray& hash);
