#pragma once
// The FTP settings section: passive or active data connections, the time to
// wait for the server, the login for URLs without a user, and the default
// order of directory listings.
#include <string>

#include "section.h"

// Global field positions.
enum FtpGlobal {
    FTP_PASSIVE = 0,
    FTP_TIMEOUT = 1,
    FTP_USER = 2,
    FTP_PASSWORD = 3,
    FTP_SORTORDER = 4,
    FTP_SORTFIELD = 5,
};

class FtpSection : public Section {
public:
    int *passive = nullptr;           // 1: passive data connections
    int *timeout = nullptr;           // seconds
    std::string *user = nullptr;      // read with the read lock held, copied
    std::string *password = nullptr;
    int *sortorder = nullptr;         // 0 ascending, 1 descending
    int *sortfield = nullptr;         // 0 unsorted, 1 name, 2 size, 3 date

    // Builds "ftp" (lock mode 0); ends the start when the section file
    // lacks a field this section reads.
    FtpSection();
    // Nothing to rebuild: the handler reads the fields each time.
    void update() override {}

    // Each reads its number under the read lock.
    int passive_get() const;
    int timeout_get() const;
    int sortorder_get() const;
    int sortfield_get() const;
};

// Created by config at start-up.
extern FtpSection *ftp_section;
