// The manual pages and the bash completion against the program: every command and option the parser
// knows is in qiv2-cli(1), in the command's --help and offered by the completion, and nothing else is;
// man finds nothing to warn about; every qiv2.conf key of the README is in qiv2(1).
#include "CliRun.h"
#include "TestFiles.h"
#include "TestHome.h"
#include "cli/CliCommands.h"

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QtTest>

namespace {

// The text of a section of an scdoc page ("# NAME", "## name"), up to the next heading of its level or above.
QString section(const QString& page, const QString& heading) {
    // The heading must fill a whole line preceded by a newline, so a heading on the page's very
    // first line is never found and yields an empty section.
    const qsizetype start = page.indexOf("\n" + heading + "\n");
    if (start < 0)
        return {};
    // The number of leading '#' is the heading's level: "## check" gives 2, so the section ends at
    // the next "#" or "##" heading but runs on through "###" subheadings.
    const qsizetype level = heading.indexOf(' ');
    const qsizetype end =
        page.indexOf(QRegularExpression(QStringLiteral("\n#{1,%1} ").arg(level)), start + 1);
    // With no later heading the section runs to the end of the page; it starts with the heading
    // line itself.
    return page.mid(start, end < 0 ? -1 : end - start);
}

// Only the first capture group of each match is kept, and repeated names collapse into one entry.
QSet<QString> matches(const QString& text, const QString& pattern) {
    QSet<QString> found;
    for (auto it = QRegularExpression(pattern).globalMatch(text); it.hasNext();)
        found << it.next().captured(1);
    return found;
}

// What bash offers for the words (the last one being completed) with the completion file sourced.
QStringList complete(const QStringList& words) {
    QStringList quoted;
    // Each word is single-quoted for bash, with an embedded ' written as '\'' so it cannot end the
    // quoting.
    for (const QString& w : words)
        quoted << "'" + QString(w).replace("'", "'\\''") + "'";
    // Word 0 of COMP_WORDS is the program, so the word being completed is at index words.size():
    // {"check", "--format", "n"} gives COMP_CWORD=3, the "n".
    const QString script = QStringLiteral("source '" QIV2_COMPLETION "' && COMP_WORDS=('" QIV2_CLI "' %1) && "
                                          "COMP_CWORD=%2 && _qiv2_cli; printf '%s\\n' \"${COMPREPLY[@]}\"")
                               .arg(quoted.join(' '))
                               .arg(words.size());
    QProcess bash;
    bash.start("bash", {"--norc", "--noprofile", "-c", script});
    // A failed or slow bash only warns; its output is still read so the comparison shows what went
    // wrong.
    if (!bash.waitForFinished(30000) || bash.exitCode() != 0)
        qWarning("bash: %s", bash.readAllStandardError().constData());
    QStringList offered = QString::fromUtf8(bash.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    // Sorted so callers can compare against sorted expectations whatever order the completion
    // produced.
    offered.sort();
    return offered;
}

} // namespace

class TestCliDocs : public QObject {
    Q_OBJECT
    TestHome home;

private slots:
    void manPagesRenderWithoutWarnings_data() {
        QTest::addColumn<QString>("page");
        QTest::newRow("qiv2") << "qiv2.1.gz";
        QTest::newRow("qiv2-cli") << "qiv2-cli.1.gz";
    }
    // As lintian looks at them.
    void manPagesRenderWithoutWarnings() {
        QFETCH(QString, page);
        QProcess man;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // A fixed locale and width keep the rendering from depending on the user's environment.
        env.insert("LC_ALL", "C.UTF-8");
        env.insert("MANROFFSEQ", "");
        env.insert("MANWIDTH", "80");
        man.setProcessEnvironment(env);
        // --warnings sends groff's warnings to stderr, and -l renders the built file rather than
        // an installed page.
        man.start("man", {"--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", QIV2_MAN_DIR "/" + page});
        QVERIFY(man.waitForFinished(30000));
        const QByteArray warnings = man.readAllStandardError();
        QVERIFY2(warnings.isEmpty(), warnings.constData());
        QCOMPARE(man.exitCode(), 0);
        // Guards against a page that renders silently but nearly empty.
        QVERIFY(man.readAllStandardOutput().size() > 1000);
    }

