// strans: the end of server transactions that nothing answers (see strans.h).
#include "sip/strans.h"

#include "app/app.h"
#include "gw_clock.h"
#include "runtime/klog.h"
#include "runtime/ktimer.h"
#include "sip/phone.h"
#include "sip/sip_adapt.h"
#include "sip/sip_int.h"
#include "sip/sip_send.h"

#include <cstdint>
#include <vector>

static int is_server(const osip_transaction_t *tr);
static uintptr_t clock_mark(int64_t ms);
static int64_t left_ms(const osip_transaction_t *tr, int64_t now);
static void strans_set_deadline(osip_transaction_t *tr, int64_t now);
static void strans_end(struct phone *phone, osip_transaction_t *tr, int64_t idle_ms);

// --- helpers -------------------------------------------------------------------

static int is_server(const osip_transaction_t *tr)
{
    return tr->ctx_type == IST || tr->ctx_type == NIST;
}

// The deadline is kept as monotonic milliseconds in a pointer-sized slot; on
// a 32-bit board it wraps every 49 days, so deadlines are compared by their
// signed difference, which holds for any life shorter than 24 days.
static uintptr_t clock_mark(int64_t ms)
{
    return (uintptr_t)ms;
}

static int64_t left_ms(const osip_transaction_t *tr, int64_t now)
{
    uintptr_t deadline = (uintptr_t)tr->reserved4;
    return (int64_t)(intptr_t)(deadline - clock_mark(now));
}

static void strans_set_deadline(osip_transaction_t *tr, int64_t now)
{
    // A deadline of 0 means "none yet"; the next millisecond stands for it.
    uintptr_t mark = clock_mark(now + strans_life_ms());
    tr->reserved4 = (void *)(mark != 0 ? mark : 1);
}

int64_t strans_life_ms(void)
{
    return (int64_t)STRANS_LIFE_T1 * (retransmit_t1 > 0 ? retransmit_t1 : 500);
}

// Ends a transaction as the stack would (its end callback repairs what
// refers to it), then frees it at once: a flood of them must not wait for
// the one-per-turn removal of ended transactions.
static void strans_end(struct phone *phone, osip_transaction_t *tr, int64_t idle_ms)
{
    const char *method =
        tr->orig_request && tr->orig_request->sip_method ? tr->orig_request->sip_method : "";
    klog("server transaction %d (%s) removed: nothing for %lld ms", tr->transactionid, method,
         (long long)idle_ms);
    int kind;
    if (tr->ctx_type == IST) {
        tr->state = IST_TERMINATED;
        kind = OSIP_IST_KILL_TRANSACTION;
    } else {
        tr->state = NIST_TERMINATED;
        kind = OSIP_NIST_KILL_TRANSACTION;
    }
    kill_transaction(kind, tr);
    phone_trans_free(phone, tr);
}

// --- operations ----------------------------------------------------------------

void strans_touch(osip_transaction_t *tr)
{
    if (tr == nullptr || !is_server(tr))
        return;
    struct app *app = sip_trans_app(tr);
    if (app == nullptr)
        return;
    strans_set_deadline(tr, gw_monotonic_ms());
    // Every deadline is now plus the same life: an armed timer already waits
    // for an earlier one.
    if (!app->phone.strans_armed &&
        ktimer_set(&app->timers, strans_life_ms(), strans_expire, &app->phone) == 0)
        app->phone.strans_armed = 1;
}

int strans_expire(void *arg)
{
    struct phone *phone = static_cast<struct phone *>(arg);
    struct app *app = static_cast<struct app *>(obj_find_parent(phone, "app"));
    phone->strans_armed = 0;
    if (app == nullptr || phone->osip == nullptr)
        return 0;
    int64_t now = gw_monotonic_ms();
    int64_t next = -1; // the earliest deadline still ahead [ms from now]
    std::vector<osip_transaction_t *> ended;
    for (osip_list_t *list : {&phone->osip->osip_ist_transactions,
                              &phone->osip->osip_nist_transactions}) {
        osip_list_iterator_t it;
        auto *tr = static_cast<osip_transaction_t *>(osip_list_get_first(list, &it));
        for (; osip_list_iterator_has_elem(it);
             tr = static_cast<osip_transaction_t *>(osip_list_get_next(&it))) {
            // Ended already: the stack's end path frees it.
            if (tr->state == IST_TERMINATED || tr->state == NIST_TERMINATED ||
                phone_trans_is_finished(tr))
                continue;
            if (tr->reserved4 == nullptr ||
                (tr->ctx_type == IST && phone_search_call_by_inv_trans(phone, tr)))
                strans_set_deadline(tr, now);
            int64_t left = left_ms(tr, now);
            if (left <= 0)
                ended.push_back(tr);
            else if (next < 0 || left < next)
                next = left;
        }
    }
    for (osip_transaction_t *tr : ended)
        strans_end(phone, tr, strans_life_ms() - left_ms(tr, now));
    if (next >= 0 && ktimer_set(&app->timers, next, strans_expire, phone) == 0)
        phone->strans_armed = 1;
    return 0;
}
