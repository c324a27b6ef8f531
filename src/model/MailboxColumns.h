#pragma once

// Column positions of the mailbox grid, one per shown field of an account; the sort goes by them too.
enum TMailboxColumn : int {
    colGlyph = 0,
    colPercent = 1,
    colHost = 2,
    colUsed = 3,
    colMax = 4,
    colUser = 5,
    colWebmail = 6,
    colPassword = 7,
    colPort = 8,
    colSSL = 9,
    colTimeout = 10,
};
inline constexpr int kMailboxColumnCount = 11;
