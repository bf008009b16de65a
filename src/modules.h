#pragma once
// Plug-in loading.  A plug-in is a regular file "<lib>name.so" in moduledir
// with its section file "name.xml" beside it and an exported, unmangled
// function "name_load" taking nothing and returning true when loaded.
// While that function runs, the plug-in's section file is the current
// section document, so its Section subclass is built like a built-in one.
// A library whose load function has run is never unloaded: it may have
// registered callbacks or a section whose code lives in it.  When that
// function reports failure, a section it built is taken out of the registry
// again (the registry is as before the call), so it gets no configuration.

// Loads every plug-in of moduledir, in directory order; start-up goes on
// whatever fails (each failure is logged).  Main thread, before workers.
void modules_load();
// Loads one plug-in; 1 when its load function reported success, else 0.
// Main thread only: it swaps the current section document meanwhile.
int module_load(const char *name, const char *library_path, const char *section_path);
