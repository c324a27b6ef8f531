#pragma once

#include "model/MailAccountClass.h"

// The order of two accounts by a grid column (a TMailboxColumn): below 0, 0 or above 0. Texts are
// compared trimmed, ASCII letters without case; the percentage without a limit comes first; the face,
// host and password columns sort by host.
int CompareMailboxes(const TMailAccount& left, const TMailAccount& right, int column, bool ascending);
