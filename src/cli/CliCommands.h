#pragma once

#include <QStringList>
#include <QTextStream>

// Runs one qiv2-cli command line (without the program name); returns the exit code.
int RunCli(const QStringList& args, QTextStream& out, QTextStream& err);
