/*
 * Host rule engine interface (libvantor.so) as seen by plug-ins and hosts:
 * the error domain, the state and error codes shared with plug-ins, the state
 * callback type, and the configuration node functions.
 */
#ifndef VANTOR_H
#define VANTOR_H

#include <glib.h>

G_BEGIN_DECLS

/* A configuration node: an element with child elements ("tags"), each with an
 * optional text value. Tags are nodes too. */
typedef struct _XmlNode XmlNode;

/* State codes passed to a plug-in's state callback. */
enum {
    PLUGIN_STATE_VALIDATED = 0,
    PLUGIN_STATE_INITIALIZED = 1,
    PLUGIN_STATE_FINISHED = 2,
    PLUGIN_STATE_STOPPED = 3,
    PLUGIN_STATE_ABORTED = 4,
    PLUGIN_STATE_DESTROYED = 5
};

/* Codes of the error records that plug-ins hand to the host, all in the
 * domain returned by vantor_error_quark(). */
enum { HOST_ERR_CREATE = 0, HOST_ERR_TYPE = 4, HOST_ERR_SEND = 6, HOST_ERR_PARAMS = 9 };

/* State callback: (user data, state code, error record or NULL). The error
 * record, when given, belongs to the host from the call on. The result is
 * ignored by plug-ins. */
typedef gboolean (*PluginStateCallback)(gpointer user_data, gint32 state, GError *error);

/* The host's error domain. */
GQuark vantor_error_quark(void);

/* List of the tags directly below node, in document order. The caller frees
 * the cells with g_list_free(); the elements belong to the node. NULL for a
 * node without tags (or a NULL node). */
GList *xmlnode_get_all_tags(XmlNode *node);

/* The first tag named name directly below node, or NULL. */
XmlNode *xmlnode_find_tag(XmlNode *node, const char *name);

/* The text value of a tag, owned by the node, or NULL when the tag holds no
 * text at all (<tag/>). <tag></tag> also gives NULL; text that is only white
 * space is kept as written. */
const char *xmlnode_get_value(XmlNode *tag);

/* Builds a node from an XML text whose root element's child elements become
 * the tags. Returns NULL and sets error on malformed input. */
XmlNode *xmlnode_parse(const char *xml, GError **error);

/* Releases a node from xmlnode_parse() and all its tags. NULL is allowed. */
void xmlnode_free(XmlNode *node);

G_END_DECLS

#endif
