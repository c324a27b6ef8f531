#pragma once

#include <QByteArray>
#include <crypt.h>
#include <cstdlib>

// A bcrypt hash of password, as `htpasswd -B` makes them (for web configurations); at the lowest cost unless
// told.
inline QByteArray bcryptHash(const QByteArray& password, int cost = 4) {
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    crypt_data data{};
    if (!crypt_gensalt_rn("$2y$", cost, nullptr, 0, salt, sizeof salt))
        std::abort();
    return QByteArray(crypt_rn(password.constData(), salt, &data, sizeof data));
}