    void manualHelpAndParserAgree() {
        const QString page = QString::fromUtf8(readAll(QIV2_MAN_SOURCE_DIR "/qiv2-cli.1.scd"));
        const QString commandsSection = section(page, "# COMMANDS");
        const QSet<QString> help{"-h", "--help"}; // after every command, as # OPTIONS says
        // Only -h, --help and --version are documented as general options.
        QCOMPARE(matches(section(page, "# OPTIONS"), "\\*(--?[a-z]+)\\*"), help + QSet<QString>{"--version"});
        const QSet<QString> documented = matches(commandsSection, "\\n## ([a-z]+)\\n");
        QSet<QString> known;
        for (const auto& [command, options] : CliCommandOptions()) {
            known << command;
            const QString text = section(commandsSection, "## " + command);
            const QString usage = runCli({command, "--help"}).out;
            // The command's subsection lists its options in bold; -h and --help are added here
            // because the manual documents them once under OPTIONS.
            QCOMPARE(matches(text, "\\*(--?[a-z][a-z-]*)\\*") + help,
                     QSet<QString>(options.begin(), options.end()));
            // The word boundary stops "--out" from being found inside "--output".
            for (const QString& option : options)
                QVERIFY2(help.contains(option) || usage.contains(QRegularExpression(option + "\\b")),
                         qPrintable(command + " --help lacks " + option));
            // Every option the help names is one the parser knows.
            for (const QString& named : matches(usage, "(--[a-z][a-z-]*)"))
                QVERIFY2(options.contains(named), qPrintable(command + " --help names " + named));
        }
        // Every "## name" heading of COMMANDS is a command the parser knows, and the reverse.
        QCOMPARE(documented, known);
        const QString general = runCli({"--help"}).out;
        // The general help lists each command indented by two spaces and followed by two spaces.
        QCOMPARE(matches(general, "\\n  ([a-z]+)  "), known);
    }

    void completion_data() {
        QTest::addColumn<QStringList>("words");
        // An empty expectation is filled in by completion() for rows whose last word is "-"; for
        // other rows it means nothing is offered.
        QTest::addColumn<QStringList>("offered"); // empty: every option the parser knows for the command
        // The single empty word completes the first argument.
        QTest::newRow("commands") << QStringList{""}
                                  << QStringList{"--help",  "--version", "check",  "export",
                                                 "history", "import",    "list",   "serve",
                                                 "signin",  "test",      "version"};
        QTest::newRow("a command begun") << QStringList{"ch"} << QStringList{"check"};
        for (const auto& [command, options] : CliCommandOptions())
            QTest::addRow("options of %s", qPrintable(command)) << QStringList{command, "-"} << QStringList{};
        QTest::newRow("a format") << QStringList{"check", "--format", "n"} << QStringList{"nagios"};
        // A single-dash "-format" is still taken as the option expecting a format.
        QTest::newRow("formats, one dash")
            << QStringList{"check", "-format", ""} << QStringList{"json", "nagios", "prometheus", "table"};
        QTest::newRow("a value to guess") << QStringList{"check", "--jobs", ""} << QStringList{};
        QTest::newRow("an address to guess") << QStringList{"serve", "--listen", ""} << QStringList{};
        QTest::newRow("providers") << QStringList{"signin", ""}
                                   << QStringList{"google", "microsoft", "yahoo"};
        QTest::newRow("a provider begun") << QStringList{"signin", "m"} << QStringList{"microsoft"};
    }
    void completion() {
        QFETCH(QStringList, words);
        QFETCH(QStringList, offered);
        // Only rows ending in "-" expect the parser's options; the free-value rows keep their
        // empty list.
        if (offered.isEmpty() && words.last() == "-") {
            for (const auto& [command, options] : CliCommandOptions())
                if (command == words.first())
                    offered = options.filter(QRegularExpression("^--"));
            offered.sort();
        }
        QCOMPARE(complete(words), offered);
    }

    void completionOffersFiles() {
        QTemporaryDir dir;
        writeBytes(dir.filePath("report.prom"), "");
        writeBytes(dir.filePath("accounts.qiv"), "");
        const QStringList both{dir.filePath("accounts.qiv"), dir.filePath("report.prom")};
        // A trailing "/" completes to every file of the folder, as full paths in sorted order.
        QCOMPARE(complete({"check", "--output", dir.path() + "/"}), both);
        // bash makes "--accounts=r" three words.
        QCOMPARE(complete({"list", "--accounts", "=", dir.filePath("r")}),
                 QStringList{dir.filePath("report.prom")});
        // The command's plain argument completes to file names too.
        QCOMPARE(complete({"export", dir.filePath("a")}), QStringList{dir.filePath("accounts.qiv")});
    }

    // The README's qiv2.conf table and the manual page name the same keys.
    void configKeysDocumented() {
        const QString readme = QString::fromUtf8(readAll(QIV2_README));
        const QString page = QString::fromUtf8(readAll(QIV2_MAN_SOURCE_DIR "/qiv2.1.scd"));
        // Takes the README text after the configuration heading up to the next line beginning with
        // '#'.
        const QString after = readme.section("## Configuration: `qiv2.conf`", 1).section("\n#", 0, 0);
        // Only table rows, which begin with '|', are searched for keys.
        const QString table = after.split('\n').filter(QRegularExpression("^\\|")).join('\n');
        const QSet<QString> keys = matches(table, "`([A-Za-z]+)`");
        // Ensures a missing table cannot pass as two equal empty sets.
        QVERIFY(keys.size() > 10);
        // The manual marks each key in bold, starting with a capital letter.
        QCOMPARE(matches(section(page, "# CONFIGURATION"), "\\*([A-Z][A-Za-z]+)\\*"), keys);
    }
};

QTEST_GUILESS_MAIN(TestCliDocs)
#include "tst_cli_docs.moc"
