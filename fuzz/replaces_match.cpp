// Fuzz target: the Replaces header of an INVITE from the network (the dialog
// it names) matched against a dialog of ours. The first byte picks which of
// the dialog's Call-ID and tags are missing; the rest is the header's value.
// A match must name the dialog exactly: after leading blanks, the text is its
// Call-ID followed by a parameter, a blank or the end, and it names both of
// its tags.
#include "sip/group.h"
#include "sip/sipstack.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

char g_call_id[] = "c1@127.0.0.1";
char g_local[] = "gw-local-7";
char g_remote[] = "far-3";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    osip_dialog_t dialog;
    memset(&dialog, 0, sizeof(dialog));
    dialog.call_id = (data[0] & 1) ? nullptr : g_call_id;
    dialog.local_tag = (data[0] & 2) ? nullptr : g_local;
    dialog.remote_tag = (data[0] & 4) ? nullptr : g_remote;
    // A header value as the stack hands it: NUL-terminated, cut at a NUL
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    const char *replaces = text.c_str();
    if (!replaces_match_dialog(replaces, &dialog))
        return 0;
    if (!dialog.call_id || !dialog.local_tag || !dialog.remote_tag)
        abort();
    const char *p = replaces + strspn(replaces, " \t");
    size_t n = strlen(g_call_id);
    if (strncmp(p, g_call_id, n) != 0 || (p[n] && !strchr("; \t\r\n", p[n])))
        abort();
    if (!strstr(p, g_local) || !strstr(p, g_remote))
        abort();
    return 0;
}
