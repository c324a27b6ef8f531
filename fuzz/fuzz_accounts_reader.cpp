// An accounts file someone sent: read as the program reads it. Whatever was read must then save and read
// back the same, as it will at the program's next save and start.
#include "FuzzSupport.h"
#include "model/MailAccountClass.h"
#include "storage/AccountsFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    TheSettings = TConfigData();
    MailAccounts.Clear();
    const TLoadResult result = LoadAccountsFromBytes(FuzzBytes(data, size));
    if (result != TLoadResult::Loaded && result != TLoadResult::ConversionError)
        return 0;

    const TConfigData settings = TheSettings;
    const QList<TMailAccount> accounts = MailAccounts.Items();
    TheSettings = TConfigData();
    MailAccounts.Clear();
    FUZZ_CHECK(LoadAccountsFromBytes(SerializeAccounts(settings, accounts)) == TLoadResult::Loaded);
    FUZZ_CHECK(TheSettings == settings);
    FUZZ_CHECK(MailAccounts.Items() == accounts);
    return 0;
}
