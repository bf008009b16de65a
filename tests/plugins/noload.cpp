// A library without a load function.
extern "C" __attribute__((visibility("default"))) int noload_version() { return 1; }
