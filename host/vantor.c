/*
 * Stand-in for the host rule engine's configuration nodes (libvantor.so).
 *
 * A node is an element with its text and its child elements. The text of an
 * element is the concatenation of the character data directly inside it
 * (NULL when there is none); child elements are kept in document order and
 * nest to any depth.
 */
#include "vantor.h"

#include <string.h>

/* Builds a tree of nodes from an XML text and answers lookups on it. xmlnode_parse() feeds the
   text to GMarkup, whose callbacks share one ParseState: an opening element becomes a child of the
   current node and then the current node itself, and its end moves back up through parent.
   Ownership runs downward only, so freeing the root releases the whole tree, and every pointer a
   lookup returned dies with it. */
struct _XmlNode {
    gchar *name;
    GString *text;   /* NULL while the element holds no character data */
    GPtrArray *tags; /* of XmlNode *, owned */
    XmlNode *parent;
};

GQuark vantor_error_quark(void) { return g_quark_from_static_string("vantor-error-quark"); }

static XmlNode *node_new(const gchar *name, XmlNode *parent) {
    XmlNode *node = g_new0(XmlNode, 1);
    node->name = g_strdup(name);
    /* The array gets no element free function, so releasing it frees only the pointer storage;
       xmlnode_free() must release the children first. */
    node->tags = g_ptr_array_new();
    node->parent = parent;
    return node;
}

void xmlnode_free(XmlNode *node) {
    if (node == NULL)
        return;
    for (guint i = 0; i < node->tags->len; i++)
        xmlnode_free(g_ptr_array_index(node->tags, i));
    g_ptr_array_free(node->tags, TRUE);
    if (node->text != NULL)
        g_string_free(node->text, TRUE);
    g_free(node->name);
    g_free(node);
}

GList *xmlnode_get_all_tags(XmlNode *node) {
    GList *list = NULL;
    if (node == NULL)
        return NULL;
    /* Prepending from the last tag to the first gives document order without walking the list for
       each append. i stays one above the index because an unsigned counter cannot go below zero to
       end the loop. */
    for (guint i = node->tags->len; i > 0; i--)
        list = g_list_prepend(list, g_ptr_array_index(node->tags, i - 1));
    return list;
}

XmlNode *xmlnode_find_tag(XmlNode *node, const char *name) {
    if (node == NULL || name == NULL)
        return NULL;
    for (guint i = 0; i < node->tags->len; i++) {
        XmlNode *tag = g_ptr_array_index(node->tags, i);
        if (strcmp(tag->name, name) == 0)
            return tag;
    }
    return NULL;
}

const char *xmlnode_get_value(XmlNode *tag) {
    if (tag == NULL || tag->text == NULL)
        return NULL;
    return tag->text->str;
}

/* ---- parsing ---------------------------------------------------------- */

typedef struct {
    XmlNode *root;    /* the document element, once opened */
    XmlNode *current; /* the innermost open element, NULL outside the root */
} ParseState;

static void on_start(GMarkupParseContext *context, const gchar *element_name, const gchar **attribute_names,
                     const gchar **attribute_values, gpointer user_data, GError **error) {
    ParseState *st = user_data;
    (void)context;
    (void)attribute_names;
    (void)attribute_values;

    /* No open element while root is set means the root has already closed: in <a/><b/>, b is
       refused here, and the error makes GMarkup stop. */
    if (st->current == NULL) {
        if (st->root != NULL) {
            g_set_error(error, G_MARKUP_ERROR, G_MARKUP_ERROR_INVALID_CONTENT,
                        "more than one root element (<%s>)", element_name);
            return;
        }
        st->root = node_new(element_name, NULL);
        st->current = st->root;
        return;
    }
    XmlNode *child = node_new(element_name, st->current);
    /* Attached on opening, not on closing, so a parse that fails midway still has every node
       reachable from the root. */
    g_ptr_array_add(st->current->tags, child);
    st->current = child;
}

static void on_end(GMarkupParseContext *context, const gchar *element_name, gpointer user_data,
                   GError **error) {
    ParseState *st = user_data;
    (void)context;
    (void)element_name;
    (void)error;
    if (st->current != NULL)
        st->current = st->current->parent;
}

static void on_text(GMarkupParseContext *context, const gchar *text, gsize text_len, gpointer user_data,
                    GError **error) {
    ParseState *st = user_data;
    (void)context;
    (void)error;
    /* Empty text must not create a GString, or the value would become "" instead of NULL. */
    if (st->current == NULL || text_len == 0)
        return;
    /* Text can arrive in several pieces: a<b/>c inside one element calls this twice for it and
       yields "ac". */
    if (st->current->text == NULL)
        st->current->text = g_string_new_len(text, (gssize)text_len);
    else
        g_string_append_len(st->current->text, text, (gssize)text_len);
}

XmlNode *xmlnode_parse(const char *xml, GError **error) {
    static const GMarkupParser parser = {on_start, on_end, on_text, NULL, NULL};
    ParseState st = {NULL, NULL};
    GMarkupParseContext *ctx;
    gboolean ok;

    if (xml == NULL) {
        g_set_error_literal(error, G_MARKUP_ERROR, G_MARKUP_ERROR_EMPTY, "no XML text");
        return NULL;
    }
    /* With this flag CDATA sections reach on_text; otherwise they would go to the absent
       passthrough callback and be lost. */
    ctx = g_markup_parse_context_new(&parser, G_MARKUP_TREAT_CDATA_AS_TEXT, &st, NULL);
    /* end_parse runs only after a successful parse, so error is set at most once; it reports
       elements left open. */
    ok = g_markup_parse_context_parse(ctx, xml, -1, error) && g_markup_parse_context_end_parse(ctx, error);
    g_markup_parse_context_free(ctx);
    if (ok && st.root == NULL) {
        g_set_error_literal(error, G_MARKUP_ERROR, G_MARKUP_ERROR_EMPTY, "no root element");
        ok = FALSE;
    }
    if (!ok) {
        /* Releases the partly built tree; root is NULL when no element was opened. */
        xmlnode_free(st.root);
        return NULL;
    }
    return st.root;
}
