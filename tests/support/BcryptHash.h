#pragma once

#include <QByteArray>
#include <crypt.h>
#include <cstdlib>

// A bcrypt hash of password at the lowest cost, as `htpasswd -B` makes them (for web configurations).
inline QByteArray bcryptHash(const QByteArray& password) {
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    crypt_data data{};
    if (!crypt_gensalt_rn("$2y$", 4, nullptr, 0, salt, sizeof salt))
        std::abort();
    return QByteArray(crypt_rn(password.constData(), salt, &data, sizeof data));
}
