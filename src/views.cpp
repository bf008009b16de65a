#include "views.h"

int show_profiles(CONNECTION_T *) { return 0; }
int show_variables(CONNECTION_T *) { return 0; }
int show_headers(CONNECTION_T *) { return 0; }
int show_filebuf(CONNECTION_T *, Filebuf *) { return 0; }
int show_htmltree(CONNECTION_T *) { return 0; }
int show_proxytest(CONNECTION_T *) { return 0; }
int cache_show(CONNECTION_T *) { return 0; }
int limits_show(CONNECTION_T *) { return 0; }
int score_show(CONNECTION_T *, int) { return 0; }
