/* Host certificate store interface (libcastrel.so.1). */
#ifndef CASTREL_H
#define CASTREL_H

#include <glib.h>

G_BEGIN_DECLS

/* Directory of the trusted CA certificates (hashed, for CURLOPT_CAPATH): the
 * value of the environment variable CASTREL_CA_PATH when set, else
 * "/etc/ssl/certs". The text is static; callers never free it. */
const char *castrel_get_ca_path(void);

G_END_DECLS

#endif
