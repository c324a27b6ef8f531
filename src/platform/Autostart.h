#pragma once

#include <QString>

// The desktop's list of programs started at login. One entry per name: Sync makes it agree with the
// setting, so a change made behind our back is undone at the next call.
class IAutostartEntry {
public:
    virtual ~IAutostartEntry() = default;
    // enabled: an entry `name` that starts `executable` (no arguments) is there afterwards; otherwise
    // no entry of that name is left. Throws TQiv2Error when the entry cannot be written or removed.
    virtual void Sync(const QString& name, const QString& executable, bool enabled) = 0;
};

// The entry's name for an executable file name: the name without its extension, "qiv2" if that is empty.
QString AutostartValueNameFor(const QString& exeFileName);
// The entry's name for the running program.
QString GetAutostartValueName();
