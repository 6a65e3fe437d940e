// Fuzz target: a whole INVITE from the network through admission: parsed as
// the transport parses it, handed to a server transaction of the real
// stack, admitted onto a line whose media goes to tools/mgsim (started once,
// under a private GW_ROOT). The first byte picks the options and the line's
// state: bit 0 "gateway" 1, bit 1 "gateway" 2 (both: "gateway" 1 and an
// account that forwards every call), bit 2 "early-media", bit 3
// the line is ringing, bit 4 "p2p", bit 5 mode 5, bit 6 a trusted-gateway
// list that admits nobody, bit 7 call waiting off. Every word the SIP side
// hands the line is checked for control characters; the call, its media and
// every transaction are released after each input.
#include "agent_fuzz.h"
#include "line/line_sdp.h"
#include "mg/mgcli.h"
#include "net/resend.h"
#include "sip/call.h"
#include "sip/call_media.h"

#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct app *g_app;
std::string g_root;
pid_t g_mgsim = -1;
struct alias *g_alias;
struct line *g_line;

char *dup(const char *text)
{
    return strdup(text);
}

// At exit: mgsim goes and the root with it.
void remove_root()
{
    if (g_mgsim > 0) {
        kill(g_mgsim, SIGTERM);
        waitpid(g_mgsim, nullptr, 0);
    }
    unlink((g_root + "/tmp/mg0").c_str());
    rmdir((g_root + "/tmp").c_str());
    rmdir((g_root + "/etc").c_str());
    rmdir(g_root.c_str());
}

// tools/mgsim beside this program, serving "/tmp/mg0" under the root; it
// ends with this process.
void start_mgsim(const std::string &root)
{
    char self[PATH_MAX] = {0};
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    std::string dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string(".");
    std::string mgsim = dir.substr(0, dir.rfind('/')) + "/mgsim";
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        execl(mgsim.c_str(), mgsim.c_str(), "--listen", "unix:/tmp/mg0", "--record", "/dev/null",
              static_cast<char *>(nullptr));
        _exit(127);
    }
    g_mgsim = pid;
    atexit(remove_root);
    std::string sock = root + "/tmp/mg0";
    struct stat st;
    for (int i = 0; i < 500 && stat(sock.c_str(), &st) != 0; i++)
        usleep(10000);
    usleep(50000);
}

void setup()
{
    char dir[] = "/tmp/gwfz.XXXXXX";
    std::string root = mkdtemp(dir);
    g_root = root;
    mkdir((root + "/tmp").c_str(), 0700);
    mkdir((root + "/etc").c_str(), 0700);
    setenv("GW_ROOT", root.c_str(), 1);
    start_mgsim(root);

    g_app = agent_fuzz::new_phone_app(agent_fuzz::check_controls, "127.0.0.1:5070");
    struct group *group = agent_fuzz::add_group(g_app);
    g_alias = agent_fuzz::add_alias(group);
    g_alias->registrar = dup("reg.example.com");
    g_alias->proxy = dup("proxy.example.com");
    g_alias->domain = dup("example.com");
    g_alias->forward_number = dup("7777");
    for (const char *number : {"1001", "1002"}) {
        int id = g_alias->contacts.count;
        struct contact *c = agent_fuzz::add_contact(g_alias, number);
        c->id = id;
        c->gw_prefix = dup("0");
    }
    g_line = agent_fuzz::add_line(group);
    g_line->mg_addr = dup("unix:/tmp/mg0");
    g_line->mg_client = create_mgcli(g_line->mg_addr);
    if (g_line->mg_client)
        g_line->gateway_info = mg_getinfo(g_line->mg_client);
    line_media_init(g_line);
}

void release_call(struct call *call)
{
    call_close_media(call);
    call_destroy(call);
}

// Back to an empty line, no transaction, no re-send, no timer.
void cleanup()
{
    if (g_line->cur_call)
        release_call(g_line->cur_call);
    g_line->cur_call = nullptr;
    while (g_line->pending_calls.count > 0)
        release_call(static_cast<struct call *>(klist_pop(&g_line->pending_calls)));
    while (g_app->phone.resend_list.count > 0)
        resend_msg_destroy(klist_pop(&g_app->phone.resend_list));
    while (g_app->phone.rerecv_list.count > 0)
        rerecv_msg_destroy(klist_pop(&g_app->phone.rerecv_list));
    agent_fuzz::release_input(g_app);
}

void set_options(uint8_t bits)
{
    options_set_defaults();
    gi_gateway = (bits & 1) ? 1 : (bits & 2) ? 2 : 0;
    gi_early_media = (bits >> 2) & 1;
    g_line->nm_state = (bits & 8) ? LS_RINGING : LS_IDLE;
    gi_p2p = (bits >> 4) & 1;
    gi_omode = (bits & 32) ? 5 : 0;
    klist_destroy(&g_alias->trunk_gws);
    if (bits & 64)
        klist_push_back(&g_alias->trunk_gws, dup("10.0.0."));
    g_alias->call_waiting = (bits & 128) ? 0 : 1;
    // Both gateway bits: "gateway" 1 with forwarding always.
    g_alias->forward_type = (bits & 3) == 3 ? 1 : 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!g_app)
        setup();
    if (size < 2)
        return 0;
    set_options(data[0]);
    osip_event_t *evt =
        agent_fuzz::parse_event(reinterpret_cast<const char *>(data + 1), size - 1, RCV_REQINVITE);
    if (!evt || !agent_fuzz::start_transaction(g_app, evt))
        return 0;
    osip_t *osip = g_app->phone.osip;
    for (int i = 0; i < 2; i++) {
        osip_ist_execute(osip);
        osip_nist_execute(osip);
    }
    cleanup();
    return 0;
}
