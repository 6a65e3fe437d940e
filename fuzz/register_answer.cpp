// Fuzz target: an answer to our REGISTER from the network through the
// registration readers: the granted expiry (Expires header or our own
// binding among the Contacts), the Min-Expires and Date values.
#include "sip/phone.h"
#include "sip/register.h"
#include "sip/sip_adapt.h"
#include "sip/sipstack.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

static struct phone g_phone;

static void setup(void)
{
    parser_init();
    sip_adapt_silence_trace();
    memset(&g_phone, 0, sizeof(g_phone));
    g_phone.public_addr = strdup("192.0.2.10:5060");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int ready;
    if (!ready) {
        setup();
        ready = 1;
    }
    osip_message_t *msg = nullptr;
    if (osip_message_init(&msg) != 0)
        return 0;
    if (osip_message_parse(msg, reinterpret_cast<const char *>(data), size) == 0) {
        for (int requested : {0, 300, 86400}) {
            int e = get_expires_in_response(&g_phone, msg, requested);
            if (e < -1 || e > REGISTER_EXPIRES_CAP)
                abort();
        }
        osip_header_t *header = nullptr;
        if (osip_message_header_get_byname(msg, "min-expires", 0, &header) >= 0 && header) {
            long v = register_parse_seconds(header->hvalue, REGISTER_EXPIRES_CAP);
            if (v < -1 || v > REGISTER_EXPIRES_CAP)
                abort();
        }
        if (osip_message_header_get_byname(msg, "date", 0, &header) >= 0 && header) {
            long long when = register_parse_date(header->hvalue);
            if (when != -1 && (when < REGISTER_DATE_MIN || when > REGISTER_DATE_MAX))
                abort();
        }
    }
    osip_message_free(msg);
    // The raw bytes as a header value too.
    std::string text(reinterpret_cast<const char *>(data), size);
    register_parse_seconds(text.c_str(), REGISTER_EXPIRES_CAP);
    register_parse_date(text.c_str());
    return 0;
}
