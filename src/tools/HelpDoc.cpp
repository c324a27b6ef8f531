// Build tool: turns the help, written in Markdown, into the PDF the program carries.
// Usage: qiv2-helpdoc HELP.md OUT.pdf
#include <QFile>
#include <QGuiApplication>
#include <QPageLayout>
#include <QPageSize>
#include <QPdfWriter>
#include <QTextDocument>
#include <cstdio>

int main(int argc, char** argv) {
    // Fonts come from the system; no display is needed.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() != 3) {
        std::fputs("usage: qiv2-helpdoc HELP.md OUT.pdf\n", stderr);
        return 2;
    }
    QFile in(args[1]);
    if (!in.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "qiv2-helpdoc: %s: %s\n", qPrintable(args[1]), qPrintable(in.errorString()));
        return 1;
    }
    QTextDocument doc;
    doc.setMarkdown(QString::fromUtf8(in.readAll()));
    QFont font = doc.defaultFont();
    font.setPointSize(11);
    doc.setDefaultFont(font);

    QPdfWriter pdf(args[2]);
    pdf.setTitle(QStringLiteral("Qiv2 help"));
    pdf.setCreator(QStringLiteral("Qiv2"));
    pdf.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait, QMarginsF(20, 20, 20, 20),
                                  QPageLayout::Millimeter));
    doc.print(&pdf);
    if (!QFile::exists(args[2]) || QFile(args[2]).size() == 0) {
        std::fprintf(stderr, "qiv2-helpdoc: %s was not written\n", qPrintable(args[2]));
        return 1;
    }
    return 0;
}
