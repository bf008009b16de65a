#pragma once
// Whole configurations: loading a configuration file into every section,
// rebuilding the configuration document from the sections, saving it, the
// text of the configuration export, and a slave's synchronisation from its
// master.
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

// Why a configuration was not taken in.
enum ConfigRefusal {
    CONFIG_TAKEN = 0,
    CONFIG_UNREADABLE,     // the file cannot be opened or read
    CONFIG_NOT_REGULAR,    // the name is no regular file (a device, a directory...)
    CONFIG_TOO_LARGE,      // more than XML_TEXT_MAX bytes (xml.h), file or answer
    CONFIG_NOT_XML,        // no well-formed XML document
    CONFIG_NO_ROOT,        // no root element "velkaro"
    CONFIG_UNFIT,          // a value does not fit its field
    CONFIG_NO_ANSWER,      // a URL that is none, or no whole answer came
    CONFIG_NOT_OK,         // the server answered with another status than 200
};

// Loads the configuration called name into every section: a file, or a URL
// when name splits at ':' into two or more pieces.  mode is passed to every
// Section::load (3 at start-up, 1 to replace items, 0 to add them).  The
// new document replaces the running one only when it parsed, has the root
// element "velkaro" and every value fits its field; otherwise the running
// configuration stays, the failure is logged (a value that does not fit
// with the flawed-XML-file line) and the result is 0.  1 when taken in.
// A file is read only when it is a regular file of at most XML_TEXT_MAX
// bytes.  why, when given, gets the reason of a refusal (CONFIG_TAKEN for
// 1).  Takes documentlock: the caller must hold no section lock.
int config_load(int mode, const char *name, ConfigRefusal *why = nullptr);
// Fetches a configuration document over HTTP (the internal fetch; a URL of
// at most 255 characters) and loads it as config_load does.  Only a status
// 200 with a document that parses and fits is taken in; anything else is
// logged and changes nothing; an answer of more than XML_TEXT_MAX bytes is
// not read past that.  1 when taken in, else 0 (why as for config_load).
// Blocks on the network; the caller must hold no section or pool lock.
int config_url_load(const char *url, int mode, ConfigRefusal *why = nullptr);
// Has every section write its present values into document, creating the
// document when there is none.  The caller holds documentlock.
void config_xml_build();
// Rebuilds the document and writes it to path (the target of a symbolic
// link, when path is one) through a temporary file beside it that is
// synced, given the old file's owner and mode, and renamed over it, so the
// old file stays whole when anything fails.  Nothing of it is left to
// others: a new file is 0600, and an existing file's bits for others are
// cleared (logged once).  true when written; false,
// writing nothing, for an empty or null path.
bool config_save(const char *path);
// The configuration export: rebuilds the document and returns it as text
// in body; returns documentsynctime.  Takes documentlock.
time_t config_xml_export(std::string &body);
// One synchronisation run of a slave from its master (the argument is not
// read); does nothing on a proxy that is no slave.  The repeating timer's
// callback.  Fetches the master's export, and when its Last-Modified
// differs from documentsynctime loads the sections that -S names (all when
// unset) and -E does not with their items replaced, saves the result to
// configfile and takes the master's time.  A slave without a configuration
// file saves nothing, logs that once per load and takes the master's time
// all the same, so it loads again only when the master changes.  A
// document that does not parse or does not fit changes nothing; every
// other failure is logged and leaves documentsynctime as it was, so the
// next run tries again.  Blocks on the
// network without holding documentlock; takes it to load.
void config_sync(void *argument);
