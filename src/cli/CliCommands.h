#pragma once

#include <QList>
#include <QPair>
#include <QStringList>
#include <QTextStream>

// Runs one qiv2-cli command line (without the program name); returns the exit code.
int RunCli(const QStringList& args, QTextStream& out, QTextStream& err);

// Every command with its options as the parser knows them ("--accounts", "-h", "--help" ...), so tests can
// hold the manual page and the shell completion to the parser.
QList<QPair<QString, QStringList>> CliCommandOptions();
