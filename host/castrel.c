/* Stand-in for the host certificate store (libcastrel.so.1). */
#include "castrel.h"

#include <stdlib.h>

const char *castrel_get_ca_path(void) {
    const char *path = getenv("CASTREL_CA_PATH");
    return path != NULL ? path : "/etc/ssl/certs";
}
