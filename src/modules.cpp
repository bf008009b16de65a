/*
 * Finds plug-in libraries in moduledir and opens each with dlopen, running its exported load
 * function while that plug-in's own parsed section file stands in for sectionxml. modules_load
 * derives the name, library and section paths from each directory entry and passes them to
 * module_load. Afterwards sectionxml is always restored, and Section::map too when load reports
 * failure.
 */
#include "modules.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstring>
#include <map>
#include <string>

#include "compat.h"
#include "log.h"
#include "main.h"
#include "section.h"
#include "xml.h"

namespace {
typedef bool (*module_load_t)();

// Returns dlerror's pending text, or "" when there is none, so the %s of the log lines never gets
// null.
const char *dl_message() {
    const char *m = dlerror();
    return m != nullptr ? m : "";
}
}  // namespace

int module_load(const char *name, const char *library_path, const char *section_path) {
    void *handle = dlopen(library_path, RTLD_LAZY | RTLD_GLOBAL);
    if (handle == nullptr) {
        putlog(LOG_MODULE, "error: %s failed to load %s", dl_message(), library_path);
        return 0;
    }
    std::string symbol = std::string(name) + "_load";
    // Clears any stale error so a failure reported below belongs to this dlsym.
    dlerror();
    module_load_t load = reinterpret_cast<module_load_t>(dlsym(handle, symbol.c_str()));
    if (load == nullptr) {
        putlog(LOG_MODULE, "error: %s loading %s ", dl_message(), library_path);
        return 0;
    }

    TiXmlDocument *kept = sectionxml;
    TiXmlDocument *own = new TiXmlDocument;
    if (!xml_load_file(own, section_path)) {
        putlog(LOG_ERROR, "module: Error: %s when parsing %s", own->ErrorDesc(), section_path);
        delete own;
        // The load function has not run, so nothing of the library is in use.
        dlclose(handle);
        return 0;
    }
    // Copy of the registry as it stands before load; written back only when load returns false.
    std::map<std::string, Section *> registered = Section::map;
    sectionxml = own;
    bool ok = load();
    sectionxml = kept;
    delete own;
    if (ok) {
        putlog(LOG_MODULE, "loaded %s", library_path);
        return 1;
    }
    // Not unloaded: what the function registered before it failed still
    // points into the library.  A section it built stays alive but out of
    // the registry, so no configuration reaches it and it stays inert.
    Section::map = registered;
    putlog(LOG_MODULE, "error: failed to load %s", library_path);
    return 0;
}

void modules_load() {
    DIR *dir = s_opendir(moduledir);
    if (dir == nullptr) {
        putlog(LOG_MODULE, "error: cannot read module directory %s", moduledir);
        return;
    }
    while (struct dirent *entry = readdir(dir)) {
        const char *file = entry->d_name;
        if (strcmp(file, ".") == 0 || strcmp(file, "..") == 0) continue;
        const char *dot = strrchr(file, '.');
        if (dot == nullptr || strcmp(dot, ".so") != 0) continue;
        // Example: "libfoo.so" gives name "foo", symbol foo_load and section file foo.xml.
        std::string name(file, dot - file);
        if (name.compare(0, 3, "lib") == 0) name.erase(0, 3);
        // moduledir is joined without a separator, so it must end in '/'.
        std::string library = std::string(moduledir) + file;
        std::string section = std::string(moduledir) + name + ".xml";
        struct stat st;
        // Skips directories and other non-regular entries named *.so; a failed load does not stop
        // the loop.
        if (stat(library.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            module_load(name.c_str(), library.c_str(), section.c_str());
    }
    closedir(dir);
}
