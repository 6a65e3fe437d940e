// mgcli: a line's client of the media daemon. It owns the control connection
// and the gateway information of the hello, and up to 16 sessions, each on a
// connection of its own with up to 16 channels. Every operation is one
// synchronous exchange; the line decides when to make and replace a client
// (line_mg), the call media code what to send.
#ifndef GW_MG_MGCLI_H
#define GW_MG_MGCLI_H

#include "mg/mg_proto.h"

#define MGCLI_MAX_SESSIONS 16
#define MGCLI_MAX_CHANNELS 16

struct mgcli;

// The channels of one session, in the order they were opened.
struct mg_channel_table {
    int ses_id;                 // the session's slot number
    int nch;
    struct channel_info *ch[MGCLI_MAX_CHANNELS]; // owned
};

struct mg_session {
    struct mgcli *client;
    int fd;                     // the session's connection; -1 once it fell out of step
    int value;                  // the creator's value; kept, not read
    struct mg_channel_table table;
};

// Operations of a client, in this order; each takes the client first.
struct mgcli_ops {
    void (*release)(struct mgcli *cli);
    int (*getopt)(struct mgcli *cli, int opt, void *arg);
    int (*setopt)(struct mgcli *cli, int opt, void *arg);
    int (*query)(struct mgcli *cli, int what, void *arg);
    struct mg_info *(*getinfo)(struct mgcli *cli);
    int (*create_session)(struct mgcli *cli, int value);
    int (*close_session)(struct mgcli *cli, int ses);
    struct mg_channel_table *(*get_session_info)(struct mgcli *cli, int ses);
    int (*open_channel)(struct mgcli *cli, int ses, struct channel_info *ci, int value);
    int (*close_channel)(struct mgcli *cli, int ses, uint32_t id);
    struct channel_info *(*get_channel_info)(struct mgcli *cli, int ses, uint32_t id);
    int (*set_channel_info)(struct mgcli *cli, int ses, uint32_t id, struct channel_info *ci);
    int (*set_channel_enable)(struct mgcli *cli, int ses, uint32_t id, int mode);
    int (*send_event)(struct mgcli *cli, struct mg_event *ev);
    int (*set_session_attr)(struct mgcli *cli, int ses, const char *name, const char *value);
};

extern const struct mgcli_ops mgcli_ops;

struct mgcli {
    const struct mgcli_ops *ops;
    int fd;                     // control connection of the hello
    char *addr;                 // address text, owned; sessions connect to it again
    struct mg_info *info;       // from the hello, owned
    struct mg_session *sessions[MGCLI_MAX_SESSIONS]; // owned
};

// A connected and greeted client for the address text, or null.
struct mgcli *create_mgcli(const char *addr);
int mgcli_init(struct mgcli *cli, const char *addr);

void mgcli_release(struct mgcli *cli);
int mgcli_getopt(struct mgcli *cli, int opt, void *arg);
int mgcli_setopt(struct mgcli *cli, int opt, void *arg);
int mgcli_query(struct mgcli *cli, int what, void *arg);
struct mg_info *mgcli_getinfo(struct mgcli *cli);
int mgcli_create_session(struct mgcli *cli, int value);
int mgcli_close_session(struct mgcli *cli, int ses);
struct mg_session *mgcli_get_session(struct mgcli *cli, int ses);
struct mg_channel_table *mgcli_get_session_info(struct mgcli *cli, int ses);
int mgcli_open_channel(struct mgcli *cli, int ses, struct channel_info *ci, int value);
int mgcli_close_channel(struct mgcli *cli, int ses, uint32_t id);
struct channel_info *mgcli_get_channel_info(struct mgcli *cli, int ses, uint32_t id);
int mgcli_set_channel_info(struct mgcli *cli, int ses, uint32_t id, struct channel_info *ci);
int mgcli_set_channel_enable(struct mgcli *cli, int ses, uint32_t id, int mode);
int mgcli_send_event(struct mgcli *cli, struct mg_event *ev);
int mgcli_set_session_attr(struct mgcli *cli, int ses, const char *name, const char *value);

// Wrappers for the line's client, which may be null: -1 (null for the two
// that return records) without a client, otherwise the operation's result.
// Call media, the phone and the line use these, never the table directly.
struct mg_info *mg_getinfo(struct mgcli *cli);
int mg_create_session(struct mgcli *cli, int value);
int mg_close_session(struct mgcli *cli, int ses);
int mg_open_channel(struct mgcli *cli, int ses, struct channel_info *ci, int value);
int mg_close_channel(struct mgcli *cli, int ses, uint32_t id);
struct channel_info *mg_get_channel_info(struct mgcli *cli, int ses, uint32_t id);
int mg_set_channel_info(struct mgcli *cli, int ses, uint32_t id, struct channel_info *ci);
int mg_set_channel_enable(struct mgcli *cli, int ses, uint32_t id, int mode);
int mg_send_event(struct mgcli *cli, struct mg_event *ev);
int mg_set_session_attr(struct mgcli *cli, int ses, const char *name, const char *value);

#endif
