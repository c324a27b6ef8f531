#pragma once

#include "model/MailAccountClass.h"

// The connection test: connect, authenticate, disconnect, with the cancellation hooks on the connection.
// Never throws; the details are in the log.
bool IMAPLogin(const TMailAccount& account);
