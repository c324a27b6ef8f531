/*
 * Reads the exporter web configuration. The file, at most 1 MiB, is parsed by libyaml into a
 * single document held by TYamlDocument, whose scalar and mapping helpers check each node's kind
 * and throw a TQiv2Error naming the file. LoadWebConfig walks the top mapping, resolves the TLS
 * file paths against the file's folder, and accepts a user's hash only after libxcrypt takes it as
 * a bcrypt setting. CheckBcryptPassword later hashes a presented password with the stored hash as
 * setting and compares the two results in constant time.
 */
#include "cli/WebConfig.h"

#include "log/Qiv2Error.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <crypt.h>
#include <memory>
#include <openssl/crypto.h>
#include <yaml.h>

namespace {

constexpr qint64 kMaxFileBytes = 1024 * 1024;

QString scalarText(const yaml_node_t* n) {
    return QString::fromUtf8(reinterpret_cast<const char*>(n->data.scalar.value),
                             qsizetype(n->data.scalar.length));
}

// YAML's null: an empty value, ~ or null.
bool isNullNode(const yaml_node_t* n) {
    // Only plain scalars count here, so a quoted "null" or '' stays text.
    static const QSet<QString> nulls{"", "~", "null", "Null", "NULL"};
    return n && n->type == YAML_SCALAR_NODE && n->data.scalar.style == YAML_PLAIN_SCALAR_STYLE &&
           nulls.contains(scalarText(n));
}

class TYamlDocument {
public:
    TYamlDocument(const QByteArray& text, const QString& path) : FPath(path) {
        // On failure, parser.problem says why and problem_mark says where. The mark's line is
        // zero-based, hence the +1.
        yaml_parser_t parser;
        yaml_parser_initialize(&parser);
        yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.constData()),
                                     size_t(text.size()));
        const bool loaded = yaml_parser_load(&parser, &FDocument) != 0;
        QString problem;
        if (!loaded) {
            problem = QStringLiteral("not YAML: %1 at line %2")
                          .arg(QString::fromUtf8(parser.problem ? parser.problem : "unreadable"))
                          .arg(parser.problem_mark.line + 1);
        } else {
            // One document only: what follows a second "---" would be silently ignored.
            yaml_document_t next;
            // At the end of the stream a second load gives a document without a root. A document
            // that has a root means another document followed the first.
            if (yaml_parser_load(&parser, &next) == 0) {
                problem = QStringLiteral("not YAML after the first document");
            } else {
                if (yaml_document_get_root_node(&next))
                    problem = QStringLiteral("more than one YAML document");
                yaml_document_delete(&next);
            }
        }
        // The parser is freed on every path before anything is thrown.
        yaml_parser_delete(&parser);
        if (!loaded)
            throw error(problem);
        if (!problem.isEmpty()) {
            // A constructor that throws runs no destructor: the document goes here.
            yaml_document_delete(&FDocument);
            throw error(problem);
        }
        // Only a document that is kept sets FLoaded, and the destructor checks it before deleting
        // the document.
        FLoaded = true;
    }
    ~TYamlDocument() {
        if (FLoaded)
            yaml_document_delete(&FDocument);
    }
    TYamlDocument(const TYamlDocument&) = delete;
    TYamlDocument& operator=(const TYamlDocument&) = delete;

    yaml_node_t* root() { return yaml_document_get_root_node(&FDocument); }
    // Node ids come from the parsed pairs. An id outside the document gives null, which scalar and
    // mapping report as the wrong kind.
    yaml_node_t* node(int id) { return yaml_document_get_node(&FDocument, id); }

    TQiv2Error error(const QString& problem) const {
        return TQiv2Error("Web configuration " + FPath + ": " + problem);
    }

    // The scalar's text; empty for YAML's null.
    QString scalar(yaml_node_t* n, const QString& where) const {
        if (!n || n->type != YAML_SCALAR_NODE)
            throw error(where + " must be a single value");
        // A value written as ~ or left empty therefore reads as an empty string, which callers
        // treat as missing.
        return isNullNode(n) ? QString() : scalarText(n);
    }

    // The mapping's keys and values in order; a key given twice is refused.
    QList<QPair<QString, yaml_node_t*>> mapping(yaml_node_t* n, const QString& where) {
        if (!n || n->type != YAML_MAPPING_NODE)
            throw error(where + " must be a mapping of keys to values");
        QList<QPair<QString, yaml_node_t*>> entries;
        QSet<QString> seen;
        // Pairs are walked from start to top, so entries keep file order. A null key reads as
        // empty, so a second empty key counts as a duplicate.
        for (yaml_node_pair_t* p = n->data.mapping.pairs.start; p < n->data.mapping.pairs.top; ++p) {
            const QString key = scalar(node(p->key), "a key of " + where);
            if (seen.contains(key))
                throw error(where + " has " + key + " twice");
            seen << key;
            entries.append({key, node(p->value)});
        }
        return entries;
    }

