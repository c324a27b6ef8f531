// One check against a server that writes its greeting and each answer in two segments with Nagle on, as
// some hosted IMAP services do: the second segment waits for the client's ACK of the first, which Linux
// delays by up to 40 ms unless asked for a quick one. qiv2-cli's own check duration against curl's
// time_total on the same scripted server; then one check against the test Dovecot (implicit TLS on
// 127.0.0.1:993 as root, else STARTTLS), where nothing is split, to show the same figure as before.
// Given an older qiv2-cli as well, both are measured in turn. Runs alternate; figures are medians.
//
//   bench_segments QIV2_CLI [RUNS] [OLDER_QIV2_CLI]
#include "BenchUtil.h"
#include "DovecotServer.h"
#include "FakeImapServer.h"

#include <QCoreApplication>
#include <cstdio>

namespace {

TMailAccount account(quint16 port, const QString& user, const QString& password, bool tls) {
    TMailAccount a;
    a.Host = "127.0.0.1";
    a.Port = port;
    a.User = user;
    a.Password = password;
    a.SSL_Required = tls;
    a.Timeout_Seconds = 10;
    return a;
}

// The in-process duration of one check, in ms.
double checkMs(const QString& cli, const QString& accounts) {
    return checkSecondsFromPrometheus(
               spawnMeasured({cli, "check", "--accounts", accounts, "--format", "prometheus"}).out) *
           1000;
}

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_segments QIV2_CLI [RUNS] [OLDER_QIV2_CLI]\n");
        return 2;
    }
    const QString cli = QString::fromLocal8Bit(argv[1]);
    const int runs = argc > 2 ? atoi(argv[2]) : 30;
    const QString older = argc > 3 ? QString::fromLocal8Bit(argv[3]) : QString();
    benchHome();

    // No AUTH= capability, so curl logs in with LOGIN too.
    FakeImapServer::Script script;
    script.greeting = FakeImapReply::line("* OK [CAPABILITY IMAP4rev1] Split server ready");
    script.handler = FakeImapServer::answering(FakeImapServer::standardAnswers());
    script.twoSegments = true;
    FakeImapServer split(FakeImapServer::Mode::Plain, script);
    if (!split.listen()) {
        std::fprintf(stderr, "cannot start the scripted server: %s\n", qPrintable(split.errorString()));
        return 1;
    }
    const QString splitAccounts =
        saveBenchAccounts("split.qiv", {account(split.port(), "alice", "split-Secret1", false)});
    const QStringList curl{"curl",
                           "-s",
                           "-o",
                           "/dev/null",
                           "-w",
                           "%{time_total}",
                           QStringLiteral("imap://127.0.0.1:%1/").arg(split.port()),
                           "-u",
                           "alice:split-Secret1",
                           "-X",
                           "GETQUOTAROOT INBOX"};

    std::vector<double> qivSplit, olderSplit, curlSplit;
    for (int i = -3; i < runs; ++i) { // three warm-up rounds
        const double q = checkMs(cli, splitAccounts);
        const double o = older.isEmpty() ? 0 : checkMs(older, splitAccounts);
        const double c = spawnMeasured(curl).out.toDouble() * 1000;
        if (i < 0)
            continue;
        qivSplit.push_back(q);
        olderSplit.push_back(o);
        curlSplit.push_back(c);
    }
    const double qs = medianOf(qivSplit), cs = medianOf(curlSplit);
    std::printf("runs: %d, alternating, medians\n", runs);
    std::printf("answers in two segments:  qiv2 %7.2f ms   curl %7.2f ms   ratio %.2f (target <= 0.60)\n", qs,
                cs, qs / cs);
    if (!older.isEmpty())
        std::printf("                          older qiv2 %7.2f ms\n", medianOf(olderSplit));

    DovecotServer::Options options;
    options.listenOn993 = true;
    DovecotServer dovecot({{"bench", "bench-Secret1", "*:storage=1G", 5 * 1024 * 1024}}, options);
    if (!dovecot.start()) {
        std::fprintf(stderr, "cannot start Dovecot: %s\n", qPrintable(dovecot.errorString()));
        return 1;
    }
    trustTestCa(dovecot.caCertPath());
    const bool on993 = dovecot.listensOn993();
    const QString dovecotAccounts = saveBenchAccounts(
        "dovecot.qiv", {account(on993 ? 993 : dovecot.startTlsPort(), "bench", "bench-Secret1", true)});
    std::vector<double> qivDovecot, olderDovecot;
    for (int i = -3; i < runs; ++i) {
        const double q = checkMs(cli, dovecotAccounts);
        const double o = older.isEmpty() ? 0 : checkMs(older, dovecotAccounts);
        if (i < 0)
            continue;
        qivDovecot.push_back(q);
        olderDovecot.push_back(o);
    }
    const double qd = medianOf(qivDovecot), od = medianOf(olderDovecot);
    std::printf("Dovecot (%s):  qiv2 %7.2f ms", on993 ? "implicit TLS, 993" : "STARTTLS", qd);
    if (!older.isEmpty())
        std::printf("   older qiv2 %7.2f ms   ratio %.2f (target <= 1.05)", od, qd / od);
    std::printf("\n");
    return 0;
}
