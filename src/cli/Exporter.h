#pragma once

#include "model/MailAccountClass.h"

#include <QString>
#include <QTextStream>

// The port qiv2-cli serve listens on by default: one marked free in Prometheus's list of default port
// allocations for exporters (9100 to 9999).
inline constexpr int kDefaultExporterPort = 9723;

struct TServeOptions {
    QString AccountsPath;
    QString ListenHost = QStringLiteral("127.0.0.1");
    int ListenPort = kDefaultExporterPort;
    int IntervalMinutes = 0; // 0: the refresh interval of the accounts file's settings
    int Jobs = 8;
    int ShardIndex = 0;
    int ShardCount = 1;
    QString WebConfigPath;
    bool NoHistory = false;
};

// The shard, of count, that checks the account: the first 8 bytes of the SHA-256 of its host (trimmed, in
// lower case), port and user, each followed by a line feed, as a big-endian number, modulo count. The same on
// every machine and in every version, so exporters sharing one accounts file split it without overlap.
int AccountShard(const TMailAccount& account, int count);

// qiv2-cli serve: checks the accounts of its shard in rounds and serves the last finished round's metrics
// until SIGTERM or SIGINT. Returns the exit status: 0 after a stop, 1 when it cannot start.
int RunServe(const TServeOptions& options, QTextStream& out, QTextStream& err);
