// mg_map: the codec map joining SDP rtpmap names and payload types to the
// media daemon's format names and frame sizes, the built-in list of gateway
// formats and the per-account codec preference. The codec contexts the map
// feeds belong to the line (line_media_init) and the accounts.
#ifndef GW_MG_MAP_H
#define GW_MG_MAP_H

#include "mg/mg_proto.h"

struct mg_item {
    const char *sdp_name;   // rtpmap name in SDP
    const char *mg_name;    // beginning of the daemon's format name
    int payload_type;       // used in SDP and sent to the daemon
    int frame_bytes;        // bytes per codec frame
    int frames_per_packet;  // default when the SDP has no ptime
    int frame_duration;     // [ms] per frame
    char *matched_name;     // the daemon's name last matched to this row, owned
    int used;               // taken while one codec list is being built
};

// Shared by every line and account; ended by a row whose names are empty.
extern struct mg_item mg_map[];
// The built-in gateway formats, MG_CODEC_TABLE_SIZE rows.
#define MG_CODEC_TABLE_SIZE 7
extern struct media_fmt mg_codec_table[MG_CODEC_TABLE_SIZE];

struct mg_item *find_mg_item_by_sdp(const char *codec);
struct mg_item *find_mg_item_by_mg(const char *format_name);
struct mg_item *find_mg_item_by_pt(int payload_type);
void mg_map_reset(void);
void mg_map_print(void);

// One step of building a codec list from gateway format names: the row for
// the name when it is not used yet in this build, with its matched name now
// a copy of the format name and marked used; null when the name has no row,
// the row is taken already or the copy cannot be made. Callers reset the map
// before the first name and add the row's codec to their context.
struct mg_item *mg_map_take(const char *format_name);

// The formats for account `id` by its "P%d_AUDIO_CODEC_PREFERENCE" setting
// (all built-in formats when there is none): a device_info of kind "audio"
// named by a copy of `name`, whose fmt[] are references to rows of
// mg_codec_table ended by null. Free it with free_mg_info_list.
struct device_info *build_mg_info(int id, const char *name);
void free_mg_info_list(struct device_info *list);

// The next token of a preference text from `pos` (letters, digits, "_", "-",
// "!", at most 63 kept), with the position after it and its separator in
// *next; null at the end of the list. The token lives in a static buffer.
const char *next_codec_token(const char *pos, const char **next);

// Whether one of the null-ended format references has exactly this name.
int mg_info_has_format(struct media_fmt *const *fmts, const char *name);

#endif
