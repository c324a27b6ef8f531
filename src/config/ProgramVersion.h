#pragma once

#include <QString>
#include <cstdint>

// "major.minor.release.build", or "major.minor.release" when build is 0.
QString FormatVersion(std::uint16_t major, std::uint16_t minor, std::uint16_t release, std::uint16_t build);
// The program's version as the build gave it (project version and build number).
QString GetVersionString();
// The about box's three lines, joined by CR LF: name and version, copyright line, web address.
QString AboutText(const QString& version);
