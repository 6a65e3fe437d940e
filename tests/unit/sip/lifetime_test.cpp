// Timer lifetimes of the SIP side's records: each kind is destroyed with
// every timer that holds it pending, then the loop's timer pass runs past
// all their expiries on the test clock. A timer left behind would call back
// on freed memory, which the sanitizer build reports; the tests also check
// that no timer still holds the record and that another record's timer
// still runs.
#include "register_fixture.h"

#include "gw_clock.h"
#include "shared/test_clock.h"
#include "sip/call.h"
#include "sip/sip_int.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace regworld;

namespace {

int other_runs;
int calls_touched;

// A timer of another record: it must still run.
int count_other(void *)
{
    other_runs++;
    return 0;
}

// Stands for the call timers to come (the 30 s and 180 s call time-outs):
// it reads the call, so a run on a freed call is a sanitizer report.
int touch_call(void *record)
{
    calls_touched += static_cast<struct call *>(record)->flags >= 0 ? 1 : 0;
    return 0;
}

int same_record(void *element, void *key)
{
    return element == key ? 0 : 1;
}

// The registration world under a private root whose test clock the test
// steps, as the system tests step theirs.
struct lifetime : regtest {
    std::string root;

    lifetime()
    {
        root = test_clock::make_root("/tmp/gwlt.XXXXXX");
        other_runs = 0;
        calls_touched = 0;
    }

    ~lifetime() { test_clock::remove_root(root); }

    void run_past(int64_t ms) { test_clock::run_past(root, &app.timers, ms); }
    int holding(const void *record) { return test_clock::holding(&app.timers, record); }

    // A timer of the line, which no destroy below touches.
    void arm_other(int64_t ms) { ASSERT_EQ(ktimer_set(&app.timers, ms, count_other, line), 0); }
};

TEST(sip_lifetime, account_destroyed_with_its_timers_pending)
{
    lifetime w;
    struct ktimer *t = &w.app.timers;
    // The account's registration, subscription and OPTIONS timers, and the
    // REGISTER timers of its two numbers.
    ASSERT_EQ(ktimer_set(t, 0, alias_register_timer, w.alias), 0);
    ASSERT_EQ(alias_subscriber(w.alias, t), 0);
    ASSERT_EQ(ktimer_set(t, OPTIONS_PERIOD_MS, alias_options_timer, w.alias), 0);
    ASSERT_EQ(ktimer_set(t, REGISTER_CHALLENGE_MS, contact_register_timer, w.contact), 0);
    ASSERT_EQ(ktimer_set(t, REGISTER_AUTH_WAIT_MS, contact_register_timer, w.contact2), 0);
    w.arm_other(REGISTER_AUTH_WAIT_MS);
    struct alias *alias = w.alias;
    struct contact *numbers[] = {w.contact, w.contact2};
    ASSERT_EQ(w.holding(alias), 3);

    ASSERT_EQ(klist_remove_get(&w.group->aliases, alias, same_record), alias);
    EXPECT_EQ(alias_destroy(alias), 0);
    EXPECT_EQ(w.holding(alias), 0);
    for (struct contact *c : numbers)
        EXPECT_EQ(w.holding(c), 0);
    w.run_past(REGISTER_AUTH_WAIT_MS);
    EXPECT_EQ(other_runs, 1);
    EXPECT_EQ(w.app.timers.items.count, 0);
}

TEST(sip_lifetime, number_destroyed_with_its_register_timer_pending)
{
    lifetime w;
    struct ktimer *t = &w.app.timers;
    ASSERT_EQ(ktimer_set(t, REGISTER_OTHER_FINAL_MS, contact_register_timer, w.contact2), 0);
    ASSERT_EQ(ktimer_set(t, REGISTER_AUTH_WAIT_MS, contact_register_timer, w.contact2), 0);
    w.arm_other(REGISTER_OTHER_FINAL_MS);
    struct contact *number = w.contact2;

    ASSERT_EQ(klist_remove_get(&w.alias->contacts, number, same_record), number);
    EXPECT_EQ(contact_destroy(number), 0);
    EXPECT_EQ(w.holding(number), 0);
    w.run_past(REGISTER_AUTH_WAIT_MS);
    EXPECT_EQ(other_runs, 1);
    EXPECT_EQ(w.app.timers.items.count, 0);
}

TEST(sip_lifetime, call_destroyed_with_its_timers_pending)
{
    lifetime w;
    struct ktimer *t = &w.app.timers;
    struct call *call = call_create(w.line);
    ASSERT_NE(call, nullptr);
    ASSERT_EQ(ktimer_set(t, 0, touch_call, call), 0);
    ASSERT_EQ(ktimer_set(t, 30000, touch_call, call), 0);
    ASSERT_EQ(ktimer_set(t, 180000, touch_call, call), 0);
    w.arm_other(30000);

    EXPECT_EQ(call_destroy(call), 0);
    EXPECT_EQ(w.holding(call), 0);
    w.run_past(180000);
    EXPECT_EQ(calls_touched, 0);
    EXPECT_EQ(other_runs, 1);
}

// The message-waiting subscription lives in its account: an account
// destroyed while its SUBSCRIBE was answered and its refresh is pending
// leaves no timer, and its transaction ends without finding it.
TEST(sip_lifetime, subscription_of_a_destroyed_account_leaves_no_timer)
{
    lifetime w;
    w.app.phone.mwi = 1;
    w.alias->state = 1;
    free(w.alias->registrar);
    w.alias->registrar = strdup("192.0.2.50:5060");
    ASSERT_EQ(alias_subscriber_timer(w.alias), 0);
    osip_transaction_t *tr = w.alias->sub_trans;
    ASSERT_NE(tr, nullptr);
    nict_status_2xx_received(0, tr, w.answer(tr, answer_text(200, "OK", "Expires: 600\r\n",
                                                             "SUBSCRIBE")));
    ASSERT_EQ(w.armed(alias_subscriber_timer, w.alias), 300000);
    ASSERT_EQ(ktimer_set(&w.app.timers, SUBSCRIBE_NOT_REGISTERED_MS, alias_options_timer, w.alias),
              0);
    w.arm_other(300000);
    struct alias *alias = w.alias;

    ASSERT_EQ(klist_remove_get(&w.group->aliases, alias, same_record), alias);
    EXPECT_EQ(alias_destroy(alias), 0);
    EXPECT_EQ(w.holding(alias), 0);
    w.run_past(300000);
    EXPECT_EQ(other_runs, 1);
    EXPECT_EQ(w.app.timers.items.count, 0);
    subscribe_kill_transaction(&w.app.phone, tr);
}

} // namespace
