/*
 * Looks up codecs by SDP name, daemon name or payload type, and turns an account's preference text
 * into a list of formats. The map is one global table that carries the state of the build in
 * progress: mg_map_reset clears the marks, then mg_map_take claims one row for each daemon name.
 * build_mg_info does not touch that state; it splits the setting with next_codec_token and refers
 * to rows of mg_codec_table in the order of the tokens.
 */
#include "mg/mg_map.h"

#include "runtime/options.h"
#include "runtime/klog.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#define CODEC_TOKEN_MAX 63 // characters kept of one preference token

// sdp name, gateway name, payload type, frame bytes, default frames per packet,
// frame duration [ms], matched name, used
struct mg_item mg_map[] = {
    {"PCMU/8000", "ulaw", 0, 8, 0, 1, nullptr, 0},
    {"GSM/8000", "gsm", 3, 33, 0, 20, nullptr, 0},
    {"G723/8000", "g723", 4, 24, 0, 30, nullptr, 0},
    {"PCMA/8000", "alaw", 8, 8, 0, 1, nullptr, 0},
    {"G729/8000", "g729", 18, 10, 0, 10, nullptr, 0},
    {"", "", 0, 0, 0, 0, nullptr, 0},
};

// name, payload type, rate, clock, frame bytes, frame samples, frames per
// packet, frame duration [ms]; only the names are read.
struct media_fmt mg_codec_table[MG_CODEC_TABLE_SIZE] = {
    {(char *)"ulaw", 0, 65536, 8000, 8, 8, 20, 1, {0, 0}},
    {(char *)"alaw", 0, 65536, 8000, 8, 8, 20, 1, {0, 0}},
    {(char *)"g7231", 4, 6554, 8000, 24, 240, 1, 30, {0, 0}},
    {(char *)"g729", 18, 8192, 8000, 10, 80, 2, 10, {0, 0}},
    {(char *)"g729a", 18, 8192, 8000, 10, 80, 2, 10, {0, 0}},
    {(char *)"g729ab", 18, 8192, 8000, 10, 80, 2, 10, {0, 0}},
    {(char *)"gsm", 3, 13200, 8000, 33, 160, 1, 20, {0, 0}},
};

// Matches the beginning of the text without regard to case, so "pcmu/8000/1" finds the PCMU row.
struct mg_item *find_mg_item_by_sdp(const char *codec)
{
    if (!codec)
        return nullptr;
    for (struct mg_item *it = mg_map; it->sdp_name[0]; it++)
        if (strncasecmp(codec, it->sdp_name, strlen(it->sdp_name)) == 0)
            return it;
    return nullptr;
}

// The row's name need only begin the daemon's name: "g7231" finds "g723", and "g729", "g729a" and
// "g729ab" share one row. Case matters here.
struct mg_item *find_mg_item_by_mg(const char *format_name)
{
    if (!format_name)
        return nullptr;
    for (struct mg_item *it = mg_map; it->sdp_name[0]; it++)
        if (strncmp(format_name, it->mg_name, strlen(it->mg_name)) == 0)
            return it;
    return nullptr;
}

struct mg_item *find_mg_item_by_pt(int payload_type)
{
    for (struct mg_item *it = mg_map; it->sdp_name[0]; it++)
        if (it->payload_type == payload_type)
            return it;
    return nullptr;
}

// Matched names are kept; mg_map_take replaces them when a row is next claimed.
void mg_map_reset(void)
{
    for (struct mg_item *it = mg_map; it->sdp_name[0]; it++)
        it->used = 0;
}

void mg_map_print(void)
{
    for (struct mg_item *it = mg_map; it->sdp_name[0]; it++)
        fprintf(stderr, "%s\t%s\t%s\t%d\n", it->sdp_name, it->mg_name,
                it->matched_name ? it->matched_name : "(null)", it->used);
}

struct mg_item *mg_map_take(const char *format_name)
{
    struct mg_item *it = find_mg_item_by_mg(format_name);
    // Because rows are shared, once "g729" is taken a later "g729a" gives null in the same build.
    if (!it || it->used)
        return nullptr;
    // Copying before the old name is freed leaves the row intact when memory runs out, and also
    // allows format_name to be the row's own matched_name.
    char *copy = strdup(format_name);
    if (!copy) {
        kwarn("FUNCTION FAILED");
        return nullptr;
    }
    free(it->matched_name);
    it->matched_name = copy;
    it->used = 1;
    return it;
}

static int is_token_char(int c)
{
    return isalnum(c) || c == '_' || c == '-' || c == '!';
}

// Each call overwrites the previous token. Blanks around a token are skipped along with one
// separator: "g729 , ulaw" gives "g729" and then "ulaw".
const char *next_codec_token(const char *pos, const char **next)
{
    static char token[CODEC_TOKEN_MAX + 1];
    if (next)
        *next = pos;
    if (!pos)
        return nullptr;
    const unsigned char *p = (const unsigned char *)pos;
    while (isspace(*p))
        p++;
    int n = 0;
    // A longer token is cut to what the buffer keeps; it is still stepped
    // over whole, so the following tokens read as usual.
    for (; is_token_char(*p); p++)
        if (n < CODEC_TOKEN_MAX)
            token[n++] = (char)*p;
    token[n] = '\0';
    // An unexpected character or an empty item, as in "g729,,ulaw", ends the list here, and *next
    // shows where reading stopped.
    if (n == 0) {
        if (next)
            *next = (const char *)p;
        return nullptr;
    }
    while (isspace(*p))
        p++;
    if (*p == ',' || *p == ':')
        p++;
    if (next)
        *next = (const char *)p;
    return token;
}

int mg_info_has_format(struct media_fmt *const *fmts, const char *name)
{
    if (!fmts || !name)
        return 0;
    for (; *fmts; fmts++)
        if ((*fmts)->name && strcmp((*fmts)->name, name) == 0)
            return 1;
    return 0;
}

// The formats are borrowed from a static table whose names are literals. Release the result with
// free_mg_info_list; device_info_free would free those rows and names.
struct device_info *build_mg_info(int id, const char *name)
{
    // Zeroed slots keep fmt[] null-ended while it grows, which mg_info_has_format relies on.
    struct device_info *list = (struct device_info *)calloc(1, sizeof *list);
    if (!list) {
        kwarn("FUNCTION FAILED");
        return nullptr;
    }
    list->kind = "audio";
    list->name = strdup(name ? name : "");
    if (!list->name) {
        free(list);
        kwarn("FUNCTION FAILED");
        return nullptr;
    }
    char key[48];
    snprintf(key, sizeof key, "P%d_AUDIO_CODEC_PREFERENCE", id);
    const char *pref = getcfg(key);
    if (!pref) {
        for (int i = 0; i < MG_CODEC_TABLE_SIZE; i++)
            list->fmt[i] = &mg_codec_table[i];
        list->nfmt = MG_CODEC_TABLE_SIZE;
        return list;
    }
    const char *pos = pref;
    const char *tok;
    while ((tok = next_codec_token(pos, &pos)) != nullptr) {
        for (int i = 0; i < MG_CODEC_TABLE_SIZE; i++) {
            // Names must match exactly. Unknown and repeated tokens are skipped, so "gsm,foo,gsm"
            // yields one format, and a setting without a known name yields none.
            if (strcmp(tok, mg_codec_table[i].name) == 0 &&
                !mg_info_has_format(list->fmt, tok)) {
                list->fmt[list->nfmt++] = &mg_codec_table[i];
                break;
            }
        }
    }
    return list;
}

void free_mg_info_list(struct device_info *list)
{
    if (!list)
        return;
    free(list->name);
    free(list);
}
