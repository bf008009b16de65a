#pragma once
// Whole configurations: loading a configuration file into every section,
// rebuilding the configuration document from the sections, saving it, the
// text of the configuration export, and a slave's synchronisation from its
// master.
//
// Stand-ins: fetching a configuration over HTTP (a name that is a URL, and
// the synchronisation from a master) needs the internal HTTP fetch, which
// arrives later.  Until then both fail cleanly: they log and take nothing
// in (config_url_load returns 0).
#include <pthread.h>
#include <tinyxml.h>

#include <ctime>
#include <string>

// The configuration document; replaced as a whole by each successful load.
// Guarded by documentlock, which is taken before any section lock.
extern TiXmlDocument *document;
extern pthread_mutex_t documentlock;
// When the configuration last changed (served as Last-Modified of the
// export); guarded by documentlock.
extern time_t documentsynctime;

// Loads the configuration called name into every section: a file, or a URL
// when name splits at ':' into two or more pieces.  mode is passed to every
// Section::load (3 at start-up, 1 to replace items, 0 to add them).  The
// new document replaces the running one only when it parsed, has the root
// element "velkaro" and every value fits its field; otherwise the running
// configuration stays, the failure is logged (a value that does not fit
// with the flawed-XML-file line) and the result is 0.  1 when taken in.
// Takes documentlock: the caller must hold no section lock.
int config_load(int mode, const char *name);
// Fetches a configuration document over HTTP and loads it as config_load
// does; 0 when nothing was taken in.  (Stand-in: always 0, logged.)
int config_url_load(const char *url, int mode);
// Has every section write its present values into document, creating the
// document when there is none.  The caller holds documentlock.
void config_xml_build();
// Rebuilds the document and writes it to path (the target of a symbolic
// link, when path is one) through a temporary file beside it that is
// synced, given the old file's mode and owner, and renamed over it, so the
// old file stays whole when anything fails.  true when written.
bool config_save(const char *path);
// The configuration export: rebuilds the document and returns it as text
// in body; returns documentsynctime.  Takes documentlock.
time_t config_xml_export(std::string &body);
// One synchronisation run of a slave from its master (the argument is not
// read); does nothing on a proxy that is no slave.  The repeating timer's
// callback.  (Stand-in: logs that it failed.)
void config_sync(void *argument);