private:
    QString FPath;
    yaml_document_t FDocument{};
    bool FLoaded = false;
};

bool isBcryptHash(const QByteArray& hash) {
    if (!(hash.startsWith("$2a$") || hash.startsWith("$2b$") || hash.startsWith("$2y$")))
        return false;
    // libxcrypt refuses a malformed setting with a result that starts with '*'.
    auto data = std::make_unique<crypt_data>();
    // Hashing the empty password with the hash as setting only tests whether libxcrypt accepts the
    // prefix, cost and salt. The result itself is not kept.
    const char* out = crypt_rn("", hash.constData(), data.get(), int(sizeof(crypt_data)));
    return out && out[0] != '*';
}

} // namespace

bool CheckBcryptPassword(const QByteArray& password, const QByteArray& hash) {
    // An embedded NUL would end the C string early, so a password containing one never matches.
    if (password.contains('\0'))
        return false;
    auto data = std::make_unique<crypt_data>();
    const char* out = crypt_rn(password.constData(), hash.constData(), data.get(), int(sizeof(crypt_data)));
    // The length is compared first, so CRYPTO_memcmp reads only hash.size() bytes of both. A
    // result starting with '*' is a refused setting.
    const bool same = out && out[0] != '*' && qstrlen(out) == size_t(hash.size()) &&
                      CRYPTO_memcmp(out, hash.constData(), size_t(hash.size())) == 0;
    OPENSSL_cleanse(data.get(), sizeof(crypt_data)); // it held the password
    return same;
}

TWebConfig LoadWebConfig(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw TQiv2Error("Web configuration " + path + ": cannot be read: " + file.errorString());
    // At most one byte past the limit is read, so text.size() exceeds kMaxFileBytes only for a
    // longer file, and memory stays bounded.
    const QByteArray text = file.read(kMaxFileBytes + 1);
    TYamlDocument yaml(text, path);
    if (text.size() > kMaxFileBytes)
        throw yaml.error(QStringLiteral("larger than 1 MiB"));

    TWebConfig config;
    yaml_node_t* root = yaml.root();
    if (!root || isNullNode(root))
        return config; // an empty file: plain HTTP, no authentication
    // Relative cert_file and key_file are resolved against this folder, not the working directory.
    // For example, server.crt in a file under /etc/x becomes /etc/x/server.crt.
    const QDir base = QFileInfo(path).absoluteDir();
    for (const auto& [section, value] : yaml.mapping(root, QStringLiteral("the file"))) {
        if (section == "tls_server_config") {
            for (const auto& [key, item] : yaml.mapping(value, section)) {
                const QString where = section + "." + key;
                if (key != "cert_file" && key != "key_file")
                    throw yaml.error(where + " is not supported (only cert_file and key_file are)");
                const QString file = yaml.scalar(item, where);
                if (file.isEmpty())
                    throw yaml.error(where + " is empty");
                (key == "cert_file" ? config.CertFile : config.KeyFile) =
                    QDir::cleanPath(base.filePath(file));
            }
            // The check runs after the loop, so the two keys may come in either order. An empty
            // mapping {} also fails here.
            if (config.CertFile.isEmpty() || config.KeyFile.isEmpty())
                throw yaml.error(section + " needs both cert_file and key_file");
        } else if (section == "basic_auth_users") {
            // Unlike tls_server_config, an empty basic_auth_users is accepted and leaves Users
            // empty, which means no authentication.
            if (isNullNode(value))
                continue;
            for (const auto& [user, item] : yaml.mapping(value, section)) {
                // Basic credentials arrive as user:password, so a name containing ':' could not be
                // told apart from its password.
                if (user.isEmpty() || user.contains(':'))
                    throw yaml.error("a user of " + section + " is empty or contains ':'");
                const QByteArray hash = yaml.scalar(item, section + "." + user).toUtf8();
                if (!isBcryptHash(hash))
                    throw yaml.error("the password of " + user + " in " + section + " is not a bcrypt hash");
                // mapping() has already refused repeated keys, so insert never overwrites an
                // earlier user.
                config.Users.insert(user, hash);
            }
        } else {
            throw yaml.error(section + " is not supported (only tls_server_config and basic_auth_users are)");
        }
    }
    return config;
}
