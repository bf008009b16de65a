/*
 * Builds the "ftp" section: the constructor checks the kind of each global field, then points the
 * section's members at the field storage, and the getters read those numbers atomically through
 * the pointers.
 */
#include "ftpsettings.h"

FtpSection *ftp_section = nullptr;

FtpSection::FtpSection() : Section("ftp", 0) {
    require_global(FTP_PASSIVE, {FIELD_INT, FIELD_BOOL});
    require_global(FTP_TIMEOUT, {FIELD_INT});
    require_global(FTP_USER, {FIELD_STRING});
    require_global(FTP_PASSWORD, {FIELD_STRING});
    require_global(FTP_SORTORDER, {FIELD_INT});
    require_global(FTP_SORTFIELD, {FIELD_INT});
    // Each pointer is taken only after its field was required, so globals holds that index; a
    // reload that stores new values is seen through the same pointers.
    passive = &globals[FTP_PASSIVE].value;
    timeout = &globals[FTP_TIMEOUT].value;
    user = &globals[FTP_USER].text;
    password = &globals[FTP_PASSWORD].text;
    sortorder = &globals[FTP_SORTORDER].value;
    sortfield = &globals[FTP_SORTFIELD].value;
}

int FtpSection::passive_get() const { return atomic_read(passive); }
int FtpSection::timeout_get() const { return atomic_read(timeout); }
int FtpSection::sortorder_get() const { return atomic_read(sortorder); }
int FtpSection::sortfield_get() const { return atomic_read(sortfield); }
